#include "requestfixture.h"
#include "testsupport.h"

#include <QtTest>
#include <chrono>

using namespace std::chrono_literals;

namespace {

// What a real controller takes over each command.
constexpr std::chrono::milliseconds kCommandTime = 3ms;
const QByteArray kAxes = "AX_NAME_2 Theta\nAX_NAME_4 Psi\nAX_NAME_5 Phi\n";

QString Busy(const QString &channel, bool on)
{
    return QStringLiteral("Quorvant.%1>System _ChangedIsBusy %2").arg(channel).arg(on ? 1 : 0);
}

} // namespace

// What moves is what the controller says moves: a move whose end answer never comes, a
// controller restarted behind its link, a program started while an axis moves, a reconnection
// after moves went on, and refusals, each as a client and an observer on another node see them.
class tst_AxisState : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void endAnswerMissing_data();
    void endAnswerMissing();
    void startedWhileAnAxisMoves();
    void reconnectionAfterMovesWentOn();
    void refusalsSeenByAnObserver_data();
    void refusalsSeenByAnObserver();

private:
    bool Start(RequestFixture::Link link,
               const std::function<void(RequestFixture &)> &beforeWindow = {});
    // Every busy 1 of channel followed by exactly one busy 0 before the next, in what node saw.
    static bool Paired(const QStringList &lines, const QString &channel, int moves);

    std::unique_ptr<RequestFixture> f;
    std::unique_ptr<StarsLineClient> observer;
    QStringList observed;
};

void tst_AxisState::cleanup()
{
    observer.reset();
    f.reset();
    observed.clear();
}

bool tst_AxisState::Start(RequestFixture::Link link,
                          const std::function<void(RequestFixture &)> &beforeWindow)
{
    f = std::make_unique<RequestFixture>(kAxes + "ARIES_TIMEOUT 3\n", link, beforeWindow);
    if (!f->ok)
        return false;
    f->sim.setLatency(kCommandTime);
    observer = std::make_unique<StarsLineClient>(QStringLiteral("panel"), f->keys);
    connect(observer.get(), &StarsLineClient::lineReceived, observer.get(),
            [this](const QString &line) {
                if (!line.contains(QLatin1String("_ChangedValue")))
                    observed << line;
            });
    observer->connectToServer(QStringLiteral("127.0.0.1"), f->server.serverPort());
    if (!QTest::qWaitFor([this] { return observer->isAdmitted(); }, 5000))
        return false;
    return beforeWindow ? f->WaitJoined() : f->WaitReady(3);
}

bool tst_AxisState::Paired(const QStringList &lines, const QString &channel, int moves)
{
    int started = 0;
    bool moving = false;
    for (const QString &line : lines) {
        if (line == Busy(channel, true)) {
            if (moving)
                return false;
            moving = true;
            ++started;
        } else if (line == Busy(channel, false)) {
            if (!moving)
                return false;
            moving = false;
        }
    }
    return !moving && started == moves;
}

void tst_AxisState::endAnswerMissing_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("the end line lost on the way") << false;
    QTest::newRow("the controller restarted behind its link") << true;
}

// The controller never sends the end of the move: once it reports the axis idle, the move
// ends as if it had, for the client and for every other node, and the axis takes moves again.
void tst_AxisState::endAnswerMissing()
{
    QFETCH(bool, restart);
    DebugLines debug;
    QVERIFY(Start(RequestFixture::ThroughRelay));
    f->ignorePositions = true;
    f->sim.setPosition(2, 0);
    if (!restart)
        f->relay.loseNext("C\tAPS2\t");
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetValue %1").arg(restart ? 100000 : 900), 2),
             (QStringList{Busy(QStringLiteral("Theta"), true),
                          QStringLiteral("Quorvant.Theta>term1 @SetValue %1 Ok:").arg(restart ? 100000 : 900)}));
    QTRY_VERIFY(f->sim.isMoving(2));
    if (restart) {
        QTRY_VERIFY(f->sim.position(2) > 300);
        f->sim.reset();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!f->sim.isMoving(2), 5000);
    // Known about a second after the motion's end at the latest, long before any time-out.
    QTRY_VERIFY_WITH_TIMEOUT(f->received.contains(Busy(QStringLiteral("Theta"), false)), 2500);
    QVERIFY(Paired(f->received, QStringLiteral("Theta"), 1));
    QTRY_VERIFY(Paired(observed, QStringLiteral("Theta"), 1));
    if (!restart)
        QCOMPARE(f->relay.lost.size(), 1);
    QTRY_VERIFY(!DebugLines::startingWith(QStringLiteral("No end answer to APS2")).isEmpty());

    // The axis is free again; its next move ends by its own answer.
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetValue 0"), 2).value(1),
             QStringLiteral("Quorvant.Theta>term1 @SetValue 0 Ok:"));
    QTRY_VERIFY_WITH_TIMEOUT(Paired(observed, QStringLiteral("Theta"), 2), 5000);
}

// The program starts while an axis moves: the axis is announced, polled, refused to other
// moves, and announced idle when it is stopped.
void tst_AxisState::startedWhileAnAxisMoves()
{
    QTcpSocket mover;
    QVERIFY(Start(RequestFixture::ThroughRelay, [&mover](RequestFixture &fixture) {
        // Another client of the controller starts the move, before the program is there.
        mover.connectToHost(QHostAddress::LocalHost, fixture.sim.serverPort());
        QVERIFY(mover.waitForConnected(3000));
        mover.write("\x02" "APS4/4/100000/0\r\n");
        QTRY_VERIFY(fixture.sim.isMoving(4));
        // The program's status reads wait until the clients are there to see the result.
        fixture.relay.hold(true);
    }));
    QTRY_VERIFY(f->client->isAdmitted());
    f->relay.hold(false);

    QVERIFY(f->WaitFor(Busy(QStringLiteral("Psi"), true)));
    QTRY_VERIFY(f->received.filter(QStringLiteral("Quorvant.Psi>System _ChangedValue ")).size() >= 2);
    QTRY_VERIFY(observed.contains(Busy(QStringLiteral("Psi"), true)));
    f->ignorePositions = true;
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Psi IsBusy")),
             QStringList{"Quorvant.Psi>term1 @IsBusy 1"});
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Psi SetValue 5")),
             QStringList{"Quorvant.Psi>term1 @SetValue 5 Er: Busy"});

    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Psi Stop"), 2),
             (QStringList{Busy(QStringLiteral("Psi"), false), "Quorvant.Psi>term1 @Stop Ok:"}));
    QVERIFY(!f->sim.isMoving(4));
    QTRY_VERIFY(Paired(observed, QStringLiteral("Psi"), 1));
    QVERIFY(Paired(observed, QStringLiteral("Theta"), 0));
}

// The controller goes away while two axes move; meanwhile one of them reaches its target. Back,
// that one is announced idle at once and the other is followed until it is stopped.
void tst_AxisState::reconnectionAfterMovesWentOn()
{
    QVERIFY(Start(RequestFixture::Direct));
    f->ignorePositions = true;
    f->sim.setPosition(2, 0);
    f->sim.setPosition(5, 0);
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta SetValue 100000\n"
                                       "term1>Quorvant.Phi SetValue 100000"));
    QTRY_VERIFY(f->sim.isMoving(2) && f->sim.isMoving(5));
    QTRY_VERIFY(f->sim.position(5) > 0);

    const quint16 port = f->sim.serverPort();
    f->sim.close();
    QTRY_COMPARE(
        f->received.count(QStringLiteral("Quorvant>term1 @SetValue Er: controller not connected")), 2);
    f->sim.setPosition(2, 100000);
    QTRY_VERIFY(!f->sim.isMoving(2));
    QVERIFY(f->sim.isMoving(5));
    // Neither is announced idle while the controller cannot be asked.
    QVERIFY(!f->received.contains(Busy(QStringLiteral("Theta"), false)));
    QVERIFY(!f->received.contains(Busy(QStringLiteral("Phi"), false)));

    f->ignorePositions = false;
    QVERIFY(f->sim.listen(QHostAddress::LocalHost, port));
    QVERIFY(f->WaitFor(Busy(QStringLiteral("Theta"), false), 8000));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Theta>System _ChangedValue 100000")));
    const qsizetype back = f->received.size();
    QTRY_VERIFY(f->received.mid(back).filter(QStringLiteral("Quorvant.Phi>System _ChangedValue ")).size() >= 2);
    QVERIFY(!f->received.contains(Busy(QStringLiteral("Phi"), false)));

    f->ignorePositions = true;
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Phi Stop"), 2),
             (QStringList{Busy(QStringLiteral("Phi"), false), "Quorvant.Phi>term1 @Stop Ok:"}));
    QTRY_VERIFY(Paired(observed, QStringLiteral("Theta"), 1) && Paired(observed, QStringLiteral("Phi"), 1));
}

void tst_AxisState::refusalsSeenByAnObserver_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("channels");

    QTest::newRow("a refused move")
        << "APS" << QStringList{"term1>Quorvant.Theta SetValue 10"}
        << "Quorvant>term1 @SetValue Er:" << QStringList{"Theta"};
    QTest::newRow("a refused run")
        << "MPS"
        << QStringList{"term1>Quorvant Standby", "term1>Quorvant.Theta SetValue 10",
                       "term1>Quorvant.Phi SetValue 20", "term1>Quorvant SyncRun"}
        << "Quorvant>term1 @SyncRun Er:" << QStringList{"Theta", "Phi"};
}

// The controller refuses a move or a run: its client gets the error, and then every node sees
// each axis announced idle again.
void tst_AxisState::refusalsSeenByAnObserver()
{
    QFETCH(QString, word);
    QFETCH(QStringList, requests);
    QFETCH(QString, error);
    QFETCH(QStringList, channels);

    QVERIFY(Start(RequestFixture::Direct));
    f->ignorePositions = true;
    f->sim.setRejected(word, true);
    for (const QString &line : std::as_const(requests))
        f->client->sendLine(line);
    QVERIFY(f->WaitFor(error));
    for (const QString &channel : std::as_const(channels)) {
        QVERIFY(f->WaitFor(Busy(channel, false)));
        QVERIFY(f->received.indexOf(error) < f->received.indexOf(Busy(channel, false)));
        QTRY_VERIFY(Paired(observed, channel, 1));
        QVERIFY(Paired(f->received, channel, 1));
    }
}

QTEST_MAIN(tst_AxisState)
#include "tst_axisstate.moc"
