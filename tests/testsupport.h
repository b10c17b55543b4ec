#pragma once

// Helpers shared by the tests. Every test is an executable of its own, so all of this is
// header-only.

#include "stars.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QtGlobal>

#include <cerrno>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVANT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVANT_TEST_ASAN 1
#endif
#endif

#if defined(QUORVANT_TEST_ASAN)
#include <cstddef>
// From the sanitizer runtime; not every compiler ships the header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
inline constexpr bool underAddressSanitizer = true;
#else
#include <malloc.h>
inline constexpr bool underAddressSanitizer = false;
#endif

// Heap bytes in use by this process, which holds the program under test. Freed blocks do not
// count, whatever the allocator keeps of them; under AddressSanitizer this is its own count,
// which leaves out blocks held in quarantine.
inline qint64 heapInUse()
{
#if defined(QUORVANT_TEST_ASAN)
    return static_cast<qint64>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<qint64>(info.uordblks + info.hblkhd);
#endif
}

// Collects the messages that `wanted` picks while it lives, with the time each came at (ms
// since it was made). Picked messages go on to the handler before it only with PassOn; the
// others always do. The message handler is a plain function, so what it collects is static and
// only one collector may live at a time.
class MessageCollector
{
public:
    using Pick = bool (*)(QtMsgType type, const QString &message);
    enum Passing { PassOn, Swallow };

    MessageCollector(Pick wanted, Passing passing)
    {
        pick = wanted;
        swallow = passing == Swallow;
        clock.start();
        clear();
        previous = qInstallMessageHandler(collect);
    }
    ~MessageCollector() { qInstallMessageHandler(previous); }
    MessageCollector(const MessageCollector &) = delete;
    MessageCollector &operator=(const MessageCollector &) = delete;

    static void clear()
    {
        lines.clear();
        times.clear();
        types.clear();
    }

    static QStringList startingWith(const QString &head)
    {
        QStringList found;
        for (const QString &line : std::as_const(lines))
            if (line.startsWith(head))
                found << line;
        return found;
    }

    static inline QStringList lines;
    static inline QList<qint64> times;
    static inline QList<QtMsgType> types;

private:
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &msg)
    {
        if (pick(type, msg)) {
            lines << msg;
            times << clock.elapsed();
            types << type;
            if (swallow)
                return;
        }
        previous(type, context, msg);
    }

    static inline Pick pick = nullptr;
    static inline bool swallow = false;
    static inline QtMessageHandler previous = nullptr;
    static inline QElapsedTimer clock;
};

// The program's debug output at the priorities it uses (debug, information, warning), to be
// checked, kept out of the test's own output; everything else goes on to the test's handler.
class DebugLines : public MessageCollector
{
public:
    DebugLines()
        : MessageCollector(
            [](QtMsgType type, const QString &) {
                return type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg;
            },
            Swallow)
    {
    }
};

// The controller link's state lines; every message, these included, goes on untouched.
class StateLines : public MessageCollector
{
public:
    StateLines()
        : MessageCollector(
            [](QtMsgType, const QString &msg) {
                return msg.startsWith(QLatin1String("Controller"))
                    || msg.startsWith(QLatin1String("Cannot connect"))
                    || msg.startsWith(QLatin1String("Reconnecting"));
            },
            PassOn)
    {
    }
};

// A fresh folder that is the current one while it lives, so that the files the program reads
// from its current folder (ARIES.cfg, the key file) are the test's own.
class CurrentFolder
{
public:
    CurrentFolder()
        : previous(QDir::currentPath())
    {
        entered = dir.isValid() && QDir::setCurrent(dir.path());
    }
    ~CurrentFolder() { QDir::setCurrent(previous); }
    CurrentFolder(const CurrentFolder &) = delete;
    CurrentFolder &operator=(const CurrentFolder &) = delete;

    bool isValid() const { return entered; }
    QString path() const { return dir.path(); }

private:
    QString previous;
    QTemporaryDir dir;
    bool entered = false;
};

// Random keys for a test's key file and server, so that no test leans on a fixed key.
inline QStringList randomKeys(int count)
{
    QStringList keys;
    for (int i = 0; i < count; ++i)
        keys << QString::number(QRandomGenerator::global()->generate64(), 36);
    return keys;
}

// Writes keys to path as a key file, one a line. True when it was written.
inline bool writeKeyFile(const QString &path, const QStringList &keys)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly)
        && file.write(keys.join(QLatin1Char('\n')).toUtf8()) >= 0;
}

// The next line a scripted peer received, line feed included; empty when none came within
// timeoutMs of the last bytes.
inline QByteArray nextLine(QTcpSocket *peer, int timeoutMs = 3000)
{
    while (!peer->canReadLine()) {
        QSignalSpy arrived(peer, &QTcpSocket::readyRead);
        if (!arrived.wait(timeoutMs))
            return QByteArray();
    }
    return peer->readLine();
}

// Plays the Stars server's part of the key exchange on peer, the scripted end of the client's
// connection: sends the challenge, expects the node "Quorvant" to answer with key and admits
// it. True once the client says it is ready.
inline bool admitNode(QTcpSocket *peer, Stars *stars, const QByteArray &challenge,
                      const QString &key)
{
    peer->write(challenge);
    if (nextLine(peer) != "Quorvant " + key.toLatin1() + '\n')
        return false;
    QSignalSpy ready(stars, &Stars::ConnectionIsReady);
    peer->write("System>Quorvant Ok: admitted\n");
    return ready.wait(3000);
}

// Starts program headless in folder, its debug lines on standard error. True once it runs.
inline bool startProgram(QProcess &process, const QString &program, const QString &folder)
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

// A loopback address whose connections never complete, like one behind a firewall that drops
// packets: a socket listens there with a backlog of 0, one connection fills its queue and
// nobody ever accepts it, so the system drops every later connection request unanswered and
// the connecting side waits. Made with plain system calls because a QTcpServer accepts on its
// own.
class NeverConnects
{
public:
    NeverConnects()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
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
            fillers.append(filler);
            if (::connect(filler, reinterpret_cast<sockaddr *>(&address), length) == 0)
                continue;
            if (errno != EINPROGRESS)
                break;
            pollfd wait = {filler, POLLOUT, 0};
            if (::poll(&wait, 1, kSettleMs) == 0) {
                full = true;
                return;
            }
        }
        reason = QStringLiteral("the system completes or refuses connections to a full "
                                "listening queue instead of leaving them pending");
    }
    ~NeverConnects()
    {
        for (const int filler : std::as_const(fillers))
            ::close(filler);
        if (listener >= 0)
            ::close(listener);
    }
    NeverConnects(const NeverConnects &) = delete;
    NeverConnects &operator=(const NeverConnects &) = delete;

    // False where the system offers no such address; whyNot() says why.
    bool isValid() const { return full; }
    QString whyNot() const { return reason; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return portNumber; }

private:
    static constexpr int kMaxFillers = 16;
    // A loopback connection that can complete does so at once; this is ample under load.
    static constexpr int kSettleMs = 500;

    int listener = -1;
    QList<int> fillers;
    quint16 portNumber = 0;
    bool full = false;
    QString reason;
};
