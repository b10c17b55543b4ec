#pragma once

// Helpers shared by the tests, compiled once into the test library: the program's messages
// collected, a folder of the test's own, keys, scripted peers' lines, the real program
// started, and a loopback address that never connects.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

class QProcess;
class QProcessEnvironment;
class QTcpSocket;

#if defined(__SANITIZE_ADDRESS__)
#define QUORVANT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVANT_TEST_ASAN 1
#endif
#endif

#if defined(QUORVANT_TEST_ASAN)
inline constexpr bool underAddressSanitizer = true;
#else
inline constexpr bool underAddressSanitizer = false;
#endif

// Heap bytes in use by this process, which holds the program under test. Freed blocks do not
// count, whatever the allocator keeps of them; under AddressSanitizer this is its own count,
// which leaves out blocks held in quarantine.
qint64 heapInUse();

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
QStringList randomKeys(int count);

// Writes keys to path as a key file, one a line. True when it was written.
bool writeKeyFile(const QString &path, const QStringList &keys);

// The next line a scripted peer received, line feed included; empty when none came within
// timeoutMs of the last bytes.
QByteArray nextLine(QTcpSocket *peer, int timeoutMs = 3000);

// Starts program headless in folder, its debug lines on standard error. True once it runs.
bool startProgram(QProcess &process, const QString &program, const QString &folder);

// The environment of a machine without any display, where Qt's GUI application cannot start.
QProcessEnvironment noDisplay();

// A loopback address whose connections never complete, like one behind a firewall that drops
// packets: a socket listens there with a backlog of 0, one connection fills its queue and
// nobody ever accepts it, so the system drops every later connection request unanswered and
// the connecting side waits. Made with plain system calls because a QTcpServer accepts on its
// own.
class NeverConnects
{
public:
    NeverConnects();
    ~NeverConnects();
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
