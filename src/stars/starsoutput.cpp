#include "stars/starsoutput.h"

#include "link/linksocket.h"
#include "stars/starstrace.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QIODevice>
#include <QTimer>

#include <algorithm>
#include <utility>

using namespace std::chrono_literals;

namespace {
// How often waiting output is checked for progress, as a part of the time-out.
constexpr std::chrono::milliseconds kMinCheck = 10ms;
constexpr std::chrono::milliseconds kMaxCheck = 1s;
} // namespace

StarsOutput::StarsOutput(QObject *parent)
    : QObject(parent)
    , checkTimer(new QTimer(this))
{
    clock.start();
    connect(checkTimer, &QTimer::timeout, this,
            [this] { CheckProgress(std::chrono::milliseconds(clock.elapsed())); });
}

void StarsOutput::SetTimeout(std::chrono::milliseconds timeout)
{
    this->timeout = timeout;
    checkTimer->setInterval(std::clamp(timeout / 4, kMinCheck, kMaxCheck));
}

void StarsOutput::Attach(QIODevice *device)
{
    Detach();
    this->device = device;
    written = 0;
    blocked = false;
    connect(device, &QIODevice::bytesWritten, this, &StarsOutput::Taken);
}

void StarsOutput::Detach()
{
    if (device)
        device->disconnect(this);
    device = nullptr;
    checkTimer->stop();
    held.clear();
    heldPositions.clear();
}

void StarsOutput::Write(const QByteArray &line, const QString &source, bool position)
{
    if (!device)
        return;
    if (!held.isEmpty() || device->bytesToWrite() >= MaxPending) {
        Hold(line, source, position);
        return;
    }
    Send(line);
    Watch();
}

void StarsOutput::Send(const QByteArray &line)
{
    written += device->write(line);
    if (LinkTrace::On())
        StarsTrace::Line(LinkTrace::Direction::Out, line);
}

// While the server is slow to take output, requests are not read, so answers and the events
// of moves already under way are few; only position events keep coming while axes move. A
// position that the server has not been given yet is replaced by the newer one of the same
// source, so what is held stays bounded and the server gets the latest position in its turn.
void StarsOutput::Hold(const QByteArray &line, const QString &source, bool position)
{
    if (position) {
        const auto found = heldPositions.constFind(source);
        if (found != heldPositions.constEnd()) {
            held[*found] = line;
            return;
        }
        heldPositions.insert(source, held.size());
    } else if (source.isEmpty()) {
        heldPositions.clear();
    } else {
        heldPositions.remove(source);
    }
    held.append(line);
}

bool StarsOutput::TakesMore()
{
    if (blocked)
        return false;
    if (device && (device->bytesToWrite() >= MaxPending || !held.isEmpty()))
        blocked = true;
    return !blocked;
}

// The system took output from the device: there is room for lines held back, and perhaps for
// reading requests again.
void StarsOutput::Taken()
{
    if (!device)
        return;
    if (device->bytesToWrite() <= MaxPending / 2 && !held.isEmpty()) {
        const QList<QByteArray> lines = std::exchange(held, {});
        heldPositions.clear();
        for (const QByteArray &line : lines)
            Send(line);
    }
    if (!blocked || !held.isEmpty() || device->bytesToWrite() > MaxPending / 2)
        return;
    blocked = false;
    emit Room();
}

// Output is watched from the moment some of it waits, in the socket or in the system, until
// the server has acknowledged all of it. The system takes output from the socket only once a
// good part of its own buffer has drained, which for a server that reads slowly can take far
// longer than the time-out; what the server acknowledges shows its progress at once.
void StarsOutput::Watch()
{
    if (checkTimer->isActive())
        return;
    acknowledged.reset();
    checkTimer->start();
}

// Bytes written and not yet acknowledged by the server; none once the connection is down.
// Where the system does not tell, output the system has taken counts as acknowledged.
qint64 StarsOutput::Waiting() const
{
    if (!device || !device->isOpen())
        return 0;
    qint64 inSystem = 0;
    if (const auto *socket = qobject_cast<const QAbstractSocket *>(device)) {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return 0;
        inSystem = std::max<qint64>(LinkSocket::Unacknowledged(socket), 0);
    }
    return device->bytesToWrite() + inSystem;
}

// Only a server that acknowledges nothing at all for the time-out is given up; new output does
// not begin the wait again.
void StarsOutput::CheckProgress(std::chrono::milliseconds now)
{
    const qint64 waiting = Waiting();
    if (waiting == 0) {
        checkTimer->stop();
        return;
    }
    if (written - waiting != acknowledged) {
        acknowledged = written - waiting;
        acknowledgedAt = now;
        return;
    }
    if (now - acknowledgedAt < timeout)
        return;
    checkTimer->stop();
    qWarning().noquote() << tr("Stars server takes no output for %1 s: connection closed")
                              .arg(std::chrono::duration<double>(timeout).count());
    emit Stalled();
}
