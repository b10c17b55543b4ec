#include "aries/axistracker.h"

#include <QtTest>

namespace {

int KindOf(const QString &name)
{
    static const QMap<QString, int> kinds{{"SetValue", SMsg::SetValue},
                                          {"SyncRun", SMsg::SyncRun},
                                          {"Stop", SMsg::Stop},
                                          {"Typed", SMsg::NoCommand},
                                          {"GetValue", SMsg::GetValue}};
    return kinds.value(name, -1);
}

QString Busy(const AxisTracker &tracker)
{
    QStringList axes;
    for (int axis = 0; axis < Axes::Count; ++axis)
        if (tracker.busy[axis])
            axes << QString::number(axis);
    return axes.join(u' ');
}

} // namespace

// The moves the link follows, on plain data: commands queued and answers in, the ends of
// moves out.
class tst_AxisTracker : public QObject
{
    Q_OBJECT

private slots:
    void moves_data();
    void moves();
    void lossKeepsWrittenMovesInDoubt();
    void endWithoutAnswer();
    void statusWithoutPositions();
    void statusThatSaysNothing_data();
    void statusThatSaysNothing();
    void foundMoving();
    void runWithoutAnswer();
    void polls();
};

void tst_AxisTracker::moves_data()
{
    // Steps: "+Kind COMMAND" queues a command for a request of that kind, "=COMMAND" is the
    // controller's answer to the newest such command, "!COMMAND" its error answer. Each answer
    // adds what it ends to the log: the axis, "!" for a failed move, "*" when a run takes the
    // axis over; answers are separated by "|".
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("ends");
    QTest::addColumn<QString>("busyAfter");

    QTest::newRow("a move ends with its answer")
        << QStringList{"+SetValue APS2", "=APS2"} << "2" << "";
    QTest::newRow("a refused move ends failed")
        << QStringList{"+SetValue RPS32", "!RPS32"} << "32!" << "";
    QTest::newRow("a second move for a busy axis takes and ends nothing")
        << QStringList{"+SetValue APS2", "+SetValue APS2", "!APS2", "=APS2"} << "|2" << "";
    QTest::newRow("a move typed by hand is tracked")
        << QStringList{"+Typed APS2", "=APS2"} << "2" << "";
    QTest::newRow("a move whose text holds its arguments is not")
        << QStringList{"+Typed APS2/4/100/0"} << "" << "";
    QTest::newRow("a query takes nothing") << QStringList{"+GetValue RDP2", "=RDP2"} << "" << "";
    QTest::newRow("a stop ends its axis")
        << QStringList{"+SetValue APS2", "+SetValue APS3", "+Stop STP3", "=STP3"} << "3" << "2";
    QTest::newRow("a refused stop ends nothing")
        << QStringList{"+SetValue APS2", "+Stop STP2", "!STP2"} << "" << "2";
    QTest::newRow("a stop of axis 0 ends every axis")
        << QStringList{"+SetValue APS1", "+SetValue APS7", "+SetValue APS32", "+Stop STP0", "=STP0"}
        << "1 7 32" << "";
    QTest::newRow("a stop ends only the moves queued before it")
        << QStringList{"+SetValue APS2", "+Stop STP0", "+SetValue APS3", "=STP0"} << "2" << "3";
    QTest::newRow("a run ends its members in their order")
        << QStringList{"+SyncRun MPI1/5", "+SyncRun MPI2/2", "+SyncRun MPS1", "=MPI1/5",
                       "=MPI2/2", "=MPS1"}
        << "||5 2" << "";
    QTest::newRow("a member stopped during the run ends at the stop, not again")
        << QStringList{"+SyncRun MPI1/2", "+SyncRun MPI2/5", "+SyncRun MPS1", "+Stop STP5",
                       "=STP5", "=MPS1"}
        << "5|2" << "";
    QTest::newRow("a stopped member's new move outlives the run")
        << QStringList{"+SyncRun MPI1/2", "+SyncRun MPI2/5", "+SyncRun MPS1", "+Stop STP5",
                       "=STP5", "+SetValue APS5", "=MPS1"}
        << "5|2" << "5";
    QTest::newRow("an axis named twice in a run is held once")
        << QStringList{"+SyncRun MPI1/2", "+SyncRun MPI2/2", "+SyncRun MPS1", "!MPS1"}
        << "2!" << "";
    QTest::newRow("a run takes over a member whose move ends")
        << QStringList{"+SetValue APS5", "+SyncRun MPI1/5", "+SyncRun MPI2/2", "+SyncRun MPS1",
                       "=APS5", "=MPS1"}
        << "5*|5 2" << "";
    QTest::newRow("a run refused before the member's move ends takes nothing over")
        << QStringList{"+SetValue APS5", "+SyncRun MPI1/5", "+SyncRun MPS1", "!MPS1", "=APS5"}
        << "|5" << "";
    QTest::newRow("a stop queued after the run stops the member with it")
        << QStringList{"+SetValue APS5", "+SyncRun MPI1/5", "+SyncRun MPS1", "+Stop STP5",
                       "=APS5", "=STP5", "=MPS1"}
        << "5*|5|" << "";
    QTest::newRow("a run typed by hand is not tracked")
        << QStringList{"+Typed MPI1/2", "+Typed MPS1"} << "" << "";
    QTest::newRow("a fifth member is not held")
        << QStringList{"+SyncRun MPI1/1", "+SyncRun MPI2/2", "+SyncRun MPI3/3", "+SyncRun MPI4/4",
                       "+SyncRun MPI5/5"}
        << "" << "1 2 3 4";
    QTest::newRow("axes past the table take nothing")
        << QStringList{"+SetValue APS33", "+SetValue RPS-1", "+SyncRun MPI1/40"} << "" << "";
}

void tst_AxisTracker::moves()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, ends);
    QFETCH(QString, busyAfter);

    AxisTracker tracker;
    QList<QueuedCommand> queued;
    QStringList log;
    quint64 serial = 0;
    for (const QString &step : steps) {
        if (step.startsWith(u'+')) {
            QueuedCommand entry;
            entry.smsg.kind = KindOf(step.mid(1).section(u' ', 0, 0));
            QVERIFY2(entry.smsg.kind >= 0, qPrintable(step));
            entry.smsg.sender = step;
            entry.command = step.section(u' ', 1);
            entry.serial = ++serial;
            tracker.Queued(entry);
            queued << entry;
            continue;
        }
        const QString command = step.mid(1);
        qsizetype at = queued.size() - 1;
        while (at >= 0 && queued.at(at).command != command)
            --at;
        QVERIFY2(at >= 0, qPrintable(step));
        QStringList ended;
        for (const AxisTracker::End &end : tracker.Answered(queued.takeAt(at), step.startsWith(u'!'))) {
            ended << QString::number(end.axis) + (end.failed ? "!" : "") + (end.joinedRun ? "*" : "");
            QVERIFY(!end.owner.sender.isEmpty());
            if (end.joinedRun)
                QCOMPARE(end.runOwner.kind, int(SMsg::SyncRun));
        }
        log << ended.join(u' ');
    }
    QCOMPARE(log.join(u'|'), ends);
    QCOMPARE(Busy(tracker), busyAfter);
}

// A small script of a move's life: commands queued, written, answered, and what the
// controller says of the axes.
class Script
{
public:
    QueuedCommand Queue(int kind, const QString &command)
    {
        QueuedCommand entry;
        entry.smsg.kind = kind;
        entry.smsg.sender = command;
        entry.command = command;
        entry.serial = ++serial;
        tracker.Queued(entry);
        return entry;
    }
    QueuedCommand Write(QueuedCommand entry, qint64 now)
    {
        entry.writeOrder = ++writes;
        tracker.Written(entry, now);
        return entry;
    }
    QueuedCommand Send(int kind, const QString &command, qint64 now)
    {
        return Write(Queue(kind, command), now);
    }
    // A status read written now and answered at once.
    QList<AxisTracker::End> Status(int axis, bool moving, qint64 now, bool *found = nullptr)
    {
        bool foundHere = false;
        SMsg owner;
        owner.receiver = QStringLiteral("Quorvant.A%1").arg(axis);
        const QList<AxisTracker::End> ends =
            tracker.Status(axis, moving, ++writes, now, owner, &foundHere);
        if (found)
            *found = foundHere;
        return ends;
    }
    static QString Axes(const QList<AxisTracker::End> &ends)
    {
        QStringList axes;
        for (const AxisTracker::End &end : ends)
            axes << QString::number(end.axis) + (end.answerMissing ? "?" : "")
                    + (end.failed ? "!" : "");
        return axes.join(u' ');
    }

    AxisTracker tracker;
    quint64 serial = 0;
    quint64 writes = 0;
};

void tst_AxisTracker::lossKeepsWrittenMovesInDoubt()
{
    Script s;
    s.Send(SMsg::SetValue, QStringLiteral("APS5"), 0);
    s.Queue(SMsg::SetValue, QStringLiteral("APS6"));
    s.Send(SMsg::SyncRun, QStringLiteral("MPI1/7"), 0);
    const QueuedCommand run = s.Send(SMsg::SyncRun, QStringLiteral("MPS1"), 0);

    // The move the controller never got fails; the others may go on.
    const QList<AxisTracker::End> ends = s.tracker.LoseAll(10);
    QCOMPARE(Script::Axes(ends), QStringLiteral("6!"));
    QCOMPARE(Busy(s.tracker), QStringLiteral("5 7"));
    // The run is gone with the connection: its late answer ends nothing.
    QVERIFY(s.tracker.Answered(run, false).isEmpty());
    // Back, the controller reports each axis: an idle one ends at once, a moving one when it
    // stops.
    QCOMPARE(Script::Axes(s.Status(5, false, 100)), QStringLiteral("5"));
    QCOMPARE(Script::Axes(s.Status(7, true, 100)), QString());
    QCOMPARE(Script::Axes(s.Status(7, false, 600)), QStringLiteral("7"));
    QVERIFY(!s.tracker.AnyBusy());
}

// The move's end answer never comes: once the position stops changing the axis is asked for its
// status, and once the controller reports it idle the move ends after a grace, as answered.
void tst_AxisTracker::endWithoutAnswer()
{
    Script s;
    const QueuedCommand move = s.Send(SMsg::SetValue, QStringLiteral("APS2"), 0);
    QVERIFY(s.tracker.StatusDue(50).isEmpty());
    // Read seldom, but moving: not asked.
    s.tracker.Position(2, QStringLiteral("10"), 100);
    s.tracker.Position(2, QStringLiteral("20"), 900);
    QVERIFY(s.tracker.StatusDue(950).isEmpty());
    // The same place twice in a row: asked, once per interval.
    s.tracker.Position(2, QStringLiteral("20"), 1000);
    QCOMPARE(s.tracker.StatusDue(1000), QList<int>{2});
    QVERIFY(s.tracker.StatusDue(1100).isEmpty());
    QCOMPARE(s.tracker.StatusDue(1000 + AxisTracker::StatusInterval.count()), QList<int>{2});

    QVERIFY(s.Status(2, true, 1600).isEmpty());
    QVERIFY(s.Status(2, false, 1700).isEmpty());
    QVERIFY(s.tracker.DueEnds(1700 + AxisTracker::EndGrace.count() - 1).isEmpty());
    const QList<AxisTracker::End> ends = s.tracker.DueEnds(1700 + AxisTracker::EndGrace.count());
    QCOMPARE(Script::Axes(ends), QStringLiteral("2?"));
    QCOMPARE(ends.at(0).holder, move.serial);
    QCOMPARE(ends.at(0).owner.sender, QStringLiteral("APS2"));
    QVERIFY(!s.tracker.AnyBusy());
    // Its answer, should it come after all, ends nothing more.
    QVERIFY(s.tracker.Answered(move, false).isEmpty());
}

// Position reads that go unanswered tell nothing: after a while the status is asked instead.
void tst_AxisTracker::statusWithoutPositions()
{
    Script s;
    s.Send(SMsg::SetValue, QStringLiteral("APS2"), 0);
    QVERIFY(s.tracker.StatusDue(AxisTracker::NoPositionFor.count() - 1).isEmpty());
    QCOMPARE(s.tracker.StatusDue(AxisTracker::NoPositionFor.count()), QList<int>{2});
}

void tst_AxisTracker::statusThatSaysNothing_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("asked before the move was written") << "before";
    QTest::newRow("the end answer comes within the grace") << "answered";
    QTest::newRow("moving again after idle") << "moving";
}

void tst_AxisTracker::statusThatSaysNothing()
{
    QFETCH(QString, when);
    Script s;
    const QueuedCommand move = s.Queue(SMsg::SetValue, QStringLiteral("APS2"));
    if (when == QLatin1String("before")) {
        QVERIFY(s.Status(2, false, 0).isEmpty());
        s.Write(move, 10);
    } else {
        s.Write(move, 0);
        QVERIFY(s.Status(2, false, 100).isEmpty());
        if (when == QLatin1String("answered"))
            QCOMPARE(Script::Axes(s.tracker.Answered(move, false)), QStringLiteral("2"));
        else
            QVERIFY(s.Status(2, true, 200).isEmpty());
    }
    QVERIFY(s.tracker.DueEnds(10000).isEmpty());
}

// An axis found moving at start is followed like a move of the program's own: busy, stopped by a
// stop, ended when the controller reports it idle.
void tst_AxisTracker::foundMoving()
{
    Script s;
    bool found = false;
    // Only the status read at start adopts a move.
    QVERIFY(s.Status(3, true, 0, &found).isEmpty());
    QVERIFY(!found);
    s.tracker.ExpectStatus(3);
    s.tracker.ExpectStatus(4);
    QVERIFY(s.Status(3, false, 0, &found).isEmpty());
    QVERIFY(!found);
    QVERIFY(s.Status(4, true, 0, &found).isEmpty());
    QVERIFY(found);
    QCOMPARE(Busy(s.tracker), QStringLiteral("4"));
    // A move for it is refused by the busy mark; it takes nothing.
    s.Queue(SMsg::SetValue, QStringLiteral("APS4"));
    QCOMPARE(s.tracker.HolderOf(4), quint64(0));
    QCOMPARE(Script::Axes(s.Status(4, false, 500)), QStringLiteral("4"));

    s.tracker.ExpectStatus(4);
    QVERIFY(s.Status(4, true, 600, &found).isEmpty());
    QVERIFY(found);
    const QueuedCommand stop = s.Send(SMsg::Stop, QStringLiteral("STP4"), 700);
    QCOMPARE(Script::Axes(s.tracker.Answered(stop, false)), QStringLiteral("4"));
}

// A run is answered when its last member stops: without that answer, its members end together
// once all of them are idle.
void tst_AxisTracker::runWithoutAnswer()
{
    Script s;
    s.Send(SMsg::SyncRun, QStringLiteral("MPI1/2"), 0);
    s.Send(SMsg::SyncRun, QStringLiteral("MPI2/5"), 0);
    const QueuedCommand run = s.Send(SMsg::SyncRun, QStringLiteral("MPS1"), 0);
    QVERIFY(s.Status(2, false, 100).isEmpty());
    QVERIFY(s.tracker.DueEnds(1000).isEmpty());
    QVERIFY(s.Status(5, false, 1000).isEmpty());
    const QList<AxisTracker::End> ends = s.tracker.DueEnds(1000 + AxisTracker::EndGrace.count());
    QCOMPARE(Script::Axes(ends), QStringLiteral("2? 5?"));
    QCOMPARE(ends.at(1).holder, run.serial);
    QVERIFY(!s.tracker.Holds(run.serial));
}

void tst_AxisTracker::polls()
{
    AxisTracker tracker;
    const QMap<int, QString> names{{2, QStringLiteral("Theta")}};
    const QueuedCommand &theta = tracker.Poll(2, QStringLiteral("Quorvant"), names);
    QCOMPARE(theta.command, QStringLiteral("RDP2"));
    QCOMPARE(theta.smsg.kind, int(SMsg::PositionPoll));
    QCOMPARE(theta.smsg.receiver, QStringLiteral("Quorvant.Theta"));
    // An axis without a name is polled, with no address to announce from.
    QCOMPARE(tracker.Poll(3, QStringLiteral("Quorvant"), names).smsg.receiver, QString());
    // Another node name makes them anew.
    QCOMPARE(tracker.Poll(2, QStringLiteral("Bench1"), names).smsg.receiver,
             QStringLiteral("Bench1.Theta"));
}

QTEST_GUILESS_MAIN(tst_AxisTracker)
#include "tst_axistracker.moc"
