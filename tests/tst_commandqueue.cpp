/*
 * Checks on plain data, without a connection, in which order CommandQueue releases commands, when
 * it refuses them and how a received line finds its command. A command passes through Add, then
 * TakeNext, which moves it to the written ones, then TakeAnswered and LineHandled, which frees the
 * turn for the next. A written command that is not a move blocks TakeNext until then, while moves
 * block nothing and stay among the written ones until their end is reported. The tests act as the
 * controller by answering what was written.
 */
#include "commandqueue.h"

#include <QtTest>

namespace {

// The serial is what a command is told apart by when texts are equal. Tests number from 1, because
// 0 is passed to LineHandled for a line that answered nothing.
QueuedCommand command(int kind, const QString &text, quint64 serial)
{
    QueuedCommand entry;
    entry.smsg.kind = kind;
    entry.command = text;
    entry.serial = serial;
    return entry;
}

// Writes whatever the queue lets go, answers the command waited for, and so on until nothing is
// left: the writes between two answers are joined by blanks, and the groups by "|".
QString drain(CommandQueue &queue)
{
    QStringList groups;
    for (;;) {
        QStringList group;
        QueuedCommand next;
        // Takes until the queue holds back, so a group is one or more moves and at most one
        // command that waits for an answer, which comes last.
        while (queue.TakeNext(0, 0, &next))
            group << next.command;
        if (!group.isEmpty())
            groups << group.join(u' ');
        // The controller answers the newest written command that is not a move.
        const QList<QueuedCommand> &written = queue.Written();
        // Searched from the newest backwards, passing over moves. Moves are never answered here
        // and stay in the written list, so the loop ends when nothing but moves is left there.
        qsizetype waitedFor = -1;
        for (qsizetype i = written.size() - 1; i >= 0 && waitedFor < 0; --i)
            if (!CommandQueue::IsMotion(written.at(i)))
                waitedFor = i;
        if (waitedFor < 0)
            return groups.join(u'|');
        QueuedCommand answered;
        // Returned as text, so that a failed match shows up in the comparison instead of looping
        // for ever.
        if (!queue.TakeAnswered(written.at(waitedFor).command, &answered))
            return QStringLiteral("no answer");
        // Finding the answered command is not enough; the turn is freed when its line has been
        // handled.
        queue.LineHandled(answered.serial);
    }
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
    void answersMatchNewestFirst();
    void pendingReads();
};

void tst_CommandQueue::order_data()
{
    QTest::addColumn<QList<int>>("kinds");
    QTest::addColumn<QStringList>("commands"); // queued in this order; the first is written at once
    QTest::addColumn<QString>("written");

    QTest::newRow("reads go one at a time, in order")
        << QList<int>{SMsg::GetValue, SMsg::IsBusy, SMsg::GetValue}
        << QStringList{"RDP1", "STR2", "RDP3"} << "RDP1|STR2|RDP3";
    // RDP1 is already written when STP2 is added, so the stop can pass just the five reads behind
    // it.
    QTest::newRow("a stop overtakes every kind of read")
        << QList<int>{SMsg::GetValue, SMsg::GetValue, SMsg::IsBusy, SMsg::InitialRead,
                      SMsg::PositionPoll, SMsg::Stop}
        << QStringList{"RDP1", "RDP2", "STR3", "RTB4", "RDP5", "STP2"}
        << "RDP1|STP2|RDP2|STR3|RTB4|RDP5";
    // STP2 passes RDP3 but not APS2. Both are in one group because APS2 is a move and lets the
    // stop follow without an answer.
    QTest::newRow("a stop stays behind a move queued before it")
        << QList<int>{SMsg::GetValue, SMsg::SetValue, SMsg::GetValue, SMsg::StopEmergency}
        << QStringList{"RDP1", "APS2", "RDP3", "STP2"} << "RDP1|APS2 STP2|RDP3";
    // MPI1/2 has the same kind as MPS1 further down but waits for its answer, while MPS1 does not:
    // whether a command is a move depends on its text, not just its kind.
    QTest::newRow("a stop stays behind speed writes, runs and typed text")
        << QList<int>{SMsg::GetValue, SMsg::SetHighSpeed, SMsg::SyncRun, SMsg::NoCommand,
                      SMsg::GetValue, SMsg::Stop}
        << QStringList{"RDP1", "WTB2", "MPI1/2", "XYZ", "RDP3", "STP0"}
        << "RDP1|WTB2|MPI1/2|XYZ|STP0|RDP3";
    // If the stop alone went ahead, APS3 would start a move after it. So the changes queued before
    // the stop move up with it in their order, the reads fall behind, and APS7, queued after the
    // stop, stays after it.
    QTest::newRow("a stop takes the changes before it ahead of the reads")
        << QList<int>{SMsg::GetValue, SMsg::GetValue, SMsg::SetValue, SMsg::PositionPoll,
                      SMsg::SetLowSpeed, SMsg::GetValue, SMsg::Stop, SMsg::SetValue}
        << QStringList{"RDP1", "RDP2", "APS3", "RDP4", "WTB5", "RDP6", "STP3", "APS7"}
        << "RDP1|APS3 WTB5|STP3|RDP2|RDP4|RDP6|APS7";
    QTest::newRow("stops keep their order")
        << QList<int>{SMsg::GetValue, SMsg::GetValue, SMsg::Stop, SMsg::StopEmergency}
        << QStringList{"RDP1", "RDP2", "STP2", "STP0"} << "RDP1|STP2|STP0|RDP2";
    QTest::newRow("a written move holds nothing back")
        << QList<int>{SMsg::GetValue, SMsg::SetValue, SMsg::SetValueREL, SMsg::SyncRun,
                      SMsg::GetValue}
        << QStringList{"RDP1", "APS2", "RPS3", "MPS1", "RDP4"} << "RDP1|APS2 RPS3 MPS1 RDP4";
    // Typed text has no kind of its own, so APS2 is recognised as a move by its text.
    QTest::newRow("typed move holds nothing back")
        << QList<int>{SMsg::NoCommand, SMsg::Stop} << QStringList{"APS2", "STP0"} << "APS2 STP0";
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
    QString got;
    // The first command is taken before the rest are added, so nothing can overtake it. After a
    // move the others may follow at once and are joined by a blank; anything else is answered
    // first, which starts a new group after "|".
    if (queue.TakeNext(0, 0, &first)) {
        if (CommandQueue::IsMotion(first)) {
            for (qsizetype i = 1; i < commands.size(); ++i)
                QVERIFY(queue.Add(command(kinds.at(i), commands.at(i), quint64(i + 1))));
            got = first.command + u' ' + drain(queue);
        } else {
            for (qsizetype i = 1; i < commands.size(); ++i)
                QVERIFY(queue.Add(command(kinds.at(i), commands.at(i), quint64(i + 1))));
            QueuedCommand answered;
            QVERIFY(queue.TakeAnswered(first.command, &answered));
            queue.LineHandled(answered.serial);
            got = first.command + u'|' + drain(queue);
        }
    }
    QCOMPARE(got, written);
}

void tst_CommandQueue::bound()
{
    CommandQueue queue;
    quint64 serial = 0;
    QueuedCommand next;
    QueuedCommand answered;
    // One turn of the controller: answers the command in next, then takes the following one into
    // it. It needs next to be the written command that is waiting for its answer.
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
    // With MaxWaiting reads waiting the queue is full, and further reads, moves and speed writes
    // are refused without changing the count.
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
    // WaitingCount includes the two stops and the three others, although they were let in above
    // the bound.
    QCOMPARE(queue.WaitingCount(), CommandQueue::MaxWaiting + 5);

    // Waiting stops count too; as the controller takes the commands, room comes back.
    answerAndTake();
    QCOMPARE(next.command, QStringLiteral("STP1"));
    answerAndTake();
    QCOMPARE(next.command, QStringLiteral("STP0"));
    // Taking both stops leaves MaxWaiting counted reads, so the queue is still full. Taking one
    // read frees one place, not two. The poll, the initial read and the typed command are still
    // waiting then, which shows that they do not use up room.
    QVERIFY(!queue.HasRoom());
    answerAndTake();
    QCOMPARE(next.command, QStringLiteral("RDP1"));
    QVERIFY(queue.HasRoom());
    QVERIFY(!queue.HasRoom(2));
    QVERIFY(queue.Add(command(SMsg::GetValue, QStringLiteral("RDP2"), ++serial)));

    // The one written read, MaxWaiting counted reads and the three uncounted commands all come out
    // together. Afterwards the queue has its full room and waits for no answer.
    QCOMPARE(queue.TakeAll().size(), qsizetype(1 + CommandQueue::MaxWaiting + 3));
    QVERIFY(queue.HasRoom(CommandQueue::MaxWaiting));
    QVERIFY(!queue.AwaitingAnswer());
}

void tst_CommandQueue::turnReleasedBy_data()
{
    QTest::addColumn<QString>("line"); // what the controller sends after RDP1 and APS2
    QTest::addColumn<bool>("released");

    // RDP1 is the command holding the turn. An unknown line frees it as well, so that one garbled
    // answer cannot block the queue, but the end of APS2 says nothing about RDP1.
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
    // The first call writes APS2, which holds nothing back, so the second can write RDP1 directly.
    // From then on RDP3 has to wait.
    QVERIFY(queue.TakeNext(0, 0, &next));
    QVERIFY(queue.TakeNext(0, 0, &next));
    QCOMPARE(next.command, QStringLiteral("RDP1"));
    QVERIFY(queue.AwaitingAnswer());
    QVERIFY(!queue.TakeNext(0, 0, &next));

    QueuedCommand answered;
    // A line that matches nothing is passed on as serial 0; LineHandled must be called for it too,
    // or the turn would stay taken.
    queue.LineHandled(queue.TakeAnswered(line, &answered) ? answered.serial : 0);
    QCOMPARE(queue.AwaitingAnswer(), !released);
    QCOMPARE(queue.TakeNext(0, 0, &next), released);

    // A command given up on lets the next one go as well.
    if (!released) {
        // APS2 has been answered and removed, so RDP1 is the last of the written ones. Removing it
        // without an answer has to free the turn.
        QCOMPARE(queue.TakeWritten(queue.Written().size() - 1).command, QStringLiteral("RDP1"));
        QVERIFY(queue.TakeNext(0, 0, &next));
        QCOMPARE(next.command, QStringLiteral("RDP3"));
    }
}

void tst_CommandQueue::answersMatchNewestFirst()
{
    CommandQueue queue;
    QueuedCommand next;
    // Both commands are moves with the same text, so both can be written without an answer between
    // them, and just the serial tells which one a line was matched with. The newer, 2, is found
    // first, then 1, then none.
    QVERIFY(queue.Add(command(SMsg::SetValue, QStringLiteral("APS2"), 1)));
    QVERIFY(queue.Add(command(SMsg::NoCommand, QStringLiteral("APS2"), 2)));
    QVERIFY(queue.TakeNext(0, 0, &next));
    QVERIFY(queue.TakeNext(0, 0, &next));
    QueuedCommand answered;
    QVERIFY(queue.TakeAnswered(QStringLiteral("APS2"), &answered));
    QCOMPARE(answered.serial, quint64(2));
    QVERIFY(queue.TakeAnswered(QStringLiteral("APS2"), &answered));
    QCOMPARE(answered.serial, quint64(1));
    QVERIFY(!queue.TakeAnswered(QStringLiteral("APS2"), &answered));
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
    // Writing RDP2 moves it from the waiting to the written commands, and it has to stay pending
    // there until its answer is taken.
    QVERIFY(queue.TakeNext(0, 0, &next));
    QVERIFY(queue.Pending(QStringLiteral("RDP2")));
    QueuedCommand answered;
    QVERIFY(queue.TakeAnswered(QStringLiteral("RDP2"), &answered));
    QVERIFY(!queue.Pending(QStringLiteral("RDP2")));
    QVERIFY(!queue.Pending(QStringLiteral("RDP4")));
}

QTEST_GUILESS_MAIN(tst_CommandQueue)
#include "tst_commandqueue.moc"
