#include "ariessim.h"
#include "stars/stars.h"
#include "starslineclient.h"
#include "starsserver.h"
#include "starsadmission.h"
#include "testsupport.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <chrono>
#include <memory>
#include <optional>

using namespace std::chrono_literals;

// Reconnection to a lost Stars server: the client's delay against a scripted server in-process,
// and the real quorvant executable against a stand-in that is stopped and started again on the
// same port, with and without STARS_RECONNECT.
class tst_StarsReconnect : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void reconnectsAfterTheDelay();
    void keepsTryingUntilTheServerListens();
    void executableReconnects();
    void executableWaitsForTheServer();
    void executableQuietUntilAdmitted();
    void executableStaysAway_data();
    void executableStaysAway();

private:
    bool acceptAndAdmit(QTcpServer &listener);
    bool startQuorvant(const QByteArray &reconnectLine, quint16 starsPort);

    std::optional<CurrentFolder> folder;
    QStringList keys;
    std::unique_ptr<Stars> stars;
    QTcpSocket *peer = nullptr;
    AriesSim *sim = nullptr;
    QProcess *process = nullptr;
    std::optional<DebugLines> debugOutput;
};

namespace {

// A port that nothing listens on for the moment.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

void tst_StarsReconnect::init()
{
    folder.emplace();
    QVERIFY(folder->isValid());
    keys = randomKeys(3);
    QVERIFY(writeKeyFile(QStringLiteral("Quorvant.key"), keys));
    debugOutput.emplace();
}

void tst_StarsReconnect::cleanup()
{
    debugOutput.reset();
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
    }
    delete process;
    process = nullptr;
    delete sim;
    sim = nullptr;
    stars.reset();
    peer = nullptr;
    folder.reset();
}

// Takes the client's next connection and runs the key exchange on it to its end.
bool tst_StarsReconnect::acceptAndAdmit(QTcpServer &listener)
{
    if (!listener.hasPendingConnections()) {
        QSignalSpy connected(&listener, &QTcpServer::newConnection);
        if (!connected.wait(5000))
            return false;
    }
    peer = listener.nextPendingConnection();
    return admitNode(peer, stars.get(), "1\n", keys[1]);
}

void tst_StarsReconnect::reconnectsAfterTheDelay()
{
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(listener.serverPort());
    stars = std::make_unique<Stars>();
    stars->LoadKeys(QStringLiteral("Quorvant"), QStringLiteral("Quorvant"));
    stars->SetNewSVAddress(QStringLiteral("127.0.0.1"));
    stars->SetNewSVPort(port);
    stars->SetReconnectDelay(300ms);
    stars->ConnectToServer();
    QVERIFY(acceptAndAdmit(listener));
    DebugLines::clear();

    QSignalSpy reconnected(stars.get(), &Stars::ReConnected);
    QSignalSpy connected(&listener, &QTcpServer::newConnection);
    QElapsedTimer sinceLoss;
    peer->abort();
    sinceLoss.start();
    QVERIFY(connected.wait(5000));
    // QTimer may fire a little early by its coarse accuracy (5 % of the interval).
    QVERIFY2(sinceLoss.elapsed() >= 280, qPrintable(QString::number(sinceLoss.elapsed())));
    QCOMPARE(reconnected.count(), 1);

    // The key exchange runs again from its start, and requests reach their signal again.
    QVERIFY(acceptAndAdmit(listener));
    QSignalSpy getValue(stars.get(), &Stars::AskGetValue);
    peer->write("term1>Quorvant.X1 GetValue\n");
    QVERIFY(getValue.wait(3000));
    QCOMPARE(getValue.at(0).at(0).value<SMsg>().sender, QStringLiteral("term1"));

    const QString server = "Stars Server [127.0.0.1] [" + port + "]";
    QCOMPARE(DebugLines::lines,
             (QStringList{"No connection to " + server + "; reconnecting in 0.3 s",
                          "Reconnecting to " + server,
                          server + " answers the key: [System>Quorvant Ok: admitted]",
                          "Connected to " + server + " again"}));
    // The loss is a warning, the connection made again information, the steps between debug.
    QCOMPARE(DebugLines::types,
             (QList<QtMsgType>{QtWarningMsg, QtDebugMsg, QtDebugMsg, QtInfoMsg}));
    QCOMPARE(connected.count(), 1);
}

void tst_StarsReconnect::keepsTryingUntilTheServerListens()
{
    const quint16 port = freePort();
    QVERIFY(port != 0);
    stars = std::make_unique<Stars>();
    stars->LoadKeys(QStringLiteral("Quorvant"), QStringLiteral("Quorvant"));
    stars->SetNewSVAddress(QStringLiteral("127.0.0.1"));
    stars->SetNewSVPort(QString::number(port));
    stars->SetReconnectDelay(50ms);
    QSignalSpy reconnected(stars.get(), &Stars::ReConnected);
    stars->ConnectToServer();

    // Every refused attempt schedules the next one.
    QTRY_VERIFY_WITH_TIMEOUT(reconnected.count() >= 3, 5000);
    QVERIFY(DebugLines::startingWith(QStringLiteral("No connection to Stars Server")).size() >= 3);

    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, port));
    QVERIFY(acceptAndAdmit(listener));
    // Never admitted before, so not "again".
    QCOMPARE(DebugLines::lines.last(),
             QStringLiteral("Connected to Stars Server [127.0.0.1] [%1]").arg(port));

    // Once admitted, nothing more is attempted.
    const qsizetype attempts = reconnected.count();
    QSignalSpy connected(&listener, &QTcpServer::newConnection);
    QVERIFY(!connected.wait(300));
    QCOMPARE(reconnected.count(), attempts);
}

bool tst_StarsReconnect::startQuorvant(const QByteArray &reconnectLine, quint16 starsPort)
{
    sim = new AriesSim;
    if (!sim->listen())
        return false;
    QFile cfg(QStringLiteral("ARIES.cfg"));
    if (!cfg.open(QIODevice::WriteOnly))
        return false;
    cfg.write("ARIES_IP 127.0.0.1\nSTARS_IP 127.0.0.1\nAX_NAME_2 Theta\n");
    cfg.write("ARIES_PORT " + QByteArray::number(sim->serverPort()) + '\n');
    cfg.write("STARS_PORT " + QByteArray::number(starsPort) + '\n');
    cfg.write(reconnectLine);
    cfg.close();

    process = new QProcess;
    return startProgram(*process, QStringLiteral(QUORVANT_EXE), folder->path());
}

void tst_StarsReconnect::executableReconnects()
{
    auto server = std::make_unique<StarsServer>(keys);
    QVERIFY(server->listen());
    const quint16 port = server->serverPort();
    QSignalSpy admitted(server.get(), &StarsServer::nodeAdmitted);
    QVERIFY(startQuorvant("STARS_RECONNECT 1\n", port));
    QVERIFY(admitted.wait(10000));
    const QByteArray address = "Stars Server [127.0.0.1] [" + QByteArray::number(port) + "]";
    // The program has read its admission before the server goes.
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT(
        (output += process->readAllStandardError()).contains("Connected to " + address + "\n"),
        5000);

    // The server goes away with every connection and comes back on the same port.
    server->close();
    server = std::make_unique<StarsServer>(keys);
    QVERIFY(server->listen(QHostAddress::LocalHost, port));
    QSignalSpy admittedAgain(server.get(), &StarsServer::nodeAdmitted);
    QVERIFY(admittedAgain.wait(5000));
    QCOMPARE(admittedAgain.at(0).at(0).toString(), QStringLiteral("Quorvant"));

    sim->setPosition(2, 740);
    StarsLineClient term1(QStringLiteral("term1"), keys);
    QSignalSpy received(&term1, &StarsLineClient::lineReceived);
    term1.sendLine(QStringLiteral("term1>Quorvant.Theta GetValue"));
    term1.connectToServer(QStringLiteral("127.0.0.1"), port);
    QVERIFY(received.wait(5000));
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("Quorvant.Theta>term1 @GetValue 740"));

    process->kill();
    QVERIFY(process->waitForFinished(5000));
    output += process->readAllStandardError();
    QVERIFY(output.contains("No connection to " + address + "; reconnecting in 1 s"));
    QVERIFY2(output.contains("Connected to " + address + " again"), output.constData());
    for (const QString &key : std::as_const(keys))
        QVERIFY2(!output.contains(key.toUtf8()), "a key was written out");
}

// A bridge that boots before its server: the first connection is retried like a lost one.
void tst_StarsReconnect::executableWaitsForTheServer()
{
    const quint16 port = freePort();
    QVERIFY(port != 0);
    QVERIFY(startQuorvant("STARS_RECONNECT 1\n", port));
    const QByteArray address = "Stars Server [127.0.0.1] [" + QByteArray::number(port) + "]";
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += process->readAllStandardError())
                                 .contains("No connection to " + address + "; reconnecting in 1 s\n"),
                             10000);

    StarsServer server(keys);
    QVERIFY(server.listen(QHostAddress::LocalHost, port));
    QSignalSpy admitted(&server, &StarsServer::nodeAdmitted);
    QVERIFY(admitted.wait(5000));
    sim->setPosition(2, 321);
    StarsLineClient term1(QStringLiteral("term1"), keys);
    QSignalSpy received(&term1, &StarsLineClient::lineReceived);
    term1.sendLine(QStringLiteral("term1>Quorvant.Theta GetValue"));
    term1.connectToServer(QStringLiteral("127.0.0.1"), port);
    QVERIFY(received.wait(5000));
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("Quorvant.Theta>term1 @GetValue 321"));
    // Its first admission, however many attempts it took.
    QTRY_VERIFY_WITH_TIMEOUT(
        (output += process->readAllStandardError()).contains("Connected to " + address + "\n"),
        5000);
}

void tst_StarsReconnect::executableQuietUntilAdmitted()
{
    // A scripted server this time, which sees the program's bytes as they come.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    QVERIFY(startQuorvant("STARS_RECONNECT 1\n", listener.serverPort()));
    QSignalSpy connected(&listener, &QTcpServer::newConnection);
    QVERIFY(connected.wait(10000));
    QTcpSocket *server = listener.nextPendingConnection();
    server->write("1\n");
    QCOMPARE(nextLine(server, 5000), "Quorvant " + keys[1].toLatin1() + '\n');
    server->write("System>Quorvant Ok: admitted\n");
    // Probes until one is answered, whenever the program has taken the verdict.
    QByteArray answer;
    for (int i = 0; i < 50 && answer.isEmpty(); ++i) {
        server->write("probe>Quorvant Hello\n");
        answer = nextLine(server, 100);
    }
    QCOMPARE(answer, QByteArray("Quorvant>probe Er: Undefined Command\n"));

    // A long move: its position events flow when the server goes away.
    server->write("term1>Quorvant.Theta SetValue 100000\n");
    QByteArray line;
    while (!(line = nextLine(server, 5000)).contains(">System _ChangedValue "))
        QVERIFY2(!line.isEmpty(), "no position events");
    server->abort();

    // Back, the server takes its time with the challenge while the axis is polled on.
    QVERIFY(connected.wait(5000));
    server = listener.nextPendingConnection();
    QSignalSpy polls(sim, &AriesSim::commandReceived);
    QTRY_VERIFY_WITH_TIMEOUT(polls.count() >= 5, 5000);
    QCOMPARE(server->bytesAvailable(), 0);
    server->write("2\n");
    // The key reply is the first line, or the server would refuse the node.
    QCOMPARE(nextLine(server, 5000), "Quorvant " + keys[2].toLatin1() + '\n');
    server->write("System>Quorvant Ok: admitted\n");
    // Once admitted, the events of the move come again.
    while (!(line = nextLine(server, 5000)).contains("Quorvant.Theta>System _ChangedValue "))
        QVERIFY2(!line.isEmpty(), "no position events after admission");
}

void tst_StarsReconnect::executableStaysAway_data()
{
    QTest::addColumn<QByteArray>("reconnectLine");
    QTest::newRow("key absent") << QByteArray();
    QTest::newRow("zero seconds") << QByteArray("STARS_RECONNECT 0\n");
}

void tst_StarsReconnect::executableStaysAway()
{
    QFETCH(QByteArray, reconnectLine);

    auto server = std::make_unique<StarsServer>(keys);
    QVERIFY(server->listen());
    const quint16 port = server->serverPort();
    QSignalSpy admitted(server.get(), &StarsServer::nodeAdmitted);
    QVERIFY(startQuorvant(reconnectLine, port));
    QVERIFY(admitted.wait(10000));

    server->close();
    server.reset();
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, port));
    QSignalSpy connected(&listener, &QTcpServer::newConnection);
    // The shortest delay the key can give is one second: half as much again is enough to see
    // that no attempt comes.
    QVERIFY(!connected.wait(1500));
    QCOMPARE(process->state(), QProcess::Running);
    // Not silently: the loss is told once, and that it stays lost.
    const QByteArray output = process->readAllStandardError();
    QVERIFY(!output.contains("reconnecting"));
    const QByteArray lost = "No connection to Stars Server [127.0.0.1] [" + QByteArray::number(port)
        + "]; no reconnection without STARS_RECONNECT\n";
    QVERIFY2(output.count(lost) == 1, output.constData());
}

QTEST_GUILESS_MAIN(tst_StarsReconnect)
#include "tst_starsreconnect.moc"
