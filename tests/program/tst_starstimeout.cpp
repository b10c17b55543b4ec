#include "stars/stars.h"
#include "starsadmission.h"
#include "testsupport.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <QHash>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/tcp.h>

using namespace std::chrono_literals;

// STARS_TIMEOUT: the client against scripted servers that keep it waiting (no challenge, no
// line after the key, no output taken, a connection that never completes), a server that reads
// slowly but reads, and the real quorvant executable with the key in its ARIES.cfg.
class tst_StarsTimeout : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void givesUp_data();
    void givesUp();
    void slowReaderKeepsEverything();
    void steadyReaderAcrossEthernet();
    void executableGivesUp_data();
    void executableGivesUp();

private:
    void startClient(quint16 port, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds reconnectDelay);
    QTcpSocket *nextConnection(QTcpServer &listener);

    std::optional<CurrentFolder> folder;
    QStringList keys;
    std::unique_ptr<Stars> stars;
    std::optional<DebugLines> debugOutput;
};

namespace {

// What a server that takes no output does to the program's memory is measured with the C
// library's allocator; under AddressSanitizer it is not checked.
constexpr bool checkHeapLimits = !underAddressSanitizer;

// A listening socket whose connections behave like ones across Ethernet: segments of at most
// 1460 bytes, so that a slow reader's window opens in small steps, and the smallest receive
// buffer, so that a reader of 1 KB/s is seen to read within a second. False when the system
// refuses.
bool listenLikeEthernet(QTcpServer &server)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int segment = 1460;
    const int receiveBuffer = 1024;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0
        || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, 4) != 0 || !server.setSocketDescriptor(fd)) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    return true;
}

bool closedLine(const QString &line)
{
    return line.endsWith(QLatin1String(": connection closed"))
        || line.endsWith(QLatin1String(": attempt abandoned"));
}

} // namespace

void tst_StarsTimeout::init()
{
    folder.emplace();
    QVERIFY(folder->isValid());
    keys = randomKeys(3);
    QVERIFY(writeKeyFile(QStringLiteral("Quorvant.key"), keys));
    debugOutput.emplace();
}

void tst_StarsTimeout::cleanup()
{
    stars.reset();
    debugOutput.reset();
    folder.reset();
}

void tst_StarsTimeout::startClient(quint16 port, std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds reconnectDelay)
{
    stars = std::make_unique<Stars>();
    stars->LoadKeys(QStringLiteral("Quorvant"), QStringLiteral("Quorvant"));
    stars->SetNewSVAddress(QStringLiteral("127.0.0.1"));
    stars->SetNewSVPort(QString::number(port));
    stars->SetTimeout(timeout);
    stars->SetReconnectDelay(reconnectDelay);
    stars->ConnectToServer();
}

// The client's next connection, or null when none comes.
QTcpSocket *tst_StarsTimeout::nextConnection(QTcpServer &listener)
{
    if (!listener.hasPendingConnections()) {
        QSignalSpy connected(&listener, &QTcpServer::newConnection);
        if (!connected.wait(5000))
            return nullptr;
    }
    return listener.nextPendingConnection();
}

void tst_StarsTimeout::givesUp_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("reconnect");
    QTest::addColumn<QString>("debugLine");

    QTest::newRow("no challenge")
        << "challenge" << true << "Stars server sends no challenge for 1 s: connection closed";
    QTest::newRow("no challenge, no reconnection")
        << "challenge" << false << "Stars server sends no challenge for 1 s: connection closed";
    QTest::newRow("no line after the key")
        << "verdict" << true << "Stars server does not answer the key for 1 s: connection closed";
    QTest::newRow("no output taken while events flow")
        << "output" << true << "Stars server takes no output for 1 s: connection closed";
    QTest::newRow("connection never completes")
        << "connect" << true << "Stars server does not accept the connection for 1 s: attempt abandoned";
}

void tst_StarsTimeout::givesUp()
{
    QFETCH(QString, fault);
    QFETCH(bool, reconnect);
    QFETCH(QString, debugLine);

    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    std::optional<NeverConnects> unaccepted;
    quint16 port = listener.serverPort();
    if (fault == QLatin1String("connect")) {
        unaccepted.emplace();
        if (!unaccepted->isValid())
            QSKIP(qPrintable(unaccepted->whyNot()));
        port = unaccepted->port();
    }

    startClient(port, 1s, reconnect ? 100ms : 0ms);
    DebugLines::clear();
    QSignalSpy reconnected(stars.get(), &Stars::ReConnected);
    QTcpSocket *peer = nullptr;
    if (fault != QLatin1String("connect")) {
        peer = nextConnection(listener);
        QVERIFY(peer);
    }
    if (fault == QLatin1String("verdict")) {
        peer->write("1\n");
        QCOMPARE(nextLine(peer), "Quorvant " + keys[1].toLatin1() + '\n');
    } else if (fault == QLatin1String("output")) {
        QVERIFY(admitNode(peer, stars.get(), "1\n", keys[1]));
        DebugLines::clear();
        // The server reads no more; the program's position events keep coming, from 33
        // channels, 8 MB of them in all.
        peer->setReadBufferSize(1);
        const qint64 startHeap = heapInUse();
        qint64 peakHeap = startHeap;
        for (int i = 0; i < 200000 && !closedLine(DebugLines::lines.value(0)); ++i) {
            stars->SendEvent(QStringLiteral("Quorvant.A%1").arg(i % 33),
                             QStringLiteral("_ChangedValue %1").arg(i));
            if (i % 1000 == 0) {
                QCoreApplication::processEvents();
                peakHeap = std::max(peakHeap, heapInUse());
            }
        }
        if (checkHeapLimits)
            QVERIFY2(peakHeap - startHeap < 3 * 1024 * 1024,
                     qPrintable(QStringLiteral("grew by %1 bytes").arg(peakHeap - startHeap)));
    }

    QTRY_VERIFY_WITH_TIMEOUT(!DebugLines::lines.isEmpty(), 10000);
    QCOMPARE(DebugLines::lines.first(), debugLine);
    if (peer) {
        // The server sees its end of the connection closed.
        peer->setReadBufferSize(0);
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 10000);
    }

    // Why the connection went, then that it went: both warnings.
    QCOMPARE(DebugLines::types.first(), QtWarningMsg);
    if (!reconnect) {
        QVERIFY(!reconnected.wait(1500));
        QVERIFY(!listener.hasPendingConnections());
        const QString lost = QStringLiteral("No connection to Stars Server [127.0.0.1] [%1]; no "
                                            "reconnection without STARS_RECONNECT")
                                 .arg(port);
        QCOMPARE(DebugLines::lines, (QStringList{debugLine, lost}));
        QCOMPARE(DebugLines::types, (QList<QtMsgType>{QtWarningMsg, QtWarningMsg}));
        return;
    }
    QVERIFY(reconnected.count() > 0 || reconnected.wait(5000));
    if (fault == QLatin1String("connect")) {
        // The next attempt hangs as well, and is given up in its turn.
        QTRY_COMPARE_WITH_TIMEOUT(DebugLines::lines.count(debugLine), 2, 10000);
        return;
    }
    // Back on a server that behaves, the client is admitted and served again.
    peer = nextConnection(listener);
    QVERIFY(peer);
    QVERIFY(admitNode(peer, stars.get(), "2\n", keys[2]));
    QSignalSpy getValue(stars.get(), &Stars::AskGetValue);
    peer->write("term1>Quorvant.X1 GetValue\n");
    QVERIFY(getValue.wait(3000));
}

void tst_StarsTimeout::slowReaderKeepsEverything()
{
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    startClient(listener.serverPort(), 2s, 0ms);
    QTcpSocket *peer = nextConnection(listener);
    QVERIFY(peer);
    QVERIFY(admitNode(peer, stars.get(), "0\n", keys[0]));
    DebugLines::clear();

    // 3 MB of answers at once, far more than the system holds on the way.
    const int count = 3000;
    const QString padding(1000, QLatin1Char('p'));
    const auto answer = [&padding](int i) {
        return QStringLiteral("Quorvant.X1>term1 @GetValue %1 %2\n").arg(i).arg(padding).toLatin1();
    };
    peer->setReadBufferSize(128 * 1024);
    for (int i = 0; i < count; ++i)
        stars->SendAnswer(QStringLiteral("Quorvant.X1"), QStringLiteral("term1"),
                          QStringLiteral("@GetValue %1 %2").arg(i).arg(padding));

    // The server takes 128 kB every half second for five seconds: output waits far longer
    // than the time-out, but some of it is taken well within it every time.
    QByteArray received;
    for (int step = 0; step < 10; ++step) {
        QTest::qWait(500);
        received += peer->read(128 * 1024);
    }
    QVERIFY2(received.size() < count * answer(0).size() / 2, "the output did not have to wait");

    // Then it reads everything: every answer comes, in order, on the same connection.
    peer->setReadBufferSize(0);
    const qsizetype total = [&] {
        qsizetype size = 0;
        for (int i = 0; i < count; ++i)
            size += answer(i).size();
        return size;
    }();
    QTRY_VERIFY_WITH_TIMEOUT((received += peer->readAll()).size() >= total, 20000);
    QCOMPARE(received.size(), total);
    qsizetype at = 0;
    for (int i = 0; i < count; ++i) {
        const QByteArray expected = answer(i);
        QVERIFY2(received.mid(at, expected.size()) == expected, qPrintable(QString::number(i)));
        at += expected.size();
    }
    QCOMPARE(DebugLines::lines, QStringList());
    QSignalSpy getValue(stars.get(), &Stars::AskGetValue);
    peer->write("term1>Quorvant.X1 GetValue\n");
    QVERIFY(getValue.wait(3000));
}

// A server that reads 1 KB/s across Ethernet while answers, position events and its own
// requests keep coming: output waits many times the time-out, but the server acknowledges
// some of it well within every time-out, so it is never cut off, and it gets every line in
// order except positions that a newer one of the same channel replaced while they waited.
void tst_StarsTimeout::steadyReaderAcrossEthernet()
{
    QTcpServer listener;
    if (!listenLikeEthernet(listener))
        QSKIP("the system does not let a listening socket set its segment size");
    startClient(listener.serverPort(), 2s, 0ms);
    QTcpSocket *peer = nextConnection(listener);
    QVERIFY(peer);
    QVERIFY(admitNode(peer, stars.get(), "0\n", keys[0]));
    DebugLines::clear();

    int requestsServed = 0;
    connect(stars.get(), &Stars::AskGetValue, this, [&](SMsg msg) {
        stars->SendAnswer(msg.receiver, msg.sender, QStringLiteral("@GetValue %1").arg(requestsServed++));
    });

    // More than the client keeps in its socket, so that it holds lines back and stops
    // reading requests too.
    const QString padding(1000, QLatin1Char('p'));
    const int burst = 1200;
    for (int i = 0; i < burst; ++i)
        stars->SendAnswer(QStringLiteral("Quorvant.X1"), QStringLiteral("term1"),
                          QStringLiteral("@GetSpeedSelected %1 %2").arg(i).arg(padding));

    // Four times the time-out of reading 256 bytes every quarter of a second, while three
    // channels move and the server sends a request every half second.
    const int channels = 3;
    int position = 0;
    int requestsSent = 0;
    QByteArray received;
    peer->setReadBufferSize(256);
    QTimer reader;
    connect(&reader, &QTimer::timeout, this, [&] { received += peer->read(256); });
    QTimer mover;
    connect(&mover, &QTimer::timeout, this, [&] {
        ++position;
        for (int c = 0; c < channels; ++c)
            stars->SendEvent(QStringLiteral("Quorvant.A%1").arg(c),
                             QStringLiteral("_ChangedValue %1").arg(position));
    });
    QTimer requester;
    connect(&requester, &QTimer::timeout, this, [&] {
        peer->write("term1>Quorvant.X1 GetValue\n");
        ++requestsSent;
    });
    reader.start(250);
    mover.start(100);
    requester.start(500);
    QTest::qWait(8000);
    mover.stop();
    requester.stop();
    reader.stop();
    QCOMPARE(DebugLines::lines, QStringList());
    QCOMPARE(peer->state(), QAbstractSocket::ConnectedState);
    QVERIFY2(received.size() < burst * 1000 / 2, "the output did not have to wait");

    // Then it reads at full speed: everything comes on the same connection.
    peer->setReadBufferSize(0);
    const QByteArray lastAnswer = "@GetValue " + QByteArray::number(requestsSent - 1) + '\n';
    QTRY_VERIFY_WITH_TIMEOUT((received += peer->readAll()).endsWith(lastAnswer), 20000);
    QList<QByteArray> lines = received.split('\n');
    lines.removeLast();
    int answer = 0;
    int served = 0;
    QHash<QByteArray, int> lastPosition;
    for (const QByteArray &line : std::as_const(lines)) {
        const QList<QByteArray> words = line.split(' ');
        if (line.startsWith("Quorvant.X1>term1 @GetSpeedSelected ")) {
            QCOMPARE(words.value(2).toInt(), answer++);
        } else if (line.startsWith("Quorvant.X1>term1 @GetValue ")) {
            QCOMPARE(words.value(2).toInt(), served++);
        } else {
            QVERIFY2(line.contains(">System _ChangedValue "), line.constData());
            const QByteArray source = line.left(line.indexOf('>'));
            const int value = words.value(2).toInt();
            QVERIFY2(value > lastPosition.value(source), line.constData());
            lastPosition[source] = value;
        }
    }
    QCOMPARE(answer, burst);
    QCOMPARE(served, requestsSent);
    QCOMPARE(lastPosition.size(), channels);
    for (const int last : std::as_const(lastPosition))
        QCOMPARE(last, position);
    QCOMPARE(DebugLines::lines, QStringList());
}

void tst_StarsTimeout::executableGivesUp_data()
{
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QByteArray>("debugLine");
    QTest::newRow("no challenge")
        << true << QByteArray("Stars server sends no challenge for 1 s: connection closed");
    QTest::newRow("connection never completes")
        << false << QByteArray("Stars server does not accept the connection for 1 s: attempt abandoned");
}

void tst_StarsTimeout::executableGivesUp()
{
    QFETCH(bool, connects);
    QFETCH(QByteArray, debugLine);

    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    std::optional<NeverConnects> unaccepted;
    quint16 port = listener.serverPort();
    if (!connects) {
        unaccepted.emplace();
        if (!unaccepted->isValid())
            QSKIP(qPrintable(unaccepted->whyNot()));
        port = unaccepted->port();
    }
    QFile cfg(QStringLiteral("ARIES.cfg"));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write("STARS_IP 127.0.0.1\nSTARS_TIMEOUT 1\nSTARS_RECONNECT 1\nSTARS_PORT "
              + QByteArray::number(port) + '\n');
    cfg.close();

    QProcess process;
    QVERIFY(startProgram(process, QStringLiteral(QUORVANT_EXE), folder->path()));
    const QByteArray server = "Stars Server [127.0.0.1] [" + QByteArray::number(port) + "]";
    const QByteArray reconnecting = "Reconnecting to " + server;
    QByteArray output;
    if (connects) {
        // It gives up on the silent server and comes back.
        QVERIFY(nextConnection(listener));
        QVERIFY(nextConnection(listener));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT((output += process.readAllStandardError()).contains(reconnecting),
                                 10000);
    }
    process.kill();
    QVERIFY(process.waitForFinished(5000));
    output += process.readAllStandardError();
    const qsizetype given = output.indexOf(debugLine);
    QVERIFY2(given >= 0, output.constData());
    QVERIFY(output.indexOf("No connection to " + server + "; reconnecting in 1 s") > given);
    QVERIFY(output.indexOf(reconnecting) > given);
}

QTEST_GUILESS_MAIN(tst_StarsTimeout)
#include "tst_starstimeout.moc"
