/*
 * Measures the heap, prepares keys and child processes and reads scripted peers' lines; these
 * functions keep no state between calls. NeverConnects instead owns sockets from its constructor
 * to its destructor: a listener, and the fillers that use up its queue. It is valid only if one
 * filler was seen to stay pending.
 */
#include "testsupport.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpSocket>

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(QUORVANT_TEST_ASAN)
#include <cstddef>
// From the sanitizer runtime; not every compiler ships the header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

qint64 heapInUse()
{
#if defined(QUORVANT_TEST_ASAN)
    return static_cast<qint64>(__sanitizer_get_current_allocated_bytes());
#else
    // Large blocks are mapped outside the arenas, so hblkhd is added to uordblks or they would go
    // uncounted.
    const struct mallinfo2 info = mallinfo2();
    return static_cast<qint64>(info.uordblks + info.hblkhd);
#endif
}

QStringList randomKeys(int count)
{
    QStringList keys;
    // Base 36 gives digits and lower-case letters, so a key cannot hold a line feed and break a
    // key file.
    for (int i = 0; i < count; ++i)
        keys << QString::number(QRandomGenerator::global()->generate64(), 36);
    return keys;
}

bool writeKeyFile(const QString &path, const QStringList &keys)
{
    QFile file(path);
    // Opening truncates an older file; line feeds go between keys, with none after the last.
    return file.open(QIODevice::WriteOnly)
        && file.write(keys.join(QLatin1Char('\n')).toUtf8()) >= 0;
}

QByteArray nextLine(QTcpSocket *peer, int timeoutMs)
{
    while (!peer->canReadLine()) {
        // Part of a line also wakes the wait, and the loop then waits anew with the full timeout.
        QSignalSpy arrived(peer, &QTcpSocket::readyRead);
        if (!arrived.wait(timeoutMs))
            return QByteArray();
    }
    return peer->readLine();
}

bool startProgram(QProcess &process, const QString &program, const QString &folder)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Debug lines on standard error even when it is not a terminal.
    env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.start(program, QStringList());
    return process.waitForStarted(5000);
}

QProcessEnvironment noDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // A platform named here, such as offscreen, would let Qt start without a display.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

NeverConnects::NeverConnects()
{
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the system choose; getsockname puts the chosen port into address, which the
    // fillers connect to.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0
        || ::listen(listener, 0) != 0) {
        reason = QStringLiteral("cannot listen on loopback: %1").arg(qt_error_string(errno));
        return;
    }
    portNumber = ntohs(address.sin_port);
    // Connections that complete are queued; the first that stays pending shows the queue
    // is full. Systems that answer a full queue otherwise never get there.
    for (int i = 0; i < kMaxFillers; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (filler < 0)
            break;
        // Kept before connecting, so the destructor closes it whatever happens next.
        fillers.append(filler);
        if (::connect(filler, reinterpret_cast<sockaddr *>(&address), length) == 0)
            continue;
        if (errno != EINPROGRESS)
            break;
        pollfd wait = {filler, POLLOUT, 0};
        // Zero means the time ran out with the connection still pending; a completed one reports
        // earlier and the next filler is tried.
        if (::poll(&wait, 1, kSettleMs) == 0) {
            full = true;
            return;
        }
    }
    reason = QStringLiteral("the system completes or refuses connections to a full "
                            "listening queue instead of leaving them pending");
}

NeverConnects::~NeverConnects()
{
    for (const int filler : std::as_const(fillers))
        ::close(filler);
    if (listener >= 0)
        ::close(listener);
}
