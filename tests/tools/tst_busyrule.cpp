/*
 * Feeds a BusyRule short scripts of received lines and compares what it counts with the numbers of
 * a table row. Most tests go through play, which turns each script step into a call on the rule at
 * an invented time, so neither a clock nor a connection is needed. The order of calls matters:
 * busy 1 opens a move, a claim taken while it is open yields the number that moveFailed needs
 * later, and finish closes the run before breaches are counted. Tests that depend on exact times,
 * notes or odd lines call the rule directly.
 */
#include "busyrule.h"

#include <QtTest>

// The soak's busy-event checker of one node, fed with scripted lines as that node received
// them: each row says which breaches a sequence holds. Script steps:
//   "A busy 1", "A busy 0", "A value 7"  an event of channel Quorvant.A
//   "A claim"                            the node's own move, whose busy 1 on A it just received
//   "fail 0"                             the node received the error answer of claim 0's move
//   "lost", "back"                       lines may be lost, and everything settled again
//   "wait"                               long enough for closed moves to be judged
class TestBusyRule : public QObject
{
    Q_OBJECT

private:
    // Time moves on by 10 ms before each step, so the first step happens at 10 and the third at
    // 30. A failed QVERIFY in here returns from play alone: the remaining steps and finish are
    // skipped, and the calling test goes on.
    static void play(BusyRule &rule, const QStringList &script, bool finish = true)
    {
        qint64 now = 0;
        // Holds what claim returned, in script order: "fail 1" means the second claim step of the
        // script, whatever number the rule gave it. The claim step must therefore come before its
        // fail step, or at() reads past the end of the list.
        QList<int> claims;
        for (const QString &step : script) {
            now += 10;
            const QStringList words = step.split(u' ');
            // The one-word steps are matched first, because the last branches read words.at(1),
            // which "lost", "back" and "wait" do not have.
            if (step == QLatin1String("lost")) {
                rule.lossBegan(now, QStringLiteral("stand-in killed"));
            } else if (step == QLatin1String("back")) {
                rule.lossEnded(now);
            } else if (step == QLatin1String("wait")) {
                // Nothing is told to the rule here; it can learn that time has passed only from
                // the stamp of the next call.
                now += BusyRule::kSettleMs;
            } else if (words.at(0) == QLatin1String("fail")) {
                // The answer is addressed to the rule's own node, so a rule for term2 gets
                // "Quorvant>term2 @SetValue Er:".
                rule.moveFailed(now, claims.at(words.at(1).toInt()),
                                QStringLiteral("Quorvant>%1 @SetValue Er:").arg(rule.node()));
            } else if (words.at(1) == QLatin1String("claim")) {
                claims << rule.claim(now, QStringLiteral("Quorvant.") + words.at(0));
            } else {
                // "A busy 1" is sent as "Quorvant.A>System _ChangedIsBusy 1". A second word other
                // than claim or busy makes the step a position event.
                const QString text = words.at(1) == QLatin1String("busy")
                    ? QStringLiteral("_ChangedIsBusy ") + words.at(2)
                    : QStringLiteral("_ChangedValue ") + words.at(2);
                // event returns whether it took the line, and a script's events must all be taken,
                // or the row would test less than it says.
                QVERIFY(rule.event(now, QStringLiteral("Quorvant.%1>System %2").arg(words.at(0), text)));
            }
        }
        // Left out when a test asks about moves still open, since the end of the run settles what
        // becomes of them.
        if (finish)
            rule.finish(now + 10);
    }

private slots:
    void breaches_data()
    {
        // The six numbers after a script follow the order of the columns below. The first four are
        // kinds of breach; the last two count moves apart from the breaches.
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<int>("busyAgain");
        QTest::addColumn<int>("endWithoutMove");
        QTest::addColumn<int>("positionAfterEnd");
        QTest::addColumn<int>("errorAfterEnd");
        // Counts a move open when the loss begins, and one that starts while it lasts. In the
        // first loss row below, A's move from before the loss and its busy 1 during it make 2,
        // while B's move had already ended and adds nothing.
        QTest::addColumn<int>("notJudged");
        QTest::addColumn<int>("neverEnded");

        QTest::newRow("moves ended by busy 0, each with its final position")
            << QStringList{"A busy 1", "A claim", "A value 1", "A value 2", "A busy 0",
                           "A value 3", "A busy 1", "A claim", "A busy 0", "B busy 1",
                           "B busy 0"}
            << 0 << 0 << 0 << 0 << 0 << 0;
        // The second busy 1 is the breach and opens a move of its own. The busy 0 ends that one,
        // so neverEnded stays 0.
        QTest::newRow("busy 1 twice without busy 0")
            << QStringList{"A busy 1", "A value 1", "A busy 1", "A busy 0"}
            << 1 << 0 << 0 << 0 << 0 << 0;
        // A move still open at finish is no breach, since its busy 0 might have come later; it is
        // counted in the last column.
        QTest::newRow("a busy 1 that never ends")
            << QStringList{"A busy 1", "A value 1"} << 0 << 0 << 0 << 0 << 0 << 1;
        QTest::newRow("busy 0 before any busy 1")
            << QStringList{"A busy 0", "A busy 1", "A busy 0"} << 0 << 1 << 0 << 0 << 0 << 0;
        QTest::newRow("busy 0 twice")
            << QStringList{"A busy 1", "A busy 0", "A busy 0"} << 0 << 1 << 0 << 0 << 0 << 0;
        // One position after busy 0 is allowed as the final one. The second is a breach even
        // though its value is the same, and the third adds no further breach to this move, so
        // three positions give 1.
        QTest::newRow("two positions after busy 0")
            << QStringList{"A busy 1", "A busy 0", "A value 5", "A value 5", "A value 5",
                           "A busy 1", "A busy 0"}
            << 0 << 0 << 1 << 0 << 0 << 0;
        // The allowance of one late position belongs to an ended move; a channel that has not
        // moved yet has none.
        QTest::newRow("a position of a channel that never moved")
            << QStringList{"A value 5", "A busy 1", "A busy 0"} << 0 << 0 << 1 << 0 << 0 << 0;
        QTest::newRow("each channel on its own")
            << QStringList{"A busy 1", "B busy 1", "A busy 0", "B busy 0", "A busy 1", "A busy 0"}
            << 0 << 0 << 0 << 0 << 0 << 0;
        // A's second busy 1 and B's lone busy 0 are the two breaches; the move that A's second
        // busy 1 opened has no end and gives the 1 in the last column.
        QTest::newRow("breaches on two channels")
            << QStringList{"A busy 1", "B busy 0", "A busy 1"} << 1 << 1 << 0 << 0 << 0 << 1;

        // An error answer does not end a move: it comes first, and the move's busy 0 after it.
        QTest::newRow("an error answer before its move's busy 0")
            << QStringList{"A busy 1", "A claim", "A value 1", "fail 0", "A value 2", "A busy 0",
                           "A value 3"}
            << 0 << 0 << 0 << 0 << 0 << 0;
        // The counterpart of the row above: the same answer is a breach once the move's busy 0 has
        // come.
        QTest::newRow("an error answer after its move's busy 0")
            << QStringList{"A busy 1", "A claim", "A busy 0", "fail 0"} << 0 << 0 << 0 << 1 << 0 << 0;
        // The error answer does not excuse the lacking busy 0, so the next busy 1 still counts as
        // BusyAgain.
        QTest::newRow("an error answer and no busy 0 before the next busy 1")
            << QStringList{"A busy 1", "A claim", "A value 1", "fail 0", "A busy 1", "A busy 0"}
            << 1 << 0 << 0 << 0 << 0 << 0;
        // The position after the error answer is no breach, because the move is still open.
        QTest::newRow("an error answer and no busy 0 by the end")
            << QStringList{"A busy 1", "A claim", "fail 0", "A value 1"}
            << 0 << 0 << 0 << 0 << 0 << 1;
        // This move was closed by a busy 1 and not by its own busy 0, so the late error answer
        // adds no ErrorAfterEnd to the BusyAgain.
        QTest::newRow("an error answer that came only after the next busy 1")
            << QStringList{"A busy 1", "A claim", "A busy 1", "fail 0", "A busy 0"}
            << 1 << 0 << 0 << 0 << 0 << 0;
        // The wait lets the move be judged as faultless first. The claim must still lead to it
        // afterwards, or the late answer would go uncounted.
        QTest::newRow("an error answer long after its move was judged")
            << QStringList{"A busy 1", "A claim", "A busy 0", "A busy 1", "A busy 0", "wait",
                           "fail 0"}
            << 0 << 0 << 0 << 1 << 0 << 0;
        // Claim 0 is A's move and claim 1 is B's, and they fail in the reverse order. Mixing them
        // up would put an error answer after B's busy 0 and give a breach.
        QTest::newRow("each error answer belongs to its own move")
            << QStringList{"A busy 1", "A claim", "B busy 1", "B claim", "fail 1", "B busy 0",
                           "fail 0", "A busy 0"}
            << 0 << 0 << 0 << 0 << 0 << 0;
        // Claim 0 names the first move, which has ended, so the answer is a breach although the
        // channel is busy again. Matching by channel alone would charge it to the second move and
        // count nothing.
        QTest::newRow("the error answer of an ended move while the next one is under way")
            << QStringList{"A busy 1", "A claim", "A busy 0", "A busy 1", "A claim", "fail 0",
                           "A busy 0"}
            << 0 << 0 << 0 << 1 << 0 << 0;

        // What a loss takes cannot be told from a breach: only the lines before it count.
        QTest::newRow("moves open at a loss are judged up to it")
            << QStringList{"A busy 1", "B busy 1", "B busy 0", "lost", "A busy 1", "B busy 0",
                           "back", "A busy 0", "A value 1", "A busy 1", "A busy 0"}
            << 0 << 0 << 0 << 0 << 2 << 0;
        // The first move was closed by the second busy 1 and gives the breach; the second was open
        // at the loss and is the one not judged.
        QTest::newRow("a move closed before the loss is judged")
            << QStringList{"A busy 1", "A claim", "A busy 1", "lost", "back", "A busy 0"}
            << 1 << 0 << 0 << 0 << 1 << 0;
        // As in the row above, but the wait has the breach judged before the loss begins, which
        // must not take it back.
        QTest::newRow("a move judged before the loss still counts")
            << QStringList{"A busy 1", "A busy 1", "wait", "lost", "back", "A busy 0"}
            << 1 << 0 << 0 << 0 << 1 << 0;
        // The two busy 0 during the loss count neither as an end without a move nor for the open
        // move. The pair after "back" is judged again and is in order.
        QTest::newRow("lines after the loss do not count against a move under way")
            << QStringList{"A busy 1", "A claim", "A value 1", "lost", "A busy 0", "A busy 0",
                           "back", "A busy 1", "A busy 0"}
            << 0 << 0 << 0 << 0 << 1 << 0;
        // The second busy 0 comes before the loss and counts, the third falls into it and does
        // not. The move itself had ended, so none is left unjudged.
        QTest::newRow("a breach before the loss counts")
            << QStringList{"A busy 1", "A busy 0", "A busy 0", "lost", "A busy 0", "back"}
            << 0 << 1 << 0 << 0 << 0 << 0;
        // The same order without the loss gives an ErrorAfterEnd. Here the answer arrives while
        // lines may be missing, so it proves nothing.
        QTest::newRow("an error answer after the loss is not judged")
            << QStringList{"A busy 1", "A claim", "A busy 0", "lost", "fail 0", "back", "A busy 1",
                           "A busy 0"}
            << 0 << 0 << 0 << 0 << 0 << 0;
        // The move begun during the loss is the one not judged, and its busy 0 after "back" is
        // accepted. Of the lines that follow, the second busy 1 in a row and the last busy 0 are
        // the two breaches.
        QTest::newRow("breaches after the connection is back count")
            << QStringList{"lost", "A busy 1", "back", "A busy 0", "A busy 1", "A busy 1",
                           "A busy 0", "A busy 0"}
            << 1 << 1 << 0 << 0 << 1 << 0;
    }

    void breaches()
    {
        QFETCH(QStringList, script);
        QFETCH(int, busyAgain);
        QFETCH(int, endWithoutMove);
        QFETCH(int, positionAfterEnd);
        QFETCH(int, errorAfterEnd);
        QFETCH(int, notJudged);
        QFETCH(int, neverEnded);

        BusyRule rule(QStringLiteral("term1"));
        play(rule, script);
        QCOMPARE(rule.breachCount(BusyRule::Kind::BusyAgain), busyAgain);
        QCOMPARE(rule.breachCount(BusyRule::Kind::EndWithoutMove), endWithoutMove);
        QCOMPARE(rule.breachCount(BusyRule::Kind::PositionAfterEnd), positionAfterEnd);
        QCOMPARE(rule.breachCount(BusyRule::Kind::ErrorAfterEnd), errorAfterEnd);
        // Without a kind, breachCount is the sum over the four kinds; moves not judged or never
        // ended stay out of it.
        QCOMPARE(rule.breachCount(), busyAgain + endWithoutMove + positionAfterEnd + errorAfterEnd);
        QCOMPARE(rule.movesNotJudged(), notJudged);
        QCOMPARE(rule.movesNeverEnded(), neverEnded);
        // Holds because no row has more breaches than breaches() shows; a row with more than
        // kKeptBreaches would fail here.
        QCOMPARE(int(rule.breaches().size()), rule.breachCount());
        for (const BusyRule::Breach &breach : rule.breaches())
            QCOMPARE(breach.node, QStringLiteral("term1"));
    }

    // The end of a run waits for the moves that will be judged and have had no busy 0 yet.
    void movesUnderWay_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<int>("underWay");

        QTest::newRow("none moved") << QStringList{"A value 1"} << 0;
        QTest::newRow("two under way") << QStringList{"A busy 1", "B busy 1", "B value 1"} << 2;
        QTest::newRow("ended, waiting for the final position")
            << QStringList{"A busy 1", "A busy 0"} << 0;
        // The error answer does not end the move, so the run still has to wait for the busy 0.
        QTest::newRow("failed, waiting for its busy 0")
            << QStringList{"A busy 1", "A claim", "fail 0"} << 1;
        // Neither this move nor the one in the next row will be judged, so the end of a run need
        // not wait for them.
        QTest::newRow("cut short by a loss") << QStringList{"A busy 1", "lost", "back"} << 0;
        QTest::newRow("started during a loss") << QStringList{"lost", "A busy 1", "back"} << 0;
        QTest::newRow("started after a loss") << QStringList{"lost", "back", "A busy 1"} << 1;
    }

    void movesUnderWay()
    {
        QFETCH(QStringList, script);
        QFETCH(int, underWay);

        BusyRule rule(QStringLiteral("observer"));
        // Without finish, so that the moves are still as the script left them.
        play(rule, script, false);
        QCOMPARE(rule.movesUnderWay(), underWay);
    }

    // Each node has its checker, fed with its own lines: an error answer reaches only the
    // node that sent the move, and a breach names the node whose lines show it.
    void eachNodeJudgesItsOwnLines()
    {
        BusyRule term1(QStringLiteral("term1"));
        BusyRule term2(QStringLiteral("term2"));
        BusyRule observer(QStringLiteral("observer"));
        const QStringList events{"A busy 1", "A value 1", "A busy 0", "A value 2"};
        // term2 moved A; term1 and the observer only saw its events.
        play(term1, events);
        play(observer, events);
        // Steps are 10 ms apart: the busy 0 comes at 40 and the error answer at 50, which makes
        // the one breach.
        play(term2, QStringList{"A busy 1", "A claim", "A value 1", "A busy 0", "fail 0",
                                "A value 2"});

        QCOMPARE(term1.breachCount(), 0);
        QCOMPARE(observer.breachCount(), 0);
        QCOMPARE(term2.breachCount(BusyRule::Kind::ErrorAfterEnd), 1);
        const BusyRule::Breach breach = term2.breaches().at(0);
        QCOMPARE(breach.node, QStringLiteral("term2"));
        QCOMPARE(breach.channel, QStringLiteral("Quorvant.A"));
        const QString context = breach.context.join(u'\n');
        // The words "term2 got" are put in front by the rule; play passes just the line itself.
        QVERIFY2(context.contains(QLatin1String("term2 got Quorvant>term2 @SetValue Er:")),
                 qPrintable(context));
    }

    // A claim names the move whose busy 1 came last; with none open there is nothing to claim.
    void claimNeedsAMoveUnderWay()
    {
        BusyRule rule(QStringLiteral("term1"));
        // -1 is no claim; real claims start at 0 or above.
        QCOMPARE(rule.claim(0, QStringLiteral("Quorvant.A")), -1);
        rule.event(10, QStringLiteral("Quorvant.A>System _ChangedIsBusy 1"));
        const int first = rule.claim(10, QStringLiteral("Quorvant.A"));
        QVERIFY(first >= 0);
        rule.event(20, QStringLiteral("Quorvant.A>System _ChangedIsBusy 0"));
        rule.event(30, QStringLiteral("Quorvant.A>System _ChangedIsBusy 1"));
        // The second move gets a higher number than the first, so a claim stands for one move and
        // not for its channel.
        QVERIFY(rule.claim(30, QStringLiteral("Quorvant.A")) > first);
    }

    void onlyChannelEventsAreTaken_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("taken");

        QTest::newRow("busy event") << "Quorvant.Theta>System _ChangedIsBusy 1" << true;
        QTest::newRow("position event") << "Quorvant.Theta>System _ChangedValue -20" << true;
        QTest::newRow("answer") << "Quorvant.Theta>term1 @GetValue 5" << false;
        // Without a channel after the dot there is nothing to charge the event to, although its
        // words are those of a busy event.
        QTest::newRow("event of the node itself") << "Quorvant>System _ChangedIsBusy 1" << false;
        QTest::newRow("another event word") << "Quorvant.Theta>System _ChangedSpeed 5" << false;
        QTest::newRow("no text") << "Quorvant.Theta>System" << false;
    }

    void onlyChannelEventsAreTaken()
    {
        QFETCH(QString, line);
        QFETCH(bool, taken);

        BusyRule rule;
        QCOMPARE(rule.event(0, line), taken);
        // A line not taken counts against no channel (a position of an idle one would).
        rule.finish(10);
        // Taken lines are left out of this check: the position event, for one, meets an idle
        // channel and is a breach itself.
        if (!taken)
            QCOMPARE(rule.breachCount(), 0);
    }

    // A breach names its channel and shows the lines around it, requests and error answers
    // included, so that it can be followed up without the logs.
    void breachShowsItsSurroundings()
    {
        BusyRule rule(QStringLiteral("term2"));
        // A note belongs to one channel: this one on B must not show up in a breach on A, as
        // checked further down.
        rule.note(0, QStringLiteral("Quorvant.B"), QStringLiteral("term2 sent SetValue 9"));
        rule.note(5, QStringLiteral("Quorvant.A"), QStringLiteral("term2 sent SetValue 500"));
        rule.event(10, QStringLiteral("Quorvant.A>System _ChangedIsBusy 1"));
        const int claim = rule.claim(10, QStringLiteral("Quorvant.A"));
        // The positions come at 20 to 39 ms, all within the open move, so none of them is a
        // breach.
        for (int i = 0; i < 20; ++i)
            rule.event(20 + i, QStringLiteral("Quorvant.A>System _ChangedValue %1").arg(i));
        rule.moveFailed(45, claim, QStringLiteral("Quorvant>term2 @SetValue Er:"));
        // A note without a channel concerns them all and appears in A's context too.
        rule.note(50, QString(), QStringLiteral("term2 sent Stop"));
        rule.event(60, QStringLiteral("Quorvant.A>System _ChangedIsBusy 1"));
        rule.finish(70);

        QCOMPARE(rule.breachCount(), 1);
        const BusyRule::Breach breach = rule.breaches().at(0);
        QCOMPARE(breach.kind, BusyRule::Kind::BusyAgain);
        QCOMPARE(breach.node, QStringLiteral("term2"));
        QCOMPARE(breach.channel, QStringLiteral("Quorvant.A"));
        QCOMPARE(breach.at, qint64(60));
        // Times are given in milliseconds and shown in seconds, so the answer at 45 reads 0.045 s.
        QVERIFY2(breach.what.contains(QLatin1String("its error answer came at 0.045 s")),
                 qPrintable(breach.what));
        const QString context = breach.context.join(u'\n');
        QVERIFY2(context.contains(QLatin1String("term2 sent SetValue 500")), qPrintable(context));
        QVERIFY2(context.contains(QLatin1String("term2 got Quorvant>term2 @SetValue Er:")),
                 qPrintable(context));
        QVERIFY2(context.contains(QLatin1String("term2 sent Stop")), qPrintable(context));
        QVERIFY2(context.contains(QLatin1String("0.060 s  _ChangedIsBusy 1")), qPrintable(context));
        QVERIFY2(!context.contains(QLatin1String("SetValue 9")), qPrintable(context));
        // Twenty positions are shortened to their first and last.
        QVERIFY2(context.contains(QLatin1String("_ChangedValue 0")), qPrintable(context));
        QVERIFY2(context.contains(QLatin1String("_ChangedValue 19")), qPrintable(context));
        // 10 is picked with care: looking for "_ChangedValue 1" would also find the 19 that must
        // be there.
        QVERIFY2(!context.contains(QLatin1String("_ChangedValue 10")), qPrintable(context));
    }

    // Every breach counts; the few shown are the first, a rare kind among them even after
    // many of a frequent one, in the order they happened.
    void everyBreachCountsAndEachKindIsShown()
    {
        BusyRule rule;
        // Five more than the list keeps, each on a channel of its own, so that each lone busy 0 is
        // one breach.
        const int count = BusyRule::kKeptBreaches + 5;
        for (int i = 0; i < count; ++i)
            rule.event(i, QStringLiteral("Quorvant.A%1>System _ChangedIsBusy 0").arg(i));
        // B's breach at 110 is the last to happen as long as the stamps of the loop above stay
        // below it.
        rule.event(100, QStringLiteral("Quorvant.B>System _ChangedIsBusy 1"));
        rule.event(110, QStringLiteral("Quorvant.B>System _ChangedIsBusy 1"));
        rule.finish(120);

        QCOMPARE(rule.breachCount(), count + 1);
        const QList<BusyRule::Breach> shown = rule.breaches();
        // One place goes to B, which leaves kKeptBreaches - 1 for the frequent kind; the loop
        // below therefore stops one short.
        QCOMPARE(int(shown.size()), BusyRule::kKeptBreaches);
        QCOMPARE(shown.last().channel, QStringLiteral("Quorvant.B"));
        QCOMPARE(shown.last().kind, BusyRule::Kind::BusyAgain);
        // The earliest of the frequent kind fill the rest, whatever order they were judged in.
        for (int i = 0; i + 1 < BusyRule::kKeptBreaches; ++i)
            QCOMPARE(shown.at(i).channel, QStringLiteral("Quorvant.A%1").arg(i));
        // Fewer asked for, the rare kind is still among them.
        const QList<BusyRule::Breach> few = rule.breaches(3);
        // With three places, two go to the frequent kind and the last to the BusyAgain on B.
        QCOMPARE(int(few.size()), 3);
        QCOMPARE(few.last().kind, BusyRule::Kind::BusyAgain);
    }
};

// No GUI is needed, so this main creates just a core application. The moc output is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBusyRule)
#include "tst_busyrule.moc"
