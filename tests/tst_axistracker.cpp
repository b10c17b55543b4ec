/*
 * Feeds an AxisTracker with queued commands and their answers, without a socket, a controller or
 * timers, and checks which moves it reports as ended and which axes stay busy. Most cases are
 * short scripts in a table: one loop turns each step into a Queued() or Answered() call and writes
 * the returned ends into a string to compare. The tracker keeps its state from step to step, so
 * the order of steps and the rising serial numbers decide the outcome. Two further tests cover the
 * loss of the connection and the position polls.
 */
#include "axistracker.h"

#include <QtTest>

namespace {

// Typed stands for a command that no request asked for. An unknown word gives -1, which moves()
// refuses, so a misspelt step fails instead of passing as some other kind.
int KindOf(const QString &name)
{
    static const QMap<QString, int> kinds{{"SetValue", SMsg::SetValue},
                                          {"SyncRun", SMsg::SyncRun},
                                          {"Stop", SMsg::Stop},
                                          {"Typed", SMsg::NoCommand},
                                          {"GetValue", SMsg::GetValue}};
    return kinds.value(name, -1);
}

// Lists the held axes in rising order, such as "2 3", or gives an empty string when none is held.
QString Busy(const AxisTracker &tracker)
{
    QStringList axes;
    for (int axis = 0; axis < Config::AxisCount; ++axis)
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
    void lossEndsEverything();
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
    // The error answer goes to the newer APS2, which held nothing, and logs an empty entry. The
    // older one still owns the axis and ends it, hence "|2".
    QTest::newRow("a second move for a busy axis takes and ends nothing")
        << QStringList{"+SetValue APS2", "+SetValue APS2", "!APS2", "=APS2"} << "|2" << "";
    QTest::newRow("a move typed by hand is tracked")
        << QStringList{"+Typed APS2", "=APS2"} << "2" << "";
    // The axis is taken only from a command that is word and number alone; here the arguments
    // follow in the same text.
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
    // The serials are 1, 2 and 3. The stop has 2, so it ends axis 2 but not axis 3, although both
    // are busy when its answer comes.
    QTest::newRow("a stop ends only the moves queued before it")
        << QStringList{"+SetValue APS2", "+Stop STP0", "+SetValue APS3", "=STP0"} << "2" << "3";
    // The two registrations end nothing, which gives the two leading bars. The run then lists 5
    // before 2, by member and not by axis number.
    QTest::newRow("a run ends its members in their order")
        << QStringList{"+SyncRun MPI1/5", "+SyncRun MPI2/2", "+SyncRun MPS1", "=MPI1/5",
                       "=MPI2/2", "=MPS1"}
        << "||5 2" << "";
    QTest::newRow("a member stopped during the run ends at the stop, not again")
        << QStringList{"+SyncRun MPI1/2", "+SyncRun MPI2/5", "+SyncRun MPS1", "+Stop STP5",
                       "=STP5", "=MPS1"}
        << "5|2" << "";
    // When the run ends, axis 5 belongs to the newer APS5, so the run must neither report it nor
    // free it.
    QTest::newRow("a stopped member's new move outlives the run")
        << QStringList{"+SyncRun MPI1/2", "+SyncRun MPI2/5", "+SyncRun MPS1", "+Stop STP5",
                       "=STP5", "+SetValue APS5", "=MPS1"}
        << "5|2" << "5";
    QTest::newRow("an axis named twice in a run is held once")
        << QStringList{"+SyncRun MPI1/2", "+SyncRun MPI2/2", "+SyncRun MPS1", "!MPS1"}
        << "2!" << "";
    // Axis 5 is still held by its own move when the run is queued. The end of that move is logged
    // as "5*" and the run holds the axis from there, so it ends a second time with the run.
    QTest::newRow("a run takes over a member whose move ends")
        << QStringList{"+SetValue APS5", "+SyncRun MPI1/5", "+SyncRun MPI2/2", "+SyncRun MPS1",
                       "=APS5", "=MPS1"}
        << "5*|5 2" << "";
    // The refused run never held the axis, so it logs nothing and the move later ends without a
    // star.
    QTest::newRow("a run refused before the member's move ends takes nothing over")
        << QStringList{"+SetValue APS5", "+SyncRun MPI1/5", "+SyncRun MPS1", "!MPS1", "=APS5"}
        << "|5" << "";
    // The run takes axis 5 over only after the stop was queued, yet the stop came later than the
    // run and so covers it. Nothing is left for the run's own answer, hence the closing bar.
    QTest::newRow("a stop queued after the run stops the member with it")
        << QStringList{"+SetValue APS5", "+SyncRun MPI1/5", "+SyncRun MPS1", "+Stop STP5",
                       "=APS5", "=STP5", "=MPS1"}
        << "5*|5|" << "";
    QTest::newRow("a run typed by hand is not tracked")
        << QStringList{"+Typed MPI1/2", "+Typed MPS1"} << "" << "";
    // Members count as busy from their registration on, before any start command. No step is an
    // answer, so the log stays empty.
    QTest::newRow("a fifth member is not held")
        << QStringList{"+SyncRun MPI1/1", "+SyncRun MPI2/2", "+SyncRun MPI3/3", "+SyncRun MPI4/4",
                       "+SyncRun MPI5/5"}
        << "" << "1 2 3 4";
    // One axis just past the end, a negative one and a group member: none may reach the busy
    // table.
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
            // The step's own text serves as the sender, so the check below can see that each end
            // still carries the request it belongs to.
            entry.smsg.sender = step;
            entry.command = step.section(u' ', 1);
            // Serials start at 1 and rise in queue order, which is how a stop tells earlier moves
            // from later ones.
            entry.serial = ++serial;
            tracker.Queued(entry);
            queued << entry;
            continue;
        }
        const QString command = step.mid(1);
        // Searches from the newest back. takeAt() then removes the match, so a repeated answer
        // reaches the next older command.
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
        // Added even when nothing ended, so the bars in the expected text count the answers.
        log << ended.join(u' ');
    }
    QCOMPARE(log.join(u'|'), ends);
    QCOMPARE(Busy(tracker), busyAfter);
}

void tst_AxisTracker::lossEndsEverything()
{
    AxisTracker tracker;
    QueuedCommand move;
    move.smsg.kind = SMsg::SetValue;
    move.command = QStringLiteral("APS5");
    move.serial = 1;
    tracker.Queued(move);
    QueuedCommand member;
    member.smsg.kind = SMsg::SyncRun;
    member.command = QStringLiteral("MPI1/5");
    member.serial = 2;
    tracker.Queued(member);
    // The same entry is reused for the start command and keeps its SyncRun kind; it is also the
    // late answer at the end of the test.
    member.command = QStringLiteral("MPS1");
    member.serial = 3;
    tracker.Queued(member);

    const QList<AxisTracker::End> ends = tracker.LoseAll();
    // Axis 5 has a move and a run waiting to take it over, but gives one failed end, with no
    // handover to the run.
    QCOMPARE(ends.size(), 1);
    QCOMPARE(ends.at(0).axis, 5);
    QVERIFY(ends.at(0).failed);
    QVERIFY(!ends.at(0).joinedRun);
    QVERIFY(!tracker.AnyBusy());
    // The run is gone with the connection: its late answer ends nothing.
    QVERIFY(tracker.Answered(member, false).isEmpty());
}

void tst_AxisTracker::polls()
{
    AxisTracker tracker;
    const QMap<int, QString> names{{2, QStringLiteral("Theta")}};
    // The result is checked in full before Poll() is called again, since a call with another node
    // name makes the polls anew.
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
