/*
 * Turns a time-out into TCP keep-alive times, applies them to a connected socket, and reads how
 * much output is still in its send queue. The times and the queue size go through the socket's
 * descriptor by system calls, on Linux only. Elsewhere the answers are false and -1.
 */
#include "link/linksocket.h"

#include <QAbstractSocket>
#include <QVariant>

#include <algorithm>

#if defined(Q_OS_LINUX)
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

using namespace std::chrono_literals;

namespace LinkSocket {

namespace {
// Unanswered probes before the peer counts as gone.
constexpr int kProbes = 3;
}

KeepAlive KeepAliveFor(std::chrono::milliseconds timeout)
{
    // Whole seconds, the unit the system counts in; a day is beyond any time-out in use.
    const auto seconds = int(std::clamp<qint64>((timeout.count() + 999) / 1000, 1, 24 * 3600));
    KeepAlive keepAlive;
    keepAlive.probes = kProbes;
    // 30 s gives an interval of 5 and an idle time of 15, so 15 + 3 * 5 = 30; 1 s gives 1 and 1,
    // so 4 s is the least.
    keepAlive.interval = std::max(1, seconds / (2 * kProbes));
    keepAlive.idle = std::max(1, seconds - kProbes * keepAlive.interval);
    return keepAlive;
}

bool SetKeepAlive(QAbstractSocket *socket, std::chrono::milliseconds timeout)
{
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
#if defined(Q_OS_LINUX)
    const KeepAlive keepAlive = KeepAliveFor(timeout);
    const int fd = int(socket->socketDescriptor());
    // Without a descriptor fd is -1 and this is false; a refused option leaves those set before it
    // in place.
    return fd >= 0
        && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAlive.idle, sizeof keepAlive.idle) == 0
        && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAlive.interval,
                        sizeof keepAlive.interval) == 0
        && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAlive.probes,
                        sizeof keepAlive.probes) == 0;
#else
    // The system's own intervals, which are commonly hours.
    Q_UNUSED(timeout);
    return false;
#endif
}

qint64 Unacknowledged(const QAbstractSocket *socket)
{
#if defined(Q_OS_LINUX)
    int queued = 0;
    const int fd = int(socket->socketDescriptor());
    // Output still in Qt's own write buffer is not counted.
    if (fd >= 0 && ::ioctl(fd, SIOCOUTQ, &queued) == 0)
        return queued;
#else
    Q_UNUSED(socket);
#endif
    return -1;
}

} // namespace LinkSocket
