/*
 * Runs the window under test against simulated peers inside one process and keeps what passes
 * between them in three lists. The constructor brings up the listeners, writes the configuration
 * and key files, and only then creates the window and client. Signal handlers fill the lists while
 * the wait methods spin the event loop, so nothing arrives unless a test is waiting. A test should
 * check ok first, since window and client stay null when setup stops early.
 */
#include "requestfixture.h"

#include "testsupport.h"

#include <QtTest>

#include <algorithm>

RequestFixture::RequestFixture(const QByteArray &axisLines, Link link,
                               const std::function<void(RequestFixture &)> &beforeWindow)
    : keys(randomKeys(3))
    , server(keys)
{
    previousDir = QDir::currentPath();
    QDir::setCurrent(dir.path());
    ok = sim.listen() && server.listen() && (link == Direct || relay.listen());
    if (!ok)
        return;
    // The port is known only once the simulator listens.
    relay.setUpstream(sim.serverPort());
    const quint16 controllerPort = link == Direct ? sim.serverPort() : relay.port();

    QFile cfg(QStringLiteral("ARIES.cfg"));
    ok = cfg.open(QIODevice::WriteOnly);
    if (!ok)
        return;
    cfg.write("TITLE_NAME Test\nARIES_IP 127.0.0.1\nSTARS_IP 127.0.0.1\n");
    cfg.write("ARIES_PORT " + QByteArray::number(controllerPort) + '\n');
    cfg.write("STARS_PORT " + QByteArray::number(server.serverPort()) + '\n');
    cfg.write(axisLines);
    cfg.close();
    ok = writeKeyFile(QStringLiteral("Quorvant.key"), keys);
    if (!ok)
        return;

    // Connected before the window exists, so its first commands and answers are recorded;
    // WaitReady counts from them.
    QObject::connect(&sim, &AriesSim::commandReceived, &sim,
                     [this](const QString &command) { commands << command; });
    QObject::connect(&sim, &AriesSim::answerSent, &sim,
                     [this](const QString &line) { answers << line; });
    if (beforeWindow)
        beforeWindow(*this);
    window = new MainWindow;
    client = new StarsLineClient(QStringLiteral("term1"), keys);
    QObject::connect(client, &StarsLineClient::lineReceived, client,
                     [this](const QString &line) {
                         if (!(ignorePositions && line.contains(QLatin1String(">System _ChangedValue "))))
                             received << line;
                     });
    client->connectToServer(QStringLiteral("127.0.0.1"), server.serverPort());
}

RequestFixture::~RequestFixture()
{
    // Both go before the simulator and servers they talk to, which are destroyed as members after
    // this body.
    delete client;
    delete window;
    QDir::setCurrent(previousDir);
}

bool RequestFixture::WaitJoined()
{
    return QTest::qWaitFor(
        [this] { return server.nodes().contains(QStringLiteral("Quorvant")) && client->isAdmitted(); },
        5000);
}

bool RequestFixture::WaitReady(int axisCount)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        const auto reads = std::count_if(answers.cbegin(), answers.cend(), [](const QString &a) {
            return a.contains(QLatin1String("RTB"));
        });
        // The count must match exactly: with 2 axes, 24 RTB answers, and a 25th would make this
        // wait time out.
        if (server.nodes().contains(QStringLiteral("Quorvant")) && client->isAdmitted()
            && reads == 12 * axisCount)
            return true;
        QTest::qWait(10);
    }
    return false;
}

QStringList RequestFixture::Request(const QString &line, int count, int timeout)
{
    // Lines from earlier requests would otherwise count towards this one.
    received.clear();
    client->sendLine(line);
    return WaitLines(count, timeout);
}

QStringList RequestFixture::WaitLines(int count, int timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (received.size() < count && timer.elapsed() < timeout)
        QTest::qWait(5);
    // On timeout this holds fewer lines than count, possibly none.
    return received;
}

bool RequestFixture::WaitFor(const QString &wanted, int timeout)
{
    QElapsedTimer timer;
    timer.start();
    // Lines already in received count too, so an earlier match returns at once.
    while (!received.contains(wanted) && timer.elapsed() < timeout)
        QTest::qWait(5);
    return received.contains(wanted);
}

QStringList RequestFixture::Commands() const
{
    QStringList result;
    for (const QString &command : commands)
        if (!command.startsWith(QLatin1String("RDP")))
            result << command;
    return result;
}
