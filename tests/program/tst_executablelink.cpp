#include "ariessim.h"
#include "controllerrelay.h"
#include "starslineclient.h"
#include "starsserver.h"
#include "testsupport.h"

#include <QtTest>

#include <algorithm>
#include <chrono>
#include <functional>

using namespace std::chrono_literals;

// The real quorvant executable, with the Stars stand-in and the controller simulator, where
// the controller link is slow or awkward: a relay between the program and the simulator holds
// answers back, cuts one in two, or passes commands no faster than a slow line would.
class tst_ExecutableLink : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void speedWriteWaitsForTables();
    void answerInTwoPiecesAroundAFrame();
    void stopNotDelayedByPolls();
    void secondMoveRefusedWhileFirstWaits();
    void nodeAddressedSpeedWriteRefused();

private:
    bool Start();
    QStringList Request(const QString &line, int count = 1);
    bool WaitFor(const QString &line, int timeout = 5000);
    bool WaitLines(const std::function<bool()> &done, int timeout);
    // Every read queued at the start has been answered once a query written after them is.
    bool TablesRead();
    qsizetype CountPassed(const QByteArray &start) const;

    QTemporaryDir *dir = nullptr;
    AriesSim *sim = nullptr;
    ControllerRelay *relay = nullptr;
    StarsServer *server = nullptr;
    StarsLineClient *client = nullptr;
    QProcess *process = nullptr;
    QStringList keys;
    QStringList received;
    bool ignorePositions = false;
};

void tst_ExecutableLink::init()
{
    keys = randomKeys(3);
    dir = new QTemporaryDir;
    sim = new AriesSim;
    relay = new ControllerRelay;
    server = new StarsServer(keys);
    QVERIFY(sim->listen());
    QVERIFY(relay->listen());
    QVERIFY(server->listen());
    relay->setUpstream(sim->serverPort());
    received.clear();
    ignorePositions = false;
}

void tst_ExecutableLink::cleanup()
{
    if (process) {
        process->kill();
        process->waitForFinished();
    }
    delete process;
    delete client;
    delete server;
    delete relay;
    delete sim;
    delete dir;
    process = nullptr;
    client = nullptr;
}

bool tst_ExecutableLink::Start()
{
    QFile cfg(dir->filePath(QStringLiteral("ARIES.cfg")));
    if (!cfg.open(QIODevice::WriteOnly))
        return false;
    // Held answers must not count as a silent controller.
    cfg.write("ARIES_IP 127.0.0.1\nSTARS_IP 127.0.0.1\nARIES_TIMEOUT 30\n"
              "AX_NAME_0 Zero\nAX_NAME_2 Theta\nAX_NAME_3 #spare\nAX_NAME_5 Phi\nAX_NAME_7 Chi\n");
    cfg.write("ARIES_PORT " + QByteArray::number(relay->port()) + '\n');
    cfg.write("STARS_PORT " + QByteArray::number(server->serverPort()) + '\n');
    cfg.close();
    QFile key(dir->filePath(QStringLiteral("Quorvant.key")));
    if (!key.open(QIODevice::WriteOnly))
        return false;
    key.write(keys.join(QLatin1Char('\n')).toUtf8());
    key.close();

    process = new QProcess;
    if (!startProgram(*process, QStringLiteral(QUORVANT_EXE), dir->path()))
        return false;
    client = new StarsLineClient(QStringLiteral("term1"), keys);
    connect(client, &StarsLineClient::lineReceived, this, [this](const QString &line) {
        if (!(ignorePositions && line.contains(QLatin1String(">System _ChangedValue "))))
            received << line;
    });
    client->connectToServer(QStringLiteral("127.0.0.1"), server->serverPort());
    return QTest::qWaitFor(
        [this] {
            return server->nodes().contains(QStringLiteral("Quorvant")) && client->isAdmitted();
        },
        10000);
}

QStringList tst_ExecutableLink::Request(const QString &line, int count)
{
    received.clear();
    client->sendLine(line);
    WaitLines([&] { return received.size() >= count; }, 5000);
    return received;
}

bool tst_ExecutableLink::WaitFor(const QString &line, int timeout)
{
    return WaitLines([&] { return received.contains(line); }, timeout);
}

// Waits on the arriving lines themselves: the event loop runs without pauses in between, so
// the many round trips of the start-up reads through the relay take no longer than they must.
bool tst_ExecutableLink::WaitLines(const std::function<bool()> &done, int timeout)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        const qint64 left = timeout - clock.elapsed();
        if (left <= 0)
            return false;
        QSignalSpy arrived(client, &StarsLineClient::lineReceived);
        arrived.wait(int(std::min<qint64>(left, 100)));
    }
    return true;
}

bool tst_ExecutableLink::TablesRead()
{
    // A client's read goes ahead of the link's own reads, so it has to come after the last of
    // them: the controller answers in order.
    constexpr qsizetype kTableReads = 12 * 5;
    while (CountPassed("RTB") < kTableReads) {
        // Woken by each command, so that the relay in this process keeps pace with the link.
        QSignalSpy command(sim, &AriesSim::commandReceived);
        if (!command.wait(5000))
            return false;
    }
    const QStringList answer = Request(QStringLiteral("term1>Quorvant.Phi GetValue"));
    return answer.size() == 1 && answer.at(0).startsWith(QLatin1String("Quorvant.Phi>term1 @GetValue "));
}

qsizetype tst_ExecutableLink::CountPassed(const QByteArray &start) const
{
    return std::count_if(relay->passed.cbegin(), relay->passed.cend(),
                         [&](const QByteArray &command) { return command.startsWith(start); });
}

void tst_ExecutableLink::speedWriteWaitsForTables()
{
    // The controller's answers wait from the first read on.
    relay->hold(true);
    QVERIFY(Start());
    const QList<int> stored = sim->speedSlot(2, 9);
    QCOMPARE(Request(QStringLiteral("term1>Quorvant.Theta SetHighSpeed 2000")),
             QStringList{"Quorvant.Theta>term1 @SetHighSpeed Er: speed table not read"});

    relay->hold(false);
    QVERIFY(TablesRead());
    QCOMPARE(CountPassed("WTB"), 0);
    QCOMPARE(sim->speedSlot(2, 9), stored);
    // Now written from what was read: the start value follows the speed, the fifth value stays.
    QCOMPARE(Request(QStringLiteral("term1>Quorvant.Theta SetHighSpeed 2000")),
             QStringList{"Quorvant.Theta>term1 @SetHighSpeed Ok:"});
    QVERIFY(relay->passed.contains("WTB2/9/800/2000/20/20/50"));
    QCOMPARE(sim->speedSlot(2, 9), (QList<int>{800, 2000, 20, 20, 50, 0, 0}));
}

void tst_ExecutableLink::answerInTwoPiecesAroundAFrame()
{
    QVERIFY(Start());
    QVERIFY(TablesRead());
    sim->setPosition(2, 0);
    sim->setPosition(5, 42);
    relay->splitNext("C\tAPS2", 4);
    QCOMPARE(Request(QStringLiteral("term1>Quorvant.Theta SetValue 1500"), 2).mid(0, 2),
             (QStringList{"Quorvant.Theta>System _ChangedIsBusy 1",
                          "Quorvant.Theta>term1 @SetValue 1500 Ok:"}));

    // The end of the move arrives cut after "C\tAP"; the query or the next poll is written
    // before the rest.
    QTRY_VERIFY_WITH_TIMEOUT(relay->split, 10000);
    received.clear();
    client->sendLine(QStringLiteral("term1>Quorvant.Phi GetValue"));
    QTRY_VERIFY(relay->passed.size() > relay->passedAtSplit);
    const QByteArray written = relay->passed.at(relay->passedAtSplit);
    QVERIFY2(written == "RDP5" || written == "RDP2", written.constData());
    relay->hold(false);

    QVERIFY(WaitFor(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0")));
    QVERIFY(WaitFor(QStringLiteral("Quorvant.Phi>term1 @GetValue 42")));
    ignorePositions = true;
    QCOMPARE(Request(QStringLiteral("term1>Quorvant.Theta SetValue 0"), 2).mid(0, 2),
             (QStringList{"Quorvant.Theta>System _ChangedIsBusy 1",
                          "Quorvant.Theta>term1 @SetValue 0 Ok:"}));
    QVERIFY(WaitFor(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0")));
}

void tst_ExecutableLink::stopNotDelayedByPolls()
{
    QVERIFY(Start());
    QVERIFY(TablesRead());
    ignorePositions = true;
    const QStringList channels{"Zero", "Theta", "Phi", "Chi"};
    for (const QString &channel : channels)
        QCOMPARE(Request(QStringLiteral("term1>Quorvant.%1 SpeedLow").arg(channel)).size(), 1);
    QCOMPARE(Request(QStringLiteral("term1>Quorvant Standby")),
             QStringList{"Quorvant>term1 @Standby Ok:"});
    for (const QString &channel : channels)
        client->sendLine(QStringLiteral("term1>Quorvant.%1 SetValue 100000").arg(channel));

    // A line that passes one command every 50 ms, while four moving axes would be read forty
    // times a second.
    relay->throttle(50ms);
    QCOMPARE(Request(QStringLiteral("term1>Quorvant SyncRun"), 5).size(), 5);
    QTRY_VERIFY_WITH_TIMEOUT(CountPassed("RDP") >= 40, 20000);

    client->sendLine(QStringLiteral("term1>Quorvant StopEmergency"));
    QVERIFY(WaitFor(QStringLiteral("Quorvant>term1 @StopEmergency Ok:"), 20000));
    for (const QString &channel : channels)
        QVERIFY(received.contains(QStringLiteral("Quorvant.%1>System _ChangedIsBusy 0").arg(channel)));

    // Once the run was under way, at most one read per axis waited on the line, so the stop
    // came after four commands at most.
    const qsizetype stop = relay->arrived.indexOf("STP0/1");
    QVERIFY(stop >= 0);
    qsizetype from = 0;
    for (int reads = 0; from < stop && reads < 20; ++from)
        if (relay->arrived.at(from).startsWith("RDP"))
            ++reads;
    for (qsizetype i = from; i <= stop; ++i)
        QVERIFY2(relay->waitingAtArrival.at(i) <= 4,
                 relay->arrived.at(i) + " came after "
                     + QByteArray::number(relay->waitingAtArrival.at(i)));
}

void tst_ExecutableLink::secondMoveRefusedWhileFirstWaits()
{
    QVERIFY(Start());
    QVERIFY(TablesRead());
    sim->setPosition(2, 0);
    QCOMPARE(Request(QStringLiteral("term1>Quorvant.Theta SpeedLow")).size(), 1);

    // Held back, the controller has not answered the query, so the first move still waits
    // when the second comes: the axis is taken all the same.
    relay->hold(true);
    received.clear();
    client->sendLine(QStringLiteral("term1>Quorvant.Phi GetValue\n"
                                    "term1>Quorvant.Theta SetValue 100000\n"
                                    "term1>Quorvant.Theta SetValue 50000"));
    QVERIFY(WaitFor(QStringLiteral("Quorvant.Theta>term1 @SetValue 100000 Ok:")));
    QVERIFY(WaitFor(QStringLiteral("Quorvant.Theta>term1 @SetValue 50000 Er: Busy")));
    relay->hold(false);

    // The first goes on, polled and busy; the second never reached the controller.
    QTRY_VERIFY(received.filter(QStringLiteral("Quorvant.Theta>System _ChangedValue ")).size()
                >= 2);
    QVERIFY(sim->isMoving(2));
    QCOMPARE(CountPassed("APS2/"), 1);
    QVERIFY(received.filter(QStringLiteral("@SetValue Er:")).isEmpty());
    ignorePositions = true;
    QCOMPARE(Request(QStringLiteral("term1>Quorvant.Theta IsBusy")),
             QStringList{"Quorvant.Theta>term1 @IsBusy 1"});
    QCOMPARE(Request(QStringLiteral("term1>Quorvant.Theta SetValue 0")),
             QStringList{"Quorvant.Theta>term1 @SetValue 0 Er: Busy"});

    received.clear();
    client->sendLine(QStringLiteral("term1>Quorvant.Theta Stop"));
    QVERIFY(WaitFor(QStringLiteral("Quorvant.Theta>term1 @Stop Ok:")));
    QVERIFY(WaitFor(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0")));
}

void tst_ExecutableLink::nodeAddressedSpeedWriteRefused()
{
    QVERIFY(Start());
    QVERIFY(TablesRead());
    const QList<int> spare = sim->speedSlot(3, 9);
    QCOMPARE(Request(QStringLiteral("term1>Quorvant SetHighSpeed Theta 500")),
             QStringList{"Quorvant>term1 @SetHighSpeed Er:"});
    QCOMPARE(CountPassed("WTB"), 0);
    QCOMPARE(sim->speedSlot(3, 9), spare);

    QCOMPARE(Request(QStringLiteral("term1>Quorvant.Theta SetHighSpeed 500")),
             QStringList{"Quorvant.Theta>term1 @SetHighSpeed Ok:"});
    QCOMPARE(CountPassed("WTB2/9/"), 1);
    QCOMPARE(sim->speedSlot(2, 9).at(1), 500);
    QCOMPARE(sim->speedSlot(3, 9), spare);
}

QTEST_MAIN(tst_ExecutableLink)
#include "tst_executablelink.moc"
