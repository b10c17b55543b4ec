#include "busyrule.h"

#include <QtTest>

// The soak's busy-event checker, fed with scripted event sequences: each row says which
// breaches a sequence holds. Script steps:
//   "A busy 1", "A busy 0", "A value 7"  an event of channel Quorvant.A as the observer got it
//   "A claim term1"                      the observer (term1) claims A's move it just saw
//   "A claim term2"                      another node claims a move of A
//   "fail 0 2"                           the move of claim 0 failed after 2 of its events; "?" unknown
//   "lost", "back"                       a Stars connection lost, and everything settled again
//   "wait"                               long enough for closed moves to be judged
class TestBusyRule : public QObject
{
    Q_OBJECT

private:
    struct Played
    {
        int lines = 0; // event lines the checker took as events
    };

    static Played play(BusyRule &rule, const QStringList &script)
    {
        Played played;
        qint64 now = 0;
        QList<int> claims;
        for (const QString &step : script) {
            now += 10;
            const QStringList words = step.split(u' ');
            if (step == QLatin1String("lost")) {
                rule.lossBegan(now, QStringLiteral("stand-in killed"));
            } else if (step == QLatin1String("back")) {
                rule.lossEnded(now);
            } else if (step == QLatin1String("wait")) {
                now += BusyRule::kSettleMs;
            } else if (words.at(0) == QLatin1String("fail")) {
                const int after = words.at(2) == QLatin1String("?") ? -1 : words.at(2).toInt();
                rule.moveFailed(now, claims.at(words.at(1).toInt()), after,
                                QStringLiteral("Quorvant>term2 @SetValue Er:"));
            } else if (words.at(1) == QLatin1String("claim")) {
                claims << rule.claim(now, QStringLiteral("Quorvant.") + words.at(0), words.at(2),
                                     words.at(2) == QLatin1String("term1"));
            } else {
                const QString text = words.at(1) == QLatin1String("busy")
                    ? QStringLiteral("_ChangedIsBusy ") + words.at(2)
                    : QStringLiteral("_ChangedValue ") + words.at(2);
                if (rule.event(now, QStringLiteral("Quorvant.%1>System %2").arg(words.at(0), text)))
                    ++played.lines;
            }
        }
        rule.finish(now + 10);
        return played;
    }

private slots:
    void breaches_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<int>("busyAgain");
        QTest::addColumn<int>("endWithoutMove");
        QTest::addColumn<int>("positionAfterEnd");
        QTest::addColumn<int>("notJudged");

        QTest::newRow("moves ended by busy 0, each with its final position")
            << QStringList{"A busy 1", "A claim term1", "A value 1", "A value 2", "A busy 0",
                           "A value 3", "A busy 1", "A claim term1", "A busy 0", "B busy 1",
                           "B busy 0"}
            << 0 << 0 << 0 << 0;
        QTest::newRow("a move ended by its error answer")
            << QStringList{"A busy 1", "A claim term1", "A value 1", "fail 0 1", "A busy 1",
                           "A busy 0"}
            << 0 << 0 << 0 << 0;
        QTest::newRow("busy 1 twice without an end")
            << QStringList{"A busy 1", "A value 1", "A busy 1", "A busy 0"} << 1 << 0 << 0 << 0;
        QTest::newRow("a busy 1 that never ends is left to the tally of moves")
            << QStringList{"A busy 1", "A value 1"} << 0 << 0 << 0 << 0;
        QTest::newRow("busy 0 before any busy 1")
            << QStringList{"A busy 0", "A busy 1", "A busy 0"} << 0 << 1 << 0 << 0;
        QTest::newRow("busy 0 twice")
            << QStringList{"A busy 1", "A busy 0", "A busy 0"} << 0 << 1 << 0 << 0;
        QTest::newRow("busy 0 and an error answer for one move")
            << QStringList{"A busy 1", "A claim term2", "A busy 0", "fail 0 1"} << 0 << 1 << 0 << 0;
        QTest::newRow("two positions after the end")
            << QStringList{"A busy 1", "A busy 0", "A value 5", "A value 5", "A value 5",
                           "A busy 1", "A busy 0"}
            << 0 << 0 << 1 << 0;
        QTest::newRow("a position of a channel that never moved")
            << QStringList{"A value 5", "A busy 1", "A busy 0"} << 0 << 0 << 1 << 0;
        QTest::newRow("positions after an error answer")
            << QStringList{"A busy 1", "A claim term1", "fail 0 0", "A value 1", "A value 2"}
            << 0 << 0 << 1 << 0;
        QTest::newRow("each channel on its own")
            << QStringList{"A busy 1", "B busy 1", "A busy 0", "B busy 0", "A busy 1", "A busy 0"}
            << 0 << 0 << 0 << 0;
        QTest::newRow("breaches on two channels")
            << QStringList{"A busy 1", "B busy 0", "A busy 1"} << 1 << 1 << 0 << 0;

        // Error answers reach the node that sent the move, perhaps before the observer has
        // seen the move's events: they count where that node received them.
        QTest::newRow("another node's error answer before the observer saw the busy 1")
            << QStringList{"A claim term2", "fail 0 0", "A busy 1", "A busy 1", "A busy 0"}
            << 0 << 0 << 0 << 0;
        QTest::newRow("another node's error answer after the observer saw more events")
            << QStringList{"A busy 1", "A claim term2", "A value 1", "A value 2", "A value 3",
                           "fail 0 1"}
            << 0 << 0 << 1 << 0;
        QTest::newRow("an error answer on its way when the next busy 1 came")
            << QStringList{"A busy 1", "A claim term2", "A busy 1", "A claim term1", "fail 0 0",
                           "A busy 0"}
            << 0 << 0 << 0 << 0;
        QTest::newRow("an error answer its node got after the next busy 1")
            << QStringList{"A busy 1", "A claim term2", "A busy 1", "A claim term1", "fail 0 1",
                           "A busy 0"}
            << 1 << 0 << 0 << 0;
        QTest::newRow("an error answer later than a move is kept open")
            << QStringList{"A busy 1", "A claim term2", "A busy 1", "A claim term1", "wait",
                           "fail 0 0", "A busy 0"}
            << 1 << 0 << 0 << 0;
        QTest::newRow("a claim waits for its own move, not the one before it")
            << QStringList{"A busy 1", "A claim term2", "A busy 0", "A claim term2", "fail 1 0",
                           "A busy 1", "A busy 1", "A busy 0"}
            << 0 << 0 << 0 << 0;
        QTest::newRow("the observer's own move is its own, whoever waits")
            << QStringList{"A busy 1", "A claim term2", "A busy 0", "A claim term2", "A busy 1",
                           "A claim term1", "fail 2 0", "A busy 1", "fail 1 0", "A busy 1",
                           "A busy 0"}
            << 0 << 0 << 0 << 0;
        QTest::newRow("an error answer of unknown place ends the move where it came")
            << QStringList{"A busy 1", "A claim term1", "A value 1", "fail 0 ?", "A value 2",
                           "A busy 1", "A busy 0"}
            << 0 << 0 << 0 << 0;

        // What a lost connection takes cannot be told from a breach.
        QTest::newRow("moves around a lost connection are not judged")
            << QStringList{"A busy 1", "B busy 1", "B busy 0", "lost", "A busy 1", "B busy 0",
                           "back", "A busy 0", "A value 1", "A busy 1", "A busy 0"}
            << 0 << 0 << 0 << 3;
        QTest::newRow("a move that ended before the loss but is not yet judged")
            << QStringList{"A busy 1", "A claim term2", "A busy 1", "lost", "back", "A busy 0"}
            << 0 << 0 << 0 << 2;
        QTest::newRow("a move judged before the loss still counts")
            << QStringList{"A busy 1", "A busy 1", "wait", "lost", "back", "A busy 0"}
            << 1 << 0 << 0 << 1;
        QTest::newRow("breaches after the connection is back count")
            << QStringList{"lost", "A busy 1", "back", "A busy 0", "A busy 1", "A busy 1",
                           "A busy 0", "A busy 0"}
            << 1 << 1 << 0 << 1;
        QTest::newRow("an error answer waiting when the connection goes is dropped")
            << QStringList{"A claim term2", "fail 0 0", "lost", "back", "A busy 1", "A busy 0"}
            << 0 << 0 << 0 << 0;
    }

    void breaches()
    {
        QFETCH(QStringList, script);
        QFETCH(int, busyAgain);
        QFETCH(int, endWithoutMove);
        QFETCH(int, positionAfterEnd);
        QFETCH(int, notJudged);

        BusyRule rule;
        play(rule, script);
        QCOMPARE(rule.breachCount(BusyRule::Kind::BusyAgain), busyAgain);
        QCOMPARE(rule.breachCount(BusyRule::Kind::EndWithoutMove), endWithoutMove);
        QCOMPARE(rule.breachCount(BusyRule::Kind::PositionAfterEnd), positionAfterEnd);
        QCOMPARE(rule.breachCount(), busyAgain + endWithoutMove + positionAfterEnd);
        QCOMPARE(rule.movesNotJudged(), notJudged);
        QCOMPARE(int(rule.breaches().size()), rule.breachCount());
    }

    void onlyChannelEventsAreTaken_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("taken");

        QTest::newRow("busy event") << "Quorvant.Theta>System _ChangedIsBusy 1" << true;
        QTest::newRow("position event") << "Quorvant.Theta>System _ChangedValue -20" << true;
        QTest::newRow("answer") << "Quorvant.Theta>term1 @GetValue 5" << false;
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
        if (!taken)
            QCOMPARE(rule.breachCount(), 0);
    }

    // A breach names its channel and shows the lines around it, requests included, so that it
    // can be followed up without the logs.
    void breachShowsItsSurroundings()
    {
        BusyRule rule;
        rule.note(0, QStringLiteral("Quorvant.B"), QStringLiteral("term1 sent SetValue 9"));
        rule.note(5, QStringLiteral("Quorvant.A"), QStringLiteral("term2 sent SetValue 500"));
        rule.event(10, QStringLiteral("Quorvant.A>System _ChangedIsBusy 1"));
        rule.claim(10, QStringLiteral("Quorvant.A"), QStringLiteral("term2"), false);
        for (int i = 0; i < 20; ++i)
            rule.event(20 + i, QStringLiteral("Quorvant.A>System _ChangedValue %1").arg(i));
        rule.note(50, QString(), QStringLiteral("term1 sent Stop"));
        rule.event(60, QStringLiteral("Quorvant.A>System _ChangedIsBusy 1"));
        rule.finish(70);

        QCOMPARE(rule.breachCount(), 1);
        const BusyRule::Breach breach = rule.breaches().at(0);
        QCOMPARE(breach.kind, BusyRule::Kind::BusyAgain);
        QCOMPARE(breach.channel, QStringLiteral("Quorvant.A"));
        QCOMPARE(breach.at, qint64(60));
        QVERIFY2(breach.what.contains(QLatin1String("term2")), qPrintable(breach.what));
        const QString context = breach.context.join(u'\n');
        QVERIFY2(context.contains(QLatin1String("term2 sent SetValue 500")), qPrintable(context));
        QVERIFY2(context.contains(QLatin1String("term1 sent Stop")), qPrintable(context));
        QVERIFY2(context.contains(QLatin1String("0.060 s  _ChangedIsBusy 1")), qPrintable(context));
        QVERIFY2(!context.contains(QLatin1String("SetValue 9")), qPrintable(context));
        // Twenty positions are shortened to their first and last.
        QVERIFY2(context.contains(QLatin1String("_ChangedValue 0")), qPrintable(context));
        QVERIFY2(context.contains(QLatin1String("_ChangedValue 19")), qPrintable(context));
        QVERIFY2(!context.contains(QLatin1String("_ChangedValue 10")), qPrintable(context));
    }

    // Every breach counts; the few shown are the first, a rare kind among them even after
    // many of a frequent one, in the order they happened.
    void everyBreachCountsAndEachKindIsShown()
    {
        BusyRule rule;
        const int count = BusyRule::kKeptBreaches + 5;
        for (int i = 0; i < count; ++i)
            rule.event(i, QStringLiteral("Quorvant.A%1>System _ChangedIsBusy 0").arg(i));
        rule.event(100, QStringLiteral("Quorvant.B>System _ChangedIsBusy 1"));
        rule.event(110, QStringLiteral("Quorvant.B>System _ChangedIsBusy 1"));
        rule.finish(120);

        QCOMPARE(rule.breachCount(), count + 1);
        const QList<BusyRule::Breach> shown = rule.breaches();
        QCOMPARE(int(shown.size()), BusyRule::kKeptBreaches);
        QCOMPARE(shown.last().channel, QStringLiteral("Quorvant.B"));
        QCOMPARE(shown.last().kind, BusyRule::Kind::BusyAgain);
        // The earliest of the frequent kind fill the rest, whatever order they were judged in.
        for (int i = 0; i + 1 < BusyRule::kKeptBreaches; ++i)
            QCOMPARE(shown.at(i).channel, QStringLiteral("Quorvant.A%1").arg(i));
    }
};

QTEST_GUILESS_MAIN(TestBusyRule)
#include "tst_busyrule.moc"
