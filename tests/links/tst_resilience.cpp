#include "requestfixture.h"
#include "testsupport.h"

#include <QtTest>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>

// A silent, killed or absent controller, seen from a Stars client: every request still gets
// its answer or its error, and the link comes back when the controller does.
class tst_Resilience : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void silentController();
    void controllerKilledMidMove_data();
    void controllerKilledMidMove();
    void requestsWhileControllerDown_data();
    void requestsWhileControllerDown();
    void syncRunWhileControllerDown();
    void unreachableController();
    void speedWriteWaitsForTablesReadAgain();

private:
    bool start(const QByteArray &configLines,
               RequestFixture::Link link = RequestFixture::Direct);
    QString log() const;
    qsizetype speedTableReads() const;

    RequestFixture *f = nullptr;
    static constexpr int axisCount = 2;
};

namespace {

const QByteArray kAxes("AX_NAME_2 Theta\nAX_NAME_5 Phi\n");
// The link's first reconnection comes 1 s after a loss; the tests wait for it.
constexpr int kReconnectWaitMs = 4000;

bool isPosition(const QString &line)
{
    return line.contains(QLatin1String(">System _ChangedValue "));
}

} // namespace

void tst_Resilience::cleanup()
{
    delete f;
    f = nullptr;
}

bool tst_Resilience::start(const QByteArray &configLines, RequestFixture::Link link)
{
    f = new RequestFixture(configLines + kAxes, link);
    if (!f->ok || !f->WaitReady(axisCount))
        return false;
    f->commands.clear();
    f->answers.clear();
    return true;
}

// The log once every line given to it is in the widget: lines go in together, a moment after
// they came, and nothing waits while the window's log timer is stopped.
QString tst_Resilience::log() const
{
    const auto *timer = f->window->findChild<QTimer *>(QStringLiteral("logTimer"));
    if (!timer || !QTest::qWaitFor([timer] { return !timer->isActive(); }, 5000))
        return QStringLiteral("(the log did not settle)");
    return f->window->findChild<QPlainTextEdit *>(QStringLiteral("TextDisp"))->toPlainText();
}

qsizetype tst_Resilience::speedTableReads() const
{
    return std::count_if(f->commands.cbegin(), f->commands.cend(),
                         [](const QString &command) { return command.startsWith(QLatin1String("RTB")); });
}

void tst_Resilience::silentController()
{
    StateLines state;
    QVERIFY(start("ARIES_TIMEOUT 1\n"));
    f->sim.setPosition(2, 350);
    f->sim.setSilent(true);
    const QString logBefore = log();

    QElapsedTimer clock;
    clock.start();
    f->received.clear();
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta GetValue"));
    f->client->sendLine(QStringLiteral("term1>Quorvant.Phi IsBusy"));
    // The second goes once the first has waited its grace; with no line at all the controller
    // is lost when the first has waited the configured second, and both fail.
    QCOMPARE(f->WaitLines(2, 5000),
             (QStringList{"Quorvant>term1 @GetValue Er: no answer from the controller",
                          "Quorvant>term1 @IsBusy Er: no answer from the controller"}));
    QVERIFY2(clock.elapsed() >= 900 && clock.elapsed() < 3000,
             QByteArray::number(clock.elapsed()));
    QCOMPARE(f->commands, (QStringList{"RDP2", "STR5"}));
    QCOMPARE(StateLines::startingWith(QStringLiteral("Controller connection lost")),
             QStringList{QStringLiteral("Controller connection lost [127.0.0.1] [%1] "
                                        "(no answer within 1 s)")
                             .arg(f->sim.serverPort())});
    // Only controller lines go to the log, and the controller said nothing.
    QCOMPARE(log(), logBefore);

    f->sim.setSilent(false);
    QTRY_COMPARE_WITH_TIMEOUT(speedTableReads(), 12 * axisCount, kReconnectWaitMs);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta GetValue")),
             QStringList{"Quorvant.Theta>term1 @GetValue 350"});
}

void tst_Resilience::controllerKilledMidMove_data()
{
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("stoppedMeanwhile");

    const QStringList move{"term1>Quorvant.Theta SetValue 100000"};
    const QStringList run{"term1>Quorvant Standby", "term1>Quorvant.Theta SetValue 100000",
                          "term1>Quorvant SyncRun"};
    QTest::newRow("move, still moving when back") << move << "Quorvant>term1 @SetValue Er: controller not connected" << false;
    QTest::newRow("move, stopped meanwhile") << move << "Quorvant>term1 @SetValue Er: controller not connected" << true;
    QTest::newRow("synchronised run, still moving when back")
        << run << "Quorvant>term1 @SyncRun Er: controller not connected" << false;
    QTest::newRow("synchronised run, stopped meanwhile")
        << run << "Quorvant>term1 @SyncRun Er: controller not connected" << true;
}

// The controller goes away while an axis moves: the requester gets its error at once, but what
// moves may go on. Back, the controller is asked: an axis it reports idle is announced idle, one
// still moving is followed to its end; either way, exactly once.
void tst_Resilience::controllerKilledMidMove()
{
    QFETCH(QStringList, requests);
    QFETCH(QString, error);
    QFETCH(bool, stoppedMeanwhile);

    QVERIFY(start(QByteArray()));
    f->sim.setPosition(2, 0);
    f->received.clear();
    for (const QString &line : std::as_const(requests))
        f->client->sendLine(line);
    // Moving and polled.
    QTRY_VERIFY(std::any_of(f->received.cbegin(), f->received.cend(), isPosition));
    QVERIFY(f->sim.isMoving(2));

    const quint16 port = f->sim.serverPort();
    f->sim.close();
    QVERIFY(f->WaitFor(error));
    const qsizetype failedAt = f->received.indexOf(error);
    // Not announced idle: the controller may still move it.
    QVERIFY(!f->received.contains(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0")));
    if (stoppedMeanwhile)
        f->sim.reset();
    f->commands.clear();

    QVERIFY(f->sim.listen(QHostAddress::LocalHost, port));
    QTRY_COMPARE_WITH_TIMEOUT(speedTableReads(), 12 * axisCount, kReconnectWaitMs);
    QVERIFY(f->commands.contains(QStringLiteral("STR2")));
    const QString idle = QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0");
    if (!stoppedMeanwhile) {
        // Followed again: its positions come, and it is announced idle when it is stopped.
        const qsizetype back = f->received.size();
        QTRY_VERIFY(std::any_of(f->received.cbegin() + back, f->received.cend(), isPosition));
        QVERIFY(!f->received.contains(idle));
        f->client->sendLine(QStringLiteral("term1>Quorvant Stop"));
        QVERIFY(f->WaitFor(QStringLiteral("Quorvant>term1 @Stop Ok:")));
    }
    QVERIFY(f->WaitFor(idle));
    QCOMPARE(f->received.mid(failedAt).count(idle), 1);
    QVERIFY(!f->sim.isMoving(2));

    const QStringList value = f->Request(QStringLiteral("term1>Quorvant.Theta GetValue"));
    QCOMPARE(value.size(), 1);
    QVERIFY2(value.at(0).startsWith(QLatin1String("Quorvant.Theta>term1 @GetValue ")),
             qPrintable(value.at(0)));
    bool number = false;
    value.at(0).section(u' ', -1).toLongLong(&number);
    QVERIFY(number);
    // A failed run is over: a new standby is taken.
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant Standby")),
             QStringList{"Quorvant>term1 @Standby Ok:"});
}

void tst_Resilience::requestsWhileControllerDown_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("GetValue") << "term1>Quorvant.Theta GetValue"
                              << QStringList{"Quorvant>term1 @GetValue Er: controller not connected"};
    QTest::newRow("IsBusy") << "term1>Quorvant.Phi IsBusy"
                            << QStringList{"Quorvant>term1 @IsBusy Er: controller not connected"};
    QTest::newRow("SetValue") << "term1>Quorvant.Theta SetValue 10"
                              << QStringList{"Quorvant.Theta>System _ChangedIsBusy 1",
                                             "Quorvant.Theta>term1 @SetValue 10 Ok:",
                                             "Quorvant>term1 @SetValue Er: controller not connected",
                                             "Quorvant.Theta>System _ChangedIsBusy 0"};
    QTest::newRow("SetMiddleSpeed") << "term1>Quorvant.Phi SetMiddleSpeed 900"
                                    << QStringList{"Quorvant>term1 @SetMiddleSpeed Er: controller not connected"};
    QTest::newRow("Stop") << "term1>Quorvant Stop" << QStringList{"Quorvant>term1 @Stop Er: controller not connected"};
    QTest::newRow("answered without the controller")
        << "term1>Quorvant.Phi GetSpeedSelected"
        << QStringList{"Quorvant.Phi>term1 @GetSpeedSelected M"};
}

void tst_Resilience::requestsWhileControllerDown()
{
    QFETCH(QString, line);
    QFETCH(QStringList, expected);

    StateLines state;
    QVERIFY(start(QByteArray()));
    f->ignorePositions = true;
    const QString logBefore = log();
    f->sim.close();
    QTRY_COMPARE(StateLines::startingWith(QStringLiteral("Controller connection lost")).size(), 1);

    // Refused at once: nobody waits for the reconnection a second later.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(f->Request(line, expected.size()), expected);
    QVERIFY2(clock.elapsed() < 500, QByteArray::number(clock.elapsed()));
    QCOMPARE(log(), logBefore);
}

void tst_Resilience::syncRunWhileControllerDown()
{
    StateLines state;
    QVERIFY(start(QByteArray()));
    f->ignorePositions = true;
    f->sim.close();
    QTRY_COMPARE(StateLines::startingWith(QStringLiteral("Controller connection lost")).size(), 1);

    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant Standby")),
             QStringList{"Quorvant>term1 @Standby Ok:"});
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta SetValue 100"));
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant SyncRun"), 4),
             (QStringList{"Quorvant>term1 @SyncRun Ok:", "Quorvant.Theta>System _ChangedIsBusy 1",
                          "Quorvant>term1 @SyncRun Er: controller not connected", "Quorvant.Theta>System _ChangedIsBusy 0"}));
    // The failed run is over: the next standby is accepted, not refused for good.
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant Standby")),
             QStringList{"Quorvant>term1 @Standby Ok:"});
}

void tst_Resilience::unreachableController()
{
    NeverConnects nowhere;
    if (!nowhere.isValid())
        QSKIP(qPrintable(QStringLiteral("No address whose connections stay pending: %1")
                             .arg(nowhere.whyNot())));
    StateLines state;
    // The later ARIES_PORT line wins over the simulator's.
    f = new RequestFixture("ARIES_TIMEOUT 1\nARIES_PORT " + QByteArray::number(nowhere.port())
                           + '\n' + kAxes);
    QVERIFY(f->ok);
    QTRY_VERIFY(f->server.nodes().contains(QStringLiteral("Quorvant")) && f->client->isAdmitted());

    // The configured time-out ends the attempt, long before the system would give up.
    QTRY_COMPARE_WITH_TIMEOUT(
        StateLines::startingWith(QStringLiteral("Cannot connect to the controller")).value(0),
        QStringLiteral("Cannot connect to the controller [%1] [%2] (no connection within 1 s)")
            .arg(nowhere.host())
            .arg(nowhere.port()),
        5000);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta GetValue")),
             QStringList{"Quorvant>term1 @GetValue Er: controller not connected"});
    QCOMPARE(f->commands, QStringList{});
}

void tst_Resilience::speedWriteWaitsForTablesReadAgain()
{
    // Time enough for the reads that the test holds back.
    QVERIFY(start("ARIES_TIMEOUT 30\n", RequestFixture::ThroughRelay));
    f->ignorePositions = true;
    const quint16 port = f->sim.serverPort();
    f->sim.close();
    QVERIFY(f->sim.listen(QHostAddress::LocalHost, port));
    // The controller may come back with other tables: until they are read again, a speed
    // write would pass on values from before.
    f->relay.hold(true);
    QTRY_COMPARE_WITH_TIMEOUT(f->relay.connections, 2, kReconnectWaitMs);
    QTRY_VERIFY(speedTableReads() > 0);

    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetLowSpeed 600")),
             QStringList{"Quorvant.Theta>term1 @SetLowSpeed Er: speed table not read"});
    QCOMPARE(f->commands.filter(QStringLiteral("WTB")), QStringList());

    f->relay.hold(false);
    // Answered after every read queued before it.
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta GetValue")).size(), 1);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetLowSpeed 600")),
             QStringList{"Quorvant.Theta>term1 @SetLowSpeed Ok:"});
    QCOMPARE(f->commands.filter(QStringLiteral("WTB")).size(), 1);
    QCOMPARE(f->sim.speedSlot(2, 0).at(1), 600);
}

QTEST_MAIN(tst_Resilience)
#include "tst_resilience.moc"
