#include "ariessim.h"
#include "starsserver.h"
#include "testsupport.h"

#include <QSocketNotifier>
#include <QtTest>

#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// The real quorvant as systemd runs it: its standard error on a stream socket named in
// JOURNAL_STREAM, and a notification socket named in NOTIFY_SOCKET, both played by the test,
// in the environment the unit gives it.
class tst_Service : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void journalPriorities_data();
    void journalPriorities();
    void configurationProblemsAreWarnings();
    void folderWithoutConfigurationFails();
    void readyThenPings();

private:
    bool writeConfig(const QByteArray &extra);
    void start(const QStringList &environment, int standardError);

    std::unique_ptr<QTemporaryDir> folder;
    QStringList keys;
    std::unique_ptr<AriesSim> sim;
    std::unique_ptr<StarsServer> server;
    std::unique_ptr<QProcess> process;
};

namespace {

// A socket pair whose one end becomes the program's standard error, as the journal gives a
// service; the test reads the other.
struct JournalStream
{
    int ends[2] = {-1, -1};
    QByteArray received;

    JournalStream() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
    ~JournalStream()
    {
        for (int fd : ends)
            if (fd >= 0)
                ::close(fd);
    }
    JournalStream(const JournalStream &) = delete;
    JournalStream &operator=(const JournalStream &) = delete;

    bool isValid() const { return ends[0] >= 0; }
    int programEnd() const { return ends[1]; }
    // "device:inode" of the program's end, as systemd puts it in JOURNAL_STREAM.
    QString name() const
    {
        struct stat info = {};
        ::fstat(ends[1], &info);
        return QStringLiteral("%1:%2").arg(qulonglong(info.st_dev)).arg(qulonglong(info.st_ino));
    }
    // Takes what has come, without waiting; true when a complete line holds text.
    bool has(const QByteArray &text)
    {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(ends[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            received.append(buffer, got);
        return complete().contains(text);
    }
    // The lines that have come whole.
    QByteArray complete() const { return received.left(received.lastIndexOf('\n') + 1); }
};

// A datagram socket bound at a path, as systemd's notification socket.
struct NotifySocket
{
    QTemporaryDir dir;
    QString path;
    int fd = -1;

    NotifySocket()
    {
        path = dir.filePath(QStringLiteral("notify"));
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (fd < 0 || name.size() >= qsizetype(sizeof address.sun_path)) {
            path.clear();
            return;
        }
        std::copy(name.cbegin(), name.cend(), address.sun_path);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            path.clear();
    }
    ~NotifySocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool isValid() const { return !path.isEmpty(); }
    // The messages that have come, each one datagram.
    QList<QByteArray> take()
    {
        QList<QByteArray> messages;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0)
                return messages;
            messages << QByteArray(buffer, got).trimmed();
        }
    }
};

} // namespace

void tst_Service::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    keys = randomKeys(3);
    QVERIFY(writeKeyFile(folder->filePath(QStringLiteral("Quorvant.key")), keys));
    sim = std::make_unique<AriesSim>();
    QVERIFY(sim->listen());
    server = std::make_unique<StarsServer>(keys);
    QVERIFY(server->listen());
}

void tst_Service::cleanup()
{
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
    }
    process.reset();
    server.reset();
    sim.reset();
    folder.reset();
}

bool tst_Service::writeConfig(const QByteArray &extra)
{
    QFile cfg(folder->filePath(QStringLiteral("ARIES.cfg")));
    if (!cfg.open(QIODevice::WriteOnly))
        return false;
    cfg.write("ARIES_IP 127.0.0.1\nSTARS_IP 127.0.0.1\nAX_NAME_2 Theta\n");
    cfg.write("ARIES_PORT " + QByteArray::number(sim->serverPort()) + '\n');
    cfg.write("STARS_PORT " + QByteArray::number(server->serverPort()) + '\n');
    cfg.write(extra);
    return true;
}

// Starts the program on its folder with what the unit sets, and the given variables; with
// standardError not negative, that descriptor is its standard error.
void tst_Service::start(const QStringList &environment, int standardError)
{
    process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder->path());
    env.insert(QStringLiteral("XDG_CACHE_HOME"), folder->filePath(QStringLiteral("cache")));
    for (const QString &variable : environment)
        env.insert(variable.section(QLatin1Char('='), 0, 0),
                   variable.section(QLatin1Char('='), 1));
    process->setProcessEnvironment(env);
    if (standardError >= 0)
        process->setChildProcessModifier([standardError] { ::dup2(standardError, STDERR_FILENO); });
    process->start(QStringLiteral(QUORVANT_EXE), {folder->path()});
}

void tst_Service::journalPriorities_data()
{
    QTest::addColumn<QByteArray>("reconnect");
    QTest::addColumn<QByteArray>("lost");

    QTest::newRow("reconnecting") << QByteArray("STARS_RECONNECT 1\n")
                                  << QByteArray("; reconnecting in 1 s");
    QTest::newRow("without STARS_RECONNECT")
        << QByteArray() << QByteArray("; no reconnection without STARS_RECONNECT");
}

void tst_Service::journalPriorities()
{
    QFETCH(QByteArray, reconnect);
    QFETCH(QByteArray, lost);

    QVERIFY(writeConfig(reconnect));
    JournalStream journal;
    QVERIFY(journal.isValid());
    start({QStringLiteral("JOURNAL_STREAM=") + journal.name()}, journal.programEnd());
    QVERIFY(process->waitForStarted());

    const QByteArray stars = "Stars Server [127.0.0.1] [" + QByteArray::number(server->serverPort())
        + "]";
    QTRY_VERIFY2_WITH_TIMEOUT(journal.has("Connected to " + stars), journal.received.constData(),
                              10000);
    QTRY_VERIFY2_WITH_TIMEOUT(journal.has("Controller connected"), journal.received.constData(),
                              10000);
    const QList<QByteArray> startUp = journal.complete().split('\n');

    // Every line carries its priority: nothing bypasses the output, nothing at start-up is
    // worse than information when all is well, the plain start-up lines are debug output.
    for (const QByteArray &line : startUp) {
        if (line.isEmpty())
            continue;
        QVERIFY2(line.size() > 3 && line.at(0) == '<' && line.at(2) == '>', line.constData());
        QVERIFY2(line.at(1) == '6' || line.at(1) == '7', line.constData());
    }
    QVERIFY(startUp.contains("<7>Key file [Quorvant.key], node [Quorvant]"));
    QVERIFY(startUp.contains("<7>Stars Server [127.0.0.1]"));
    QVERIFY(startUp.contains("<6>Controller connected"));
    QVERIFY(startUp.contains("<6>Connected to " + stars));

    // The Stars server goes, then the controller: both warnings.
    server->close();
    QTRY_VERIFY2_WITH_TIMEOUT(journal.has("<4>No connection to " + stars + lost + '\n'),
                              journal.received.constData(), 10000);
    const QByteArray controller = "[127.0.0.1] [" + QByteArray::number(sim->serverPort()) + "]";
    sim->close();
    QTRY_VERIFY2_WITH_TIMEOUT(journal.has("<4>Controller connection lost " + controller + " ("),
                              journal.received.constData(), 10000);
    // The attempts after it: each failure a warning naming the address tried, the wait before
    // the next only debug output.
    QTRY_VERIFY2_WITH_TIMEOUT(journal.has("<4>Cannot connect to the controller " + controller
                                          + " ("),
                              journal.received.constData(), 10000);
    QVERIFY2(journal.complete().contains("\n<7>Reconnecting to the controller in 1 s\n"),
             journal.received.constData());
}

// A mistake in ARIES.cfg is a warning at start-up, and the bridge goes on with what it could
// read.
void tst_Service::configurationProblemsAreWarnings()
{
    QVERIFY(writeConfig("ARIES_PROT 4001\nAX_NAME_5 Theta\n"));
    JournalStream journal;
    QVERIFY(journal.isValid());
    start({QStringLiteral("JOURNAL_STREAM=") + journal.name()}, journal.programEnd());
    QVERIFY(process->waitForStarted());

    QTRY_VERIFY2_WITH_TIMEOUT(journal.has("<6>Controller connected"),
                              journal.received.constData(), 10000);
    const QList<QByteArray> lines = journal.complete().split('\n');
    QVERIFY2(lines.contains("<4>ARIES.cfg line 6: unknown key ARIES_PROT, ignored; the known key "
                            "most like it is ARIES_PORT"),
             journal.received.constData());
    QVERIFY2(lines.contains("<4>ARIES.cfg line 7: channel [Theta] is named for axes 2, 5: it "
                            "reaches axis 5 only"),
             journal.received.constData());
    QTRY_VERIFY_WITH_TIMEOUT(server->nodes().contains(QStringLiteral("Quorvant")), 10000);
}

// A service started on a folder without its ARIES.cfg ends at once with status 2, which the
// unit does not restart, and the journal has why as an error.
void tst_Service::folderWithoutConfigurationFails()
{
    JournalStream journal;
    QVERIFY(journal.isValid());
    start({QStringLiteral("JOURNAL_STREAM=") + journal.name()}, journal.programEnd());
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 2);
    QVERIFY(journal.has("<3>quorvant: folder "));
    QCOMPARE(journal.complete(),
             "<3>quorvant: folder " + folder->path().toLocal8Bit() + " holds no ARIES.cfg\n");
}

void tst_Service::readyThenPings()
{
    QVERIFY(writeConfig("STARS_RECONNECT 1\n"));
    NotifySocket notify;
    QVERIFY(notify.isValid());
    QSocketNotifier arrived(notify.fd, QSocketNotifier::Read);
    QSignalSpy messages(&arrived, &QSocketNotifier::activated);
    // A watchdog of 200 ms: a ping every 100 ms.
    start({QStringLiteral("NOTIFY_SOCKET=") + notify.path, QStringLiteral("WATCHDOG_USEC=200000")},
          -1);
    QVERIFY(process->waitForStarted());

    QList<QByteArray> received;
    while (received.count("WATCHDOG=1") < 3) {
        QVERIFY2(messages.wait(10000), received.join(' ').constData());
        received += notify.take();
    }
    // Ready first, once, then only pings.
    QCOMPARE(received.first(), QByteArray("READY=1"));
    QCOMPARE(received.count("READY=1"), 1);
    QCOMPARE(received.count("WATCHDOG=1"), received.size() - 1);

    // Told or not, the program does its work.
    QTRY_VERIFY_WITH_TIMEOUT(server->nodes().contains(QStringLiteral("Quorvant")), 10000);
}

QTEST_GUILESS_MAIN(tst_Service)
#include "tst_service.moc"
