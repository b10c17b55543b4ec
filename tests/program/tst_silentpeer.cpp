#include "ariessim.h"
#include "starslineclient.h"
#include "starsserver.h"
#include "testsupport.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <linux/sockios.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// Peers that vanish without a word: the real quorvant between the controller simulator and the
// Stars stand-in, in a network of its own whose loopback is taken down, so that nothing more
// reaches either peer and no reset comes back, as when a machine loses its power or a switch
// restarts. A relay that merely stops passing bytes on would not show it: its own system would
// still acknowledge. Where no private network can be made, the probing that notices such a
// peer is still checked on the program's live sockets.
class tst_SilentPeer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void keepAliveOnLiveSockets_data();
    void keepAliveOnLiveSockets();
    void idleLinksNoticeVanishedPeers();

private:
    bool StartPeers(quint16 ariesPort = 0, quint16 starsPort = 0);
    bool StartQuorvant(const QByteArray &settings);
    bool ServedThrough(qint64 position);
    // Waits for text in the program's standard error, up to timeoutMs; output collects it.
    bool WaitForOutput(const QByteArray &text, int timeoutMs);

    QString privateNetwork; // why there is none; empty when the test runs in its own
    QStringList keys;
    std::optional<CurrentFolder> folder;
    std::unique_ptr<AriesSim> sim;
    std::unique_ptr<StarsServer> server;
    std::unique_ptr<QProcess> process;
    QByteArray output;
};

namespace {

// Takes the loopback interface of this network up or down.
bool SetLoopback(bool up, QString *error)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool done = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (done) {
        if (up)
            request.ifr_flags |= IFF_UP;
        else
            request.ifr_flags &= ~IFF_UP;
        done = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!done && error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    return done;
}

// Runs use on a copy of the descriptor of pid's TCP connection to peerPort on loopback. False,
// with the reason in error, when there is no such connection or this system cannot copy
// another process's descriptors (the reason then begins with "pidfd").
template<typename Use>
bool OnSocketOf(qint64 pid, quint16 peerPort, Use use, QString *error)
{
    const int process = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (process < 0) {
        *error = QStringLiteral("pidfd_open: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    bool found = false;
    *error = QStringLiteral("no connection to port %1").arg(peerPort);
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &name : fds.entryList(QDir::Files | QDir::System)) {
        if (!QFileInfo(fds.filePath(name)).symLinkTarget().contains(QLatin1String("socket:")))
            continue;
        const int copy = int(::syscall(SYS_pidfd_getfd, process, name.toInt(), 0));
        if (copy < 0) {
            *error = QStringLiteral("pidfd_getfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            break;
        }
        sockaddr_in peer = {};
        socklen_t length = sizeof peer;
        if (::getpeername(copy, reinterpret_cast<sockaddr *>(&peer), &length) == 0
            && peer.sin_family == AF_INET && ntohs(peer.sin_port) == peerPort) {
            use(copy);
            found = true;
        }
        ::close(copy);
        if (found)
            break;
    }
    ::close(process);
    return found;
}

// How a socket probes an idle peer.
struct Probing
{
    bool on = false;
    int idle = 0;
    int interval = 0;
    int probes = 0;
    // Seconds from the peer's last packet until the connection is given up.
    int givesUpAfter() const { return idle + interval * probes; }
};

Probing ProbingOf(int fd)
{
    Probing probing;
    int keepAlive = 0;
    socklen_t size = sizeof keepAlive;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &size);
    probing.on = keepAlive != 0;
    size = sizeof probing.idle;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &probing.idle, &size);
    size = sizeof probing.interval;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &probing.interval, &size);
    size = sizeof probing.probes;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probing.probes, &size);
    return probing;
}

} // namespace

void tst_SilentPeer::initTestCase()
{
    // The whole test runs in a network of its own, the program too, which inherits it.
    if (::unshare(CLONE_NEWNET) != 0) {
        privateNetwork = QStringLiteral("no private network namespace (unshare: %1); this needs "
                                        "root or CAP_SYS_ADMIN")
                             .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    QString error;
    QVERIFY2(SetLoopback(true, &error), qPrintable(error));
}

void tst_SilentPeer::init()
{
    folder.emplace();
    QVERIFY(folder->isValid());
    keys = randomKeys(3);
    QVERIFY(writeKeyFile(QStringLiteral("Quorvant.key"), keys));
    output.clear();
}

void tst_SilentPeer::cleanup()
{
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
    }
    process.reset();
    server.reset();
    sim.reset();
    folder.reset();
    if (privateNetwork.isEmpty())
        SetLoopback(true, nullptr);
}

void tst_SilentPeer::cleanupTestCase()
{
    cleanup();
}

bool tst_SilentPeer::StartPeers(quint16 ariesPort, quint16 starsPort)
{
    sim = std::make_unique<AriesSim>();
    server = std::make_unique<StarsServer>(keys);
    return sim->listen(QHostAddress::LocalHost, ariesPort)
        && server->listen(QHostAddress::LocalHost, starsPort);
}

bool tst_SilentPeer::StartQuorvant(const QByteArray &settings)
{
    QFile cfg(QStringLiteral("ARIES.cfg"));
    if (!cfg.open(QIODevice::WriteOnly))
        return false;
    cfg.write("ARIES_IP 127.0.0.1\nSTARS_IP 127.0.0.1\nAX_NAME_2 Theta\n");
    cfg.write("ARIES_PORT " + QByteArray::number(sim->serverPort()) + '\n');
    cfg.write("STARS_PORT " + QByteArray::number(server->serverPort()) + '\n');
    cfg.write(settings);
    cfg.close();
    process = std::make_unique<QProcess>();
    QSignalSpy admitted(server.get(), &StarsServer::nodeAdmitted);
    return startProgram(*process, QStringLiteral(QUORVANT_EXE), folder->path())
        && admitted.wait(10000);
}

// A client's GetValue is answered with the simulator's position: both links work.
bool tst_SilentPeer::ServedThrough(qint64 position)
{
    sim->setPosition(2, position);
    StarsLineClient term1(QStringLiteral("term1"), keys);
    QSignalSpy received(&term1, &StarsLineClient::lineReceived);
    term1.sendLine(QStringLiteral("term1>Quorvant.Theta GetValue"));
    term1.connectToServer(QStringLiteral("127.0.0.1"), server->serverPort());
    return received.wait(5000)
        && received.at(0).at(0).toString()
        == QStringLiteral("Quorvant.Theta>term1 @GetValue %1").arg(position);
}

bool tst_SilentPeer::WaitForOutput(const QByteArray &text, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!(output += process->readAllStandardError()).contains(text)) {
        if (waited.elapsed() > timeoutMs)
            return false;
        process->waitForReadyRead(100);
    }
    return true;
}

void tst_SilentPeer::keepAliveOnLiveSockets_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<int>("starsTimeout");
    QTest::addColumn<int>("ariesTimeout");

    QTest::newRow("defaults") << QByteArray() << 30 << 5;
    QTest::newRow("short time-outs") << QByteArray("STARS_TIMEOUT 1\nARIES_TIMEOUT 1\n") << 1 << 1;
    QTest::newRow("long time-outs") << QByteArray("STARS_TIMEOUT 600\nARIES_TIMEOUT 45\n") << 600
                                    << 45;
}

// A vanished peer is given up no sooner than the link's time-out and a few seconds after it
// at the latest, counted from its last packet.
void tst_SilentPeer::keepAliveOnLiveSockets()
{
    QFETCH(QByteArray, settings);
    QFETCH(int, starsTimeout);
    QFETCH(int, ariesTimeout);

    QVERIFY(StartPeers());
    QVERIFY(StartQuorvant(settings));
    QVERIFY(WaitForOutput("Controller connected", 10000));

    const struct
    {
        const char *link;
        quint16 port;
        int timeout;
    } links[] = {{"stars", server->serverPort(), starsTimeout},
                 {"aries", sim->serverPort(), ariesTimeout}};
    for (const auto &link : links) {
        QString error;
        std::optional<Probing> probing;
        const auto read = [&probing](int fd) { probing = ProbingOf(fd); };
        if (!OnSocketOf(process->processId(), link.port, read, &error)
            && error.startsWith(QLatin1String("pidfd")))
            QSKIP(qPrintable(QStringLiteral("cannot read the program's sockets: %1").arg(error)));
        QVERIFY2(probing, qPrintable(error));
        QVERIFY2(probing->on, link.link);
        QVERIFY2(probing->idle >= 1 && probing->interval >= 1 && probing->probes >= 1, link.link);
        QVERIFY2(probing->givesUpAfter() >= link.timeout
                     && probing->givesUpAfter() <= link.timeout + 5,
                 qPrintable(QStringLiteral("%1: gives up after %2 s").arg(link.link)
                                .arg(probing->givesUpAfter())));
    }
}

// As in the field: one request answered, then nothing moves and both peers' machines vanish.
// Both links notice while idle, and once the network and new peers on the same ports are back,
// the program rejoins the Stars server and reconnects to the controller.
void tst_SilentPeer::idleLinksNoticeVanishedPeers()
{
    if (!privateNetwork.isEmpty())
        QSKIP(qPrintable(privateNetwork));

    QVERIFY(StartPeers());
    const quint16 ariesPort = sim->serverPort();
    const quint16 starsPort = server->serverPort();
    QVERIFY(StartQuorvant("STARS_TIMEOUT 1\nSTARS_RECONNECT 1\nARIES_TIMEOUT 1\n"));
    QVERIFY(ServedThrough(350));
    // Idle: the server has acknowledged all of the program's output, so that nothing but the
    // probing can notice that it is gone.
    QString error;
    int unacknowledged = -1;
    const auto measure = [&unacknowledged](int fd) {
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0)
            unacknowledged = -1;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(
        OnSocketOf(process->processId(), starsPort, measure, &error) && unacknowledged == 0,
        qPrintable(error), 5000);

    QVERIFY2(SetLoopback(false, &error), qPrintable(error));
    // The time-outs are 1 s: a few seconds each are expected, and far more is allowed here.
    const QByteArray starsLost = "No connection to Stars Server [127.0.0.1] ["
        + QByteArray::number(starsPort) + "]; reconnecting in 1 s";
    QVERIFY2(WaitForOutput(starsLost, 30000), output.constData());
    QVERIFY2(WaitForOutput("Controller connection lost", 30000), output.constData());

    // The old peers go while nothing can reach the program, so that it hears no reset from
    // them; new ones take their ports.
    server->close();
    sim->close();
    QVERIFY2(SetLoopback(true, &error), qPrintable(error));
    QVERIFY(StartPeers(ariesPort, starsPort));
    QSignalSpy admitted(server.get(), &StarsServer::nodeAdmitted);
    QVERIFY(admitted.wait(10000));
    QTRY_VERIFY_WITH_TIMEOUT((output += process->readAllStandardError()).count("Controller connected") == 2,
                             20000);
    QVERIFY(ServedThrough(-120));
    for (const QString &key : std::as_const(keys))
        QVERIFY2(!output.contains(key.toUtf8()), "a key was written out");
}

QTEST_GUILESS_MAIN(tst_SilentPeer)
#include "tst_silentpeer.moc"
