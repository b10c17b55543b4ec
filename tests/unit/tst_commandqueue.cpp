#include "aries/commandqueue.h"

#include <QtTest>

#include <algorithm>

namespace {

QueuedCommand command(int kind, const QString &text, quint64 serial)
{
    QueuedCommand entry;
    entry.smsg.kind = kind;
    entry.command = text;
    entry.serial = serial;
    return entry;
}

// Writes whatever the queue lets go, then plays a controller that answers the written commands
// that are not moves in the order they were written, one by one, until nothing is left: the
// writes after each answer are joined by blanks, and the answers mark "|" (none after the last
// write).
QString drain(CommandQueue &queue, const QString &first)
{
    QStringList groups{first};
    for (;;) {
        QueuedCommand next;
        while (queue.TakeNext(0, 0, &next))
            groups.last() += (groups.last().isEmpty() ? QString() : QStringLiteral(" ")) + next.command;
        const QList<QueuedCommand> &sent = queue.Written();
        const auto oldest = std::find_if(sent.cbegin(), sent.cend(), [](const QueuedCommand &w) {
            return !CommandQueue::IsMotion(w);
        });
        if (oldest == sent.cend())
            break;
        QueuedCommand answered;
        if (!queue.TakeAnswered(oldest->command, &answered))
            return QStringLiteral("no answer");
        queue.LineHandled(answered.serial);
        groups << QString();
    }
    while (groups.size() > 1 && groups.last().isEmpty())
        groups.removeLast();
    return groups.join(u'|');
}

} // namespace

// The order in which commands reach the controller, its bound, and how answers find their
// commands, on plain data.
class tst_CommandQueue : public QObject
{
    Q_OBJECT

private slots:
    void order_data();
    void order();
    void bound();
    void turnReleasedBy_data();
    void turnReleasedBy();
    void answersMatch_data();
    void answersMatch();
    void pendingReads();
    void missingAnswerCostsOneCommand();
    void lostAnswerHoldsNoPoll();
    void grace_data();
    void grace();
    void readsShared();
};

void tst_CommandQueue::order_data()
{
    QTest::addColumn<QList<int>>("kinds");
    QTest::addColumn<QStringList>("commands"); // queued in this order; the first is written at once
    QTest::addColumn<QString>("written");

    QTest::newRow("reads go one at a time, in order")
        << QList<int>{SMsg::GetValue, SMsg::IsBusy, SMsg::GetValue}
        << QStringList{"RDP1", "STR2", "RDP3"} << "RDP1|STR2|RDP3";
    // A stop goes out at once; the controller answers the read under way first, and the next
    // read waits for the stop's answer.
    QTest::newRow("a stop overtakes every kind of read and the answer owed")
        << QList<int>{SMsg::GetValue, SMsg::GetValue, SMsg::IsBusy, SMsg::InitialRead,
                      SMsg::PositionPoll, SMsg::Stop}
        << QStringList{"RDP1", "RDP2", "STR3", "RTB4", "RDP5", "STP2"}
        << "RDP1 STP2||RTB4|RDP2|RDP5|STR3";
    QTest::newRow("a stop stays behind a move queued before it, which goes with it")
        << QList<int>{SMsg::GetValue, SMsg::SetValue, SMsg::GetValue, SMsg::StopEmergency}
        << QStringList{"RDP1", "APS2", "RDP3", "STP2"} << "RDP1 APS2 STP2||RDP3";
    QTest::newRow("a stop stays behind speed writes, runs and typed text")
        << QList<int>{SMsg::GetValue, SMsg::SetHighSpeed, SMsg::SyncRun, SMsg::NoCommand,
                      SMsg::GetValue, SMsg::Stop}
        << QStringList{"RDP1", "WTB2", "MPI1/2", "XYZ", "RDP3", "STP0"}
        << "RDP1 WTB2 MPI1/2 XYZ STP0|||||RDP3";
    QTest::newRow("a stop takes the changes before it ahead of the reads")
        << QList<int>{SMsg::GetValue, SMsg::GetValue, SMsg::SetValue, SMsg::PositionPoll,
                      SMsg::SetLowSpeed, SMsg::GetValue, SMsg::Stop, SMsg::SetValue}
        << QStringList{"RDP1", "RDP2", "APS3", "RDP4", "WTB5", "RDP6", "STP3", "APS7"}
        << "RDP1 APS3 WTB5 STP3|||RDP4|RDP2|RDP6|APS7";
    QTest::newRow("stops keep their order")
        << QList<int>{SMsg::GetValue, SMsg::GetValue, SMsg::Stop, SMsg::StopEmergency}
        << QStringList{"RDP1", "RDP2", "STP2", "STP0"} << "RDP1 STP2 STP0|||RDP2";
    QTest::newRow("a typed stop goes at once like a requested one")
        << QList<int>{SMsg::GetValue, SMsg::InitialRead, SMsg::NoCommand, SMsg::NoCommand}
        << QStringList{"RDP1", "RTB2", "XYZ", "STP5"} << "RDP1 XYZ STP5|||RTB2";
    QTest::newRow("a written move holds nothing back")
        << QList<int>{SMsg::GetValue, SMsg::SetValue, SMsg::SetValueREL, SMsg::SyncRun,
                      SMsg::GetValue}
        << QStringList{"RDP1", "APS2", "RPS3", "MPS1", "RDP4"} << "RDP1|APS2 RPS3 MPS1 RDP4";
    QTest::newRow("typed move holds nothing back")
        << QList<int>{SMsg::NoCommand, SMsg::Stop} << QStringList{"APS2", "STP0"} << "APS2 STP0";
    // The link's own reads wait for the requests of clients, but the two take turns.
    QTest::newRow("requests and the link's own reads take turns")
        << QList<int>{SMsg::InitialRead, SMsg::InitialRead, SMsg::InitialRead, SMsg::InitialRead,
                      SMsg::GetValue, SMsg::IsBusy, SMsg::GetValue}
        << QStringList{"RTB0", "RTB1", "RTB2", "RTB3", "RDP5", "STR6", "RDP7"}
        << "RTB0|RDP5|RTB1|STR6|RTB2|RDP7|RTB3";
    // A poll that rides on a client's read far back in line takes the background's turn.
    QTest::newRow("a poll riding on a waiting read goes in the background's turn")
        << QList<int>{SMsg::GetValue, SMsg::GetValue, SMsg::GetValue, SMsg::InitialRead,
                      SMsg::PositionPoll, SMsg::InitialRead}
        << QStringList{"RDP1", "RDP2", "RDP3", "RTB4", "RDP3", "RTB5"}
        << "RDP1|RDP3|RDP2|RTB4|RTB5";
    QTest::newRow("a change of a client goes before the link's own reads, in its order")
        << QList<int>{SMsg::PositionPoll, SMsg::StatusPoll, SMsg::PositionPoll, SMsg::SetValue,
                      SMsg::SetLowSpeed}
        << QStringList{"RDP1", "STR2", "RDP3", "APS4", "WTB5"} << "RDP1|APS4 STR2|WTB5|RDP3";
}

void tst_CommandQueue::order()
{
    QFETCH(QList<int>, kinds);
    QFETCH(QStringList, commands);
    QFETCH(QString, written);

    CommandQueue queue;
    QueuedCommand first;
    QVERIFY(queue.Add(command(kinds.at(0), commands.at(0), 1)));
    // The first is written before the others come.
    QVERIFY(queue.TakeNext(0, 0, &first));
    for (qsizetype i = 1; i < commands.size(); ++i)
        QVERIFY(queue.Add(command(kinds.at(i), commands.at(i), quint64(i + 1))));
    QCOMPARE(drain(queue, first.command), written);
}

void tst_CommandQueue::bound()
{
    CommandQueue queue;
    quint64 serial = 0;
    QueuedCommand next;
    QueuedCommand answered;
    const auto answerAndTake = [&] {
        QVERIFY(queue.TakeAnswered(next.command, &answered));
        queue.LineHandled(answered.serial);
        QVERIFY(queue.TakeNext(0, 0, &next));
    };
    QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP0"), ++serial)));
    QVERIFY(queue.TakeNext(0, 0, &next));
    // The one written does not count: what waits does.
    for (int i = 0; i < CommandQueue::MaxWaiting; ++i)
        QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP1"), ++serial)));
    QVERIFY(!queue.HasRoom());
    QVERIFY(!queue.Add(command(SMsg::GetValue, QStringLiteral("RDP2"), ++serial)));
    QVERIFY(!queue.Add(command(SMsg::SetValue, QStringLiteral("APS2"), ++serial)));
    QVERIFY(!queue.Add(command(SMsg::SetLowSpeed, QStringLiteral("WTB2"), ++serial)));
    QCOMPARE(queue.WaitingCount(), CommandQueue::MaxWaiting);

    // Stops are never refused; the link's own reads and typed commands are bounded otherwise.
    QVERIFY(queue.Add(command(SMsg::Stop, QStringLiteral("STP1"), ++serial)));
    QVERIFY(queue.Add(command(SMsg::StopEmergency, QStringLiteral("STP0"), ++serial)));
    for (int kind : {int(SMsg::PositionPoll), int(SMsg::InitialRead), int(SMsg::NoCommand)})
        QVERIFY(queue.Add(command(kind, QStringLiteral("X"), ++serial)));
    QCOMPARE(queue.WaitingCount(), CommandQueue::MaxWaiting + 5);

    // Stops go first; the link's own reads take their turn; as the controller takes the
    // requests' commands, room comes back.
    answerAndTake();
    QCOMPARE(next.command, QStringLiteral("STP1"));
    answerAndTake();
    QCOMPARE(next.command, QStringLiteral("STP0"));
    QVERIFY(!queue.HasRoom());
    answerAndTake();
    QCOMPARE(next.smsg.kind, int(SMsg::PositionPoll));
    QVERIFY(!queue.HasRoom());
    answerAndTake();
    QCOMPARE(next.command, QStringLiteral("RDP1"));
    QVERIFY(queue.HasRoom());
    QVERIFY(!queue.HasRoom(2));
    QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP2"), ++serial)));

    // The one written, the other 99 reads, the typed command, the table read and RDP2.
    QCOMPARE(queue.TakeAll().size(), qsizetype(1 + CommandQueue::MaxWaiting + 2));
    QVERIFY(queue.HasRoom(CommandQueue::MaxWaiting));
    QVERIFY(!queue.AwaitingAnswer());
}

void tst_CommandQueue::turnReleasedBy_data()
{
    QTest::addColumn<QString>("line"); // what the controller sends after RDP1 and APS2
    QTest::addColumn<bool>("released");

    QTest::newRow("the answer waited for") << "RDP1" << true;
    QTest::newRow("a line that answers nothing written") << "XYZ" << true;
    QTest::newRow("the end of a move") << "APS2" << false;
}

void tst_CommandQueue::turnReleasedBy()
{
    QFETCH(QString, line);
    QFETCH(bool, released);

    CommandQueue queue;
    QueuedCommand next;
    QVERIFY(queue.Add(command(SMsg::SetValue, QStringLiteral("APS2"), 1)));
    QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP1"), 2)));
    QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP3"), 3)));
    QVERIFY(queue.TakeNext(0, 0, &next));
    QVERIFY(queue.TakeNext(0, 0, &next));
    QCOMPARE(next.command, QStringLiteral("RDP1"));
    QVERIFY(queue.AwaitingAnswer());
    QVERIFY(!queue.TakeNext(0, 0, &next));

    QueuedCommand answered;
    queue.LineHandled(queue.TakeAnswered(line, &answered) ? answered.serial : 0);
    QCOMPARE(queue.AwaitingAnswer(), !released);
    QCOMPARE(queue.TakeNext(0, 0, &next), released);

    // A command given up on lets the next one go as well.
    if (!released) {
        QCOMPARE(queue.TakeWritten(queue.Written().size() - 1).command, QStringLiteral("RDP1"));
        QVERIFY(queue.TakeNext(0, 0, &next));
        QCOMPARE(next.command, QStringLiteral("RDP3"));
    }
}

void tst_CommandQueue::answersMatch_data()
{
    QTest::addColumn<QList<int>>("kinds");
    QTest::addColumn<QStringList>("commands"); // written in this order, serials from 1
    QTest::addColumn<QStringList>("answers");  // the echoes of the answer lines, in order
    QTest::addColumn<QList<int>>("matched");   // the serial each answer goes to, 0 for none

    QTest::newRow("equal reads in the order written")
        << QList<int>{SMsg::GetValue, SMsg::NoCommand, SMsg::NoCommand}
        << QStringList{"RDP2", "RDP2", "RDP2"} << QStringList{"RDP2", "RDP2", "RDP2"}
        << QList<int>{1, 2, 3};
    QTest::newRow("a refusal before the end of the move it echoes")
        << QList<int>{SMsg::SetValue, SMsg::NoCommand} << QStringList{"APS2", "APS2"}
        << QStringList{"APS2", "APS2"} << QList<int>{2, 1};
    // The answer to a read written later came first, so the first RDP2's answer was lost.
    QTest::newRow("a read whose answer was lost is passed over")
        << QList<int>{SMsg::PositionPoll, SMsg::PositionPoll, SMsg::PositionPoll}
        << QStringList{"RDP2", "RDP3", "RDP2"} << QStringList{"RDP3", "RDP2", "RDP2"}
        << QList<int>{2, 3, 1};
    QTest::newRow("other echoes leave a read waiting")
        << QList<int>{SMsg::GetValue, SMsg::GetValue} << QStringList{"RDP2", "RDP3"}
        << QStringList{"RDP4", "RDP3", "RDP2", "RDP2"} << QList<int>{0, 2, 1, 0};
}

void tst_CommandQueue::answersMatch()
{
    QFETCH(QList<int>, kinds);
    QFETCH(QStringList, commands);
    QFETCH(QStringList, answers);
    QFETCH(QList<int>, matched);

    CommandQueue queue;
    for (qsizetype i = 0; i < commands.size(); ++i) {
        QVERIFY(queue.Add(command(kinds.at(i), commands.at(i), quint64(i + 1))));
        QueuedCommand next;
        // Each one past the grace of the one before, as a lost or slow answer lets it go.
        QVERIFY(queue.TakeNext(qint64(i) * 2000, 0, &next));
    }
    QList<int> got;
    for (const QString &echo : answers) {
        QueuedCommand answered;
        got << (queue.TakeAnswered(echo, &answered) ? int(answered.serial) : 0);
    }
    QCOMPARE(got, matched);
}

void tst_CommandQueue::pendingReads()
{
    CommandQueue queue;
    QueuedCommand next;
    QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP2"), 1)));
    QVERIFY(queue.Add(command(SMsg::PositionPoll, QStringLiteral("RDP3"), 2)));
    // Waiting or written, a read counts until it is answered; a poll only for polls.
    QVERIFY(queue.Pending(QStringLiteral("RDP2")));
    QVERIFY(!queue.PollPending(QStringLiteral("RDP2")));
    QVERIFY(queue.PollPending(QStringLiteral("RDP3")));
    QVERIFY(queue.TakeNext(0, 0, &next));
    QVERIFY(queue.Pending(QStringLiteral("RDP2")));
    QueuedCommand answered;
    QVERIFY(queue.TakeAnswered(QStringLiteral("RDP2"), &answered));
    QVERIFY(!queue.Pending(QStringLiteral("RDP2")));
    QVERIFY(!queue.Pending(QStringLiteral("RDP4")));
}

// While a client's read may still be answered, no poll of its axis is written; once a command
// written after it has been answered, its answer is known lost and polls of the axis go again.
void tst_CommandQueue::lostAnswerHoldsNoPoll()
{
    CommandQueue queue;
    QueuedCommand next;
    const qint64 grace = CommandQueue::MinGrace.count();
    QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP2"), 1)));
    QVERIFY(queue.TakeNext(0, 0, &next));
    QVERIFY(queue.Add(command(SMsg::PositionPoll, QStringLiteral("RDP3"), 2)));
    QVERIFY(queue.TakeNext(grace, 0, &next));
    QVERIFY(queue.Add(command(SMsg::PositionPoll, QStringLiteral("RDP2"), 3), grace + 1));
    QCOMPARE(queue.WaitingCount(), 0);

    QueuedCommand answered;
    QVERIFY(queue.TakeAnswered(QStringLiteral("RDP3"), &answered));
    queue.LineHandled(answered.serial, grace + 3);
    QVERIFY(queue.Add(command(SMsg::PositionPoll, QStringLiteral("RDP2"), 4), grace + 4));
    QVERIFY(queue.TakeNext(grace + 4, 1, &next));
    QCOMPARE(next.serial, quint64(4));
    // Its answer is the new poll's; the lost read still waits for its time-out.
    QVERIFY(queue.TakeAnswered(QStringLiteral("RDP2"), &answered));
    QCOMPARE(answered.serial, quint64(4));
    QCOMPARE(queue.Written().size(), 1);
}

// The answer to the command under way is lost: the next command goes after the grace, the lost
// one stays matchable until it is overdue, and a late answer does not free the turn of the one
// written since.
void tst_CommandQueue::missingAnswerCostsOneCommand()
{
    CommandQueue queue;
    QueuedCommand next;
    for (quint64 i = 1; i <= 3; ++i)
        QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP%1").arg(i), i)));
    QVERIFY(queue.TakeNext(0, 0, &next));
    QCOMPARE(queue.TurnFreeAt(), CommandQueue::MinGrace.count());
    QVERIFY(!queue.TakeNext(CommandQueue::MinGrace.count() - 1, 0, &next));
    QVERIFY(queue.TakeNext(CommandQueue::MinGrace.count(), 0, &next));
    QCOMPARE(next.command, QStringLiteral("RDP2"));

    QueuedCommand answered;
    QVERIFY(queue.TakeAnswered(QStringLiteral("RDP1"), &answered));
    queue.LineHandled(answered.serial, 300);
    QVERIFY(queue.AwaitingAnswer());
    QVERIFY(!queue.TakeNext(300, 1, &next));
    QVERIFY(queue.TakeAnswered(QStringLiteral("RDP2"), &answered));
    queue.LineHandled(answered.serial, 310);
    QVERIFY(queue.TakeNext(310, 2, &next));
    QCOMPARE(next.command, QStringLiteral("RDP3"));

    // Unanswered, it is given up at the time-out; lines have come since, so the controller
    // is not silent.
    QVERIFY(queue.TakeOverdue(5000, 5000).isEmpty());
    QVERIFY(!queue.Silent(5310, 5000, 3));
    const QList<QueuedCommand> overdue = queue.TakeOverdue(5310, 5000);
    QCOMPARE(overdue.size(), 1);
    QCOMPARE(overdue.at(0).command, QStringLiteral("RDP3"));
    QVERIFY(!queue.AwaitingAnswer());
}

void tst_CommandQueue::grace_data()
{
    QTest::addColumn<QList<int>>("commandTimes"); // ms each, answered one after another
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("grace");

    QTest::newRow("none measured yet") << QList<int>{} << 5000 << 250;
    QTest::newRow("a fast controller: the least") << QList<int>{1, 3, 2} << 5000 << 250;
    QTest::newRow("ten times the median") << QList<int>{30, 45, 35, 900, 40} << 5000 << 400;
    QTest::newRow("a slow controller: the most") << QList<int>{200, 250} << 5000 << 1000;
    QTest::newRow("never longer than the time-out") << QList<int>{40} << 300 << 300;
}

void tst_CommandQueue::grace()
{
    QFETCH(QList<int>, commandTimes);
    QFETCH(int, timeout);
    QFETCH(int, grace);

    CommandQueue queue;
    queue.SetAnswerTimeout(std::chrono::milliseconds(timeout));
    qint64 now = 0;
    quint64 serial = 0;
    for (const int time : commandTimes) {
        QueuedCommand next;
        QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP1"), ++serial), now));
        QVERIFY(queue.TakeNext(now, 0, &next));
        now += time;
        QueuedCommand answered;
        QVERIFY(queue.TakeAnswered(QStringLiteral("RDP1"), &answered));
        queue.LineHandled(answered.serial, now);
    }
    QCOMPARE(queue.Grace(), std::chrono::milliseconds(grace));
}

// A client's read and a poll of the link's own that ask the controller the same are asked
// once, and both get the answer.
void tst_CommandQueue::readsShared()
{
    const int graceMs = int(CommandQueue::MinGrace.count());
    QueuedCommand next;
    QueuedCommand answered;
    {
        // On a poll under way, a client's read rides, unless the poll's answer is overdue.
        CommandQueue queue;
        QVERIFY(queue.Add(command(SMsg::PositionPoll, QStringLiteral("RDP2"), 1)));
        QVERIFY(queue.TakeNext(0, 0, &next));
        QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP2"), 2), graceMs - 1));
        QCOMPARE(queue.WaitingCount(), 0);
        QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP2"), 3), graceMs));
        QCOMPARE(queue.WaitingCount(), 1);
        QVERIFY(queue.TakeAnswered(QStringLiteral("RDP2"), &answered));
        QCOMPARE(answered.smsg.kind, int(SMsg::PositionPoll));
        QCOMPARE(answered.riders.size(), 1);
        QCOMPARE(answered.riders.at(0).kind, int(SMsg::GetValue));
    }
    {
        // A waiting poll goes with a client's read of the same, ahead of the other polls.
        CommandQueue queue;
        QVERIFY(queue.Add(command(SMsg::InitialRead, QStringLiteral("RTB1"), 1)));
        QVERIFY(queue.TakeNext(0, 0, &next));
        QVERIFY(queue.Add(command(SMsg::PositionPoll, QStringLiteral("RDP3"), 2)));
        QVERIFY(queue.Add(command(SMsg::StatusPoll, QStringLiteral("STR2"), 3)));
        QVERIFY(queue.Add(command(SMsg::IsBusy, QStringLiteral("STR2"), 4)));
        QCOMPARE(queue.WaitingCount(), 2);
        QVERIFY(queue.PollPending(QStringLiteral("STR2")));
        QVERIFY(queue.TakeAnswered(QStringLiteral("RTB1"), &answered));
        queue.LineHandled(answered.serial);
        QVERIFY(queue.TakeNext(0, 0, &next));
        QCOMPARE(next.smsg.kind, int(SMsg::IsBusy));
        QCOMPARE(next.riders.size(), 1);
        QCOMPARE(next.riders.at(0).kind, int(SMsg::StatusPoll));
    }
    {
        // A poll of what a client's read asks for rides on it, waiting or under way; two reads of
        // clients are each asked.
        CommandQueue queue;
        QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP2"), 1)));
        QVERIFY(queue.TakeNext(0, 0, &next));
        QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP2"), 2)));
        QCOMPARE(queue.WaitingCount(), 1);
        QVERIFY(queue.Add(command(SMsg::PositionPoll, QStringLiteral("RDP2"), 3)));
        QCOMPARE(queue.WaitingCount(), 1);
        QCOMPARE(queue.Written().at(0).riders.size(), 1);
        QVERIFY(queue.PollPending(QStringLiteral("RDP2")));
    }
    {
        // A poll of an axis whose read is overdue for its grace is left out: that read's answer
        // may still come, and a second could not be told from it.
        CommandQueue queue;
        QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP2"), 1)));
        QVERIFY(queue.TakeNext(0, 0, &next));
        QVERIFY(queue.Add(command(SMsg::PositionPoll, QStringLiteral("RDP2"), 2), graceMs));
        QCOMPARE(queue.WaitingCount(), 0);
        QVERIFY(!queue.PollPending(QStringLiteral("RDP2")));
    }
    {
        // A poll whose answer is overdue for its grace does not hold back the next poll of its
        // axis: that answer is most likely lost.
        CommandQueue queue;
        QVERIFY(queue.Add(command(SMsg::PositionPoll, QStringLiteral("RDP2"), 1)));
        QVERIFY(queue.TakeNext(0, 0, &next));
        QVERIFY(queue.PollPending(QStringLiteral("RDP2"), graceMs - 1));
        QVERIFY(!queue.PollPending(QStringLiteral("RDP2"), graceMs));
        QVERIFY(queue.Add(command(SMsg::PositionPoll, QStringLiteral("RDP2"), 2), graceMs));
        QCOMPARE(queue.WaitingCount(), 1);
    }
    {
        // Riders of clients count against the bound until their answer comes.
        CommandQueue queue;
        QVERIFY(queue.Add(command(SMsg::PositionPoll, QStringLiteral("RDP2"), 1)));
        QVERIFY(queue.TakeNext(0, 0, &next));
        for (quint64 i = 0; i < quint64(CommandQueue::MaxWaiting); ++i)
            QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP2"), 2 + i)));
        QVERIFY(!queue.HasRoom());
        QVERIFY(!queue.Add(command(SMsg::GetValue, QStringLiteral("RDP2"), 200)));
        QVERIFY(queue.TakeAnswered(QStringLiteral("RDP2"), &answered));
        QCOMPARE(answered.riders.size(), qsizetype(CommandQueue::MaxWaiting));
        QVERIFY(queue.HasRoom(CommandQueue::MaxWaiting));
    }
}

QTEST_GUILESS_MAIN(tst_CommandQueue)
#include "tst_commandqueue.moc"
