#pragma once

#include <QObject>

#include <chrono>

class QTimer;

// How a link gets its connection back, the same for the controller and the Stars server: a
// connection attempt is given up when it has not succeeded within a time-out, and after a loss
// or a failed attempt the next one comes after a delay that starts at `first` and doubles with
// every failed attempt up to `max` (a fixed delay when the two are equal, no retry when first is
// zero). The link keeps its own socket and says what happened; this keeps the clocks.
class LinkSupervisor : public QObject
{
    Q_OBJECT

public:
    explicit LinkSupervisor(QObject *parent = nullptr);

    void SetConnectTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds ConnectTimeout() const { return connectTimeout; }
    void SetRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds max);

    // Right before the link starts connecting.
    void AttemptStarted();
    // The peer was reached: the attempt is over, and the next loss retries after `first` again.
    void Connected();
    // The connection was lost or the attempt failed: the next attempt is scheduled, and its
    // delay returned; zero when the link does not retry.
    std::chrono::milliseconds Lost();
    // A retry is scheduled and has not come yet; a loss reported meanwhile is the same loss.
    bool RetryPending() const;
    // Nothing more to wait for: the link starts over by itself or goes away.
    void Stop();

signals:
    // The attempt started last has not succeeded within the time-out.
    void AttemptTimedOut();
    // Time for the next attempt.
    void RetryDue();

private:
    std::chrono::milliseconds connectTimeout{0};
    std::chrono::milliseconds firstDelay{0};
    std::chrono::milliseconds maxDelay{0};
    std::chrono::milliseconds nextDelay{0};
    QTimer *attemptTimer = nullptr;
    QTimer *retryTimer = nullptr;
};
