#include "requestfixture.h"

#include <QtTest>
#include <QLineEdit>
#include <QRandomGenerator>

#include <chrono>

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kCommandTime = 3ms;
const QByteArray kAxes("AX_NAME_2 Theta\nAX_NAME_5 Phi\n");

// The busy events of every channel as a client sees them, checked against the rule that every
// "_ChangedIsBusy 1" is followed by exactly one "_ChangedIsBusy 0" (or the move's error) before
// the next, with at most the one last position in between. Returns what breaks it.
QStringList BusyBreaches(const QStringList &lines)
{
    struct State
    {
        bool moving = false;
        int positionsSinceEnd = 0;
    };
    QHash<QString, State> channels;
    QStringList breaches;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        const qsizetype events = line.indexOf(QLatin1String(">System _Changed"));
        if (events < 0)
            continue;
        State &state = channels[line.left(events)];
        const QStringView event = QStringView(line).sliced(events + 8);
        if (event == QLatin1String("_ChangedIsBusy 1")) {
            if (state.moving)
                breaches << QStringLiteral("%1: busy 1 after busy 1").arg(line);
            state.moving = true;
        } else if (event == QLatin1String("_ChangedIsBusy 0")) {
            if (!state.moving)
                breaches << QStringLiteral("%1: busy 0 without busy 1").arg(line);
            state.moving = false;
            state.positionsSinceEnd = 0;
        } else if (!state.moving && ++state.positionsSinceEnd > 1) {
            breaches << QStringLiteral("%1: position while idle").arg(line);
        }
    }
    return breaches;
}

} // namespace

// Busy and position events whatever the timing, with a controller that takes a few
// milliseconds over each command: every query answered with its position, refused stops that
// change nothing, and the members of a run announced once each.
class tst_BusyEvents : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void queriesOfMovingAxesAnswered();
    void refusedStopChangesNothing_data();
    void refusedStopChangesNothing();
    void runMemberStopped();
    void runMemberWhoseMoveEndsLate();

private:
    bool Start(const QByteArray &axisLines, RequestFixture::Link link, int axisCount);

    std::unique_ptr<RequestFixture> f;
    // Every line term1 received, kept apart from what the fixture clears for each request.
    QStringList everything;
};

void tst_BusyEvents::cleanup()
{
    // Whatever the test looked at, the events it saw keep the rule.
    QCOMPARE(BusyBreaches(everything), QStringList());
    everything.clear();
    f.reset();
}

bool tst_BusyEvents::Start(const QByteArray &axisLines, RequestFixture::Link link, int axisCount)
{
    f = std::make_unique<RequestFixture>(axisLines, link);
    if (!f->ok)
        return false;
    f->sim.setLatency(kCommandTime);
    connect(f->client, &StarsLineClient::lineReceived, this,
            [this](const QString &line) { everything << line; });
    if (!f->WaitReady(axisCount))
        return false;
    f->commands.clear();
    f->received.clear();
    return true;
}

// With a dozen axes moving and polled, reads of those axes from a client are answered with a
// position every time; a poll never takes a client's answer for good.
void tst_BusyEvents::queriesOfMovingAxesAnswered()
{
    QByteArray axes;
    for (int axis = 1; axis <= 12; ++axis)
        axes += "AX_NAME_" + QByteArray::number(axis) + " M" + QByteArray::number(axis) + '\n';
    QVERIFY(Start(axes + "ARIES_TIMEOUT 2\n", RequestFixture::Direct, 12));
    for (int axis = 1; axis <= 12; ++axis)
        f->client->sendLine(QStringLiteral("term1>Quorvant.M%1 SetValueREL 100000").arg(axis));
    QTRY_COMPARE(f->received.filter(QStringLiteral("Ok:")).size(), 12);

    f->ignorePositions = true;
    f->received.clear();
    constexpr int kQueries = 60;
    QRandomGenerator random(20261216);
    for (int i = 0; i < kQueries; ++i) {
        f->client->sendLine(QStringLiteral("term1>Quorvant.M%1 GetValue").arg(random.bounded(1, 13)));
        QTest::qWait(random.bounded(5, 20));
    }
    QTRY_COMPARE_WITH_TIMEOUT(f->received.size(), kQueries, 10000);
    for (const QString &answer : std::as_const(f->received))
        QVERIFY2(QRegularExpression(QStringLiteral("^Quorvant\\.M\\d+>term1 @GetValue \\d+$"))
                     .match(answer)
                     .hasMatch(),
                 qPrintable(answer));
    for (int axis = 1; axis <= 12; ++axis)
        QVERIFY(f->sim.isMoving(axis));
    f->client->sendLine(QStringLiteral("term1>Quorvant Stop"));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant>term1 @Stop Ok:")));
}

void tst_BusyEvents::refusedStopChangesNothing_data()
{
    QTest::addColumn<QString>("stop"); // a request line, or text typed on the command line
    QTest::addColumn<bool>("typed");
    QTest::addColumn<QString>("refusal"); // what term1 gets, if anything

    QTest::newRow("stop of the channel") << "term1>Quorvant.Theta Stop" << false
                                         << "Quorvant>term1 @Stop Er:";
    QTest::newRow("emergency stop of the node") << "term1>Quorvant StopEmergency" << false
                                                << "Quorvant>term1 @StopEmergency Er:";
    QTest::newRow("stop of every axis typed") << "STP0" << true << "";
}

void tst_BusyEvents::refusedStopChangesNothing()
{
    QFETCH(QString, stop);
    QFETCH(bool, typed);
    QFETCH(QString, refusal);

    QVERIFY(Start(kAxes, RequestFixture::Direct, 2));
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta SetValue 100000\n"
                                       "term1>Quorvant.Phi SetValue -100000"));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Phi>term1 @SetValue -100000 Ok:")));
    f->sim.setRejected(QStringLiteral("STP"), true);

    if (typed) {
        auto *input = f->window->findChild<QLineEdit *>(QStringLiteral("CMDInput"));
        input->setText(stop);
        QTest::keyClick(input, Qt::Key_Return);
        QTRY_VERIFY(f->answers.contains(QStringLiteral("E\tSTP0")));
    } else {
        f->client->sendLine(stop);
        QVERIFY(f->WaitFor(refusal));
    }
    // Both axes still move, are still tracked and polled.
    const qsizetype refusedAt = f->received.size();
    for (const char *channel : {"Theta", "Phi"})
        QTRY_VERIFY(f->received.mid(refusedAt)
                        .filter(QStringLiteral("Quorvant.%1>System _ChangedValue ").arg(QLatin1String(channel)))
                        .size()
                    >= 2);
    f->ignorePositions = true;
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta IsBusy")),
             QStringList{"Quorvant.Theta>term1 @IsBusy 1"});
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Phi SetValue 0")),
             QStringList{"Quorvant.Phi>term1 @SetValue 0 Er: Busy"});

    // A stop that the controller takes ends both, each announced once.
    f->sim.setRejected(QStringLiteral("STP"), false);
    f->received.clear();
    f->client->sendLine(QStringLiteral("term1>Quorvant Stop"));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant>term1 @Stop Ok:")));
    QCOMPARE(f->received,
             (QStringList{"Quorvant.Theta>System _ChangedIsBusy 0",
                          "Quorvant.Phi>System _ChangedIsBusy 0", "Quorvant>term1 @Stop Ok:"}));
}

// A member stopped during a run is idle from the stop on, and free for a new move; the run's
// end announces only the members still in it.
void tst_BusyEvents::runMemberStopped()
{
    QVERIFY(Start(kAxes, RequestFixture::Direct, 2));
    f->Request(QStringLiteral("term1>Quorvant.Theta SpeedHigh"));
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant Standby")),
             QStringList{"Quorvant>term1 @Standby Ok:"});
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta SetValue 4000\n"
                                       "term1>Quorvant.Phi SetValue 30000"));
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant SyncRun"), 3),
             (QStringList{"Quorvant>term1 @SyncRun Ok:", "Quorvant.Theta>System _ChangedIsBusy 1",
                          "Quorvant.Phi>System _ChangedIsBusy 1"}));
    QTRY_VERIFY(f->sim.isMoving(5));

    f->received.clear();
    f->ignorePositions = true;
    f->client->sendLine(QStringLiteral("term1>Quorvant.Phi Stop"));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Phi>term1 @Stop Ok:")));
    QCOMPARE(f->received, (QStringList{"Quorvant.Phi>System _ChangedIsBusy 0",
                                       "Quorvant.Phi>term1 @Stop Ok:"}));
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Phi SetValue -30000"), 2),
             (QStringList{"Quorvant.Phi>System _ChangedIsBusy 1",
                          "Quorvant.Phi>term1 @SetValue -30000 Ok:"}));
    QVERIFY(f->sim.isMoving(2));

    // Theta reaches its target: the run ends for Theta alone, Phi moves on in its new move.
    f->ignorePositions = false;
    f->received.clear();
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0")));
    QVERIFY(!f->received.contains(QStringLiteral("Quorvant.Phi>System _ChangedIsBusy 0")));
    QVERIFY(f->sim.isMoving(5));
    const qsizetype endAt = f->received.size();
    QTRY_VERIFY(f->received.mid(endAt).filter(QStringLiteral("Quorvant.Phi>System _ChangedValue ")).size()
                >= 2);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant Standby")),
             QStringList{"Quorvant>term1 @Standby Ok:"});
    f->client->sendLine(QStringLiteral("term1>Quorvant.Phi Stop"));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Phi>System _ChangedIsBusy 0")));
}

// Phi's own move ends at the controller just before the run that names it starts, but the
// program hears of that end only after the run came: Phi is announced idle, then joins the
// run and is tracked in it like the others.
void tst_BusyEvents::runMemberWhoseMoveEndsLate()
{
    QVERIFY(Start(kAxes + "ARIES_TIMEOUT 30\n", RequestFixture::ThroughRelay, 2));
    f->sim.setPosition(5, 0);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Phi SetValue 300"), 2),
             (QStringList{"Quorvant.Phi>System _ChangedIsBusy 1",
                          "Quorvant.Phi>term1 @SetValue 300 Ok:"}));
    // The end of the move waits in the relay.
    f->relay.hold(true);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant Standby")),
             QStringList{"Quorvant>term1 @Standby Ok:"});
    f->client->sendLine(QStringLiteral("term1>Quorvant.Phi SetValue 3000"));
    QTRY_VERIFY(!f->sim.isMoving(5));
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant SyncRun")),
             QStringList{"Quorvant>term1 @SyncRun Ok:"});
    QTest::qWait(100);
    QCOMPARE(f->received, QStringList{"Quorvant>term1 @SyncRun Ok:"});

    f->relay.hold(false);
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Phi>System _ChangedIsBusy 1")));
    const qsizetype idle = f->received.indexOf(QStringLiteral("Quorvant.Phi>System _ChangedIsBusy 0"));
    QVERIFY(idle >= 0);
    QVERIFY(idle < f->received.indexOf(QStringLiteral("Quorvant.Phi>System _ChangedIsBusy 1")));
    // Moving in the run: polled, busy.
    QTRY_VERIFY(f->sim.isMoving(5));
    const qsizetype joinedAt = f->received.size();
    QTRY_VERIFY(f->received.mid(joinedAt).filter(QStringLiteral("Quorvant.Phi>System _ChangedValue ")).size()
                >= 2);
    f->ignorePositions = true;
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Phi SetValue 0")),
             QStringList{"Quorvant.Phi>term1 @SetValue 0 Er: Busy"});
    f->ignorePositions = false;
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Phi>System _ChangedIsBusy 0"), 5000));
    QTRY_COMPARE(f->received.count(QStringLiteral("Quorvant.Phi>System _ChangedIsBusy 0")), 1);
    f->ignorePositions = true;
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Phi GetValue")).last(),
             QStringLiteral("Quorvant.Phi>term1 @GetValue 3000"));
}

QTEST_MAIN(tst_BusyEvents)
#include "tst_busyevents.moc"
