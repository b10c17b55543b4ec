/*
 * Runs two single-shot timers, one limiting a connection attempt and one spacing the retries, and
 * signals the link when either fires. AttemptStarted ends the wait for a retry; Connected or Lost
 * ends the limit on the attempt. The delay grows from loss to loss until Connected or
 * SetRetryDelays puts it back to the first.
 */
#include "link/linksupervisor.h"

#include <QTimer>

#include <algorithm>
#include <climits>

namespace {
// A QTimer counts in int milliseconds.
constexpr std::chrono::milliseconds kLongestWait{INT_MAX};

std::chrono::milliseconds Bounded(std::chrono::milliseconds wait)
{
    // A negative wait becomes 0, which means no limit on an attempt, or no retries.
    return std::clamp(wait, std::chrono::milliseconds(0), kLongestWait);
}
} // namespace

LinkSupervisor::LinkSupervisor(QObject *parent)
    : QObject(parent)
    , attemptTimer(new QTimer(this))
    , retryTimer(new QTimer(this))
{
    attemptTimer->setSingleShot(true);
    // Started before the link writes anything of the attempt, so it is due before what waits.
    attemptTimer->setTimerType(Qt::PreciseTimer);
    connect(attemptTimer, &QTimer::timeout, this, &LinkSupervisor::AttemptTimedOut);
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, &LinkSupervisor::RetryDue);
}

void LinkSupervisor::SetConnectTimeout(std::chrono::milliseconds timeout)
{
    connectTimeout = Bounded(timeout);
}

void LinkSupervisor::SetRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds max)
{
    firstDelay = Bounded(first);
    maxDelay = std::max(firstDelay, Bounded(max));
    nextDelay = firstDelay;
    if (firstDelay.count() == 0)
        retryTimer->stop();
}

void LinkSupervisor::AttemptStarted()
{
    retryTimer->stop();
    if (connectTimeout.count() > 0)
        attemptTimer->start(connectTimeout);
}

void LinkSupervisor::Connected()
{
    attemptTimer->stop();
    nextDelay = firstDelay;
}

std::chrono::milliseconds LinkSupervisor::Lost()
{
    attemptTimer->stop();
    if (firstDelay.count() == 0)
        return std::chrono::milliseconds(0);
    const std::chrono::milliseconds delay = nextDelay;
    retryTimer->start(delay);
    // With 1 s and 5 s the waits are 1, 2, 4, 5, 5; a second call for the same loss would restart
    // the timer and skip a step.
    nextDelay = std::min(nextDelay * 2, maxDelay);
    return delay;
}

bool LinkSupervisor::RetryPending() const
{
    return retryTimer->isActive();
}

void LinkSupervisor::Stop()
{
    attemptTimer->stop();
    retryTimer->stop();
}
