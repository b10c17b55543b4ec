#include "restartcheck.h"

#include <QtTest>

// The soak's judging of a restart of the program, fed with scripted observations. The restart
// happens with axes 1, 2 and 3 moving, 1 and 2 of them sent on long moves; the nodes are term1
// and observer. Script steps:
//   "start", "admit", "serve"     the new program started, admitted, first answering a request
//   "status 2 moving|idle"        the controller's answer to a status read of axis 2
//   "term1 2 busy|end"            term1 received _ChangedIsBusy 1 or 0 of axis 2
//   "check term1 2 refused|accepted|moot"  the answer to term1's SetValue to axis 2
class TestRestartCheck : public QObject
{
    Q_OBJECT

private:
    static RestartCheck made()
    {
        return RestartCheck(1000, {1, 2, 3}, {1, 2}, {QStringLiteral("term1"),
                                                     QStringLiteral("observer")}, 4);
    }

    static void play(RestartCheck &check, const QStringList &script)
    {
        qint64 now = 1000;
        check.stopped(now + 50);
        for (const QString &step : script) {
            now += 100;
            const QStringList words = step.split(u' ');
            if (step == QLatin1String("start"))
                check.started(now);
            else if (step == QLatin1String("admit"))
                check.admitted(now);
            else if (step == QLatin1String("serve"))
                check.served(now);
            else if (words.at(0) == QLatin1String("status"))
                check.statusRead(words.at(1).toInt(), words.at(2) == QLatin1String("moving"));
            else if (words.at(0) == QLatin1String("check"))
                check.busyChecked(words.at(1), words.at(2).toInt(),
                                  words.at(3) == QLatin1String("refused")
                                      ? RestartCheck::Answer::Refused
                                      : words.at(3) == QLatin1String("accepted")
                                      ? RestartCheck::Answer::Accepted
                                      : RestartCheck::Answer::Moot,
                                  QStringLiteral("@SetValue 5 Ok:"));
            else
                check.busyEvent(words.at(0), words.at(1).toInt(),
                                words.at(2) == QLatin1String("busy"));
        }
    }

    // A restart as it should go: back at once, axes 1 and 2 found moving and announced to both
    // nodes, axis 3 found idle, and a SetValue to axis 1 refused.
    static QStringList good()
    {
        return {"start",        "status 1 moving", "status 2 moving", "status 3 idle",
                "admit",        "term1 1 busy",    "observer 1 busy", "term1 2 busy",
                "observer 2 busy", "serve",        "check term1 1 refused"};
    }

private slots:
    void faults_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("faults"); // a piece of each fault, in order

        QTest::newRow("found moving, announced, refused") << good() << QStringList{};
        QTest::newRow("ended afterwards")
            << good() + QStringList{"term1 1 end", "observer 1 end"} << QStringList{};
        QTest::newRow("not started again")
            << QStringList{} << QStringList{"the program was not started again"};
        QStringList unserved = good();
        unserved.removeAll(QStringLiteral("serve"));
        QTest::newRow("never answering again")
            << unserved << QStringList{"never answered a request again"};
        QTest::newRow("an axis moving at the restart whose status was never read")
            << QStringList(good()).replaceInStrings("status 3 idle", "admit")
            << QStringList{"no status read of A3"};
        QTest::newRow("reads before the start are the old program's")
            << QStringList{"status 3 idle"} + good().mid(0, 3) + good().mid(4)
            << QStringList{"no status read of A3"};
        QTest::newRow("a long move found moving but never announced to one node")
            << QStringList(good()).replaceInStrings("observer 2 busy", "admit")
            << QStringList{"A2, found moving on a long move, never announced to observer"};
        QTest::newRow("an axis not on a long move may stop before the admission")
            << QStringList(good()).replaceInStrings("status 3 idle", "status 3 moving")
            << QStringList{};
        // Once the axis is known idle, a busy 1 of it may be the traffic's own move.
        QTest::newRow("an axis announced although found idle")
            << QStringList(good()).replaceInStrings("status 3 idle", "term1 3 busy")
                   + QStringList{"status 3 idle"}
            << QStringList{"A3 announced moving to term1 although the controller reported it idle"};
        QTest::newRow("an axis moved once found idle")
            << good() + QStringList{"term1 3 busy"} << QStringList{};
        QTest::newRow("a later status read does not undo the first")
            << good() + QStringList{"status 1 idle"} << QStringList{};
        QTest::newRow("a SetValue accepted while its axis was announced moving")
            << good() + QStringList{"check observer 2 accepted"}
            << QStringList{"a SetValue from observer to A2, announced moving, was accepted"};
        QTest::newRow("no SetValue refused, only answers that tell nothing")
            << QStringList(good()).replaceInStrings("refused", "moot")
            << QStringList{"no SetValue to an axis announced moving was answered Er: Busy (1 "
                           "could tell nothing)"};
        QTest::newRow("nothing found moving, so nothing checked")
            << QStringList{"start", "status 1 idle", "status 2 idle", "status 3 idle", "admit",
                           "serve"}
            << QStringList{"no axis was announced moving"};
    }

    void faults()
    {
        QFETCH(QStringList, script);
        QFETCH(QStringList, faults);

        RestartCheck check = made();
        play(check, script);
        const QStringList found = check.faults();
        QCOMPARE(found.size(), faults.size());
        for (qsizetype i = 0; i < faults.size(); ++i) {
            QVERIFY2(found.at(i).contains(faults.at(i)), qPrintable(found.at(i)));
            QVERIFY2(found.at(i).startsWith(QLatin1String("the restart at 1.0 s: ")),
                     qPrintable(found.at(i)));
        }
    }

    // The traffic leaves alone what the restart follows, for each node until it has seen the
    // end of the axis's announced move, or the controller reported the axis idle.
    void holds_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<int>("axis");
        QTest::addColumn<bool>("term1");
        QTest::addColumn<bool>("observer");

        QTest::newRow("moving at the restart, before the start") << QStringList{} << 1 << true << true;
        QTest::newRow("never moving") << good() << 5 << false << false;
        QTest::newRow("found idle") << good() << 3 << false << false;
        QTest::newRow("found moving, not announced yet")
            << QStringList{"start", "status 1 moving"} << 1 << true << true;
        QTest::newRow("found moving though no move was open")
            << QStringList{"start", "status 7 moving"} << 7 << true << true;
        QTest::newRow("announced, ended for one node")
            << good() + QStringList{"term1 1 end"} << 1 << false << true;
        QTest::newRow("announced and ended for both")
            << good() + QStringList{"term1 2 end", "observer 2 end"} << 2 << false << false;
        QTest::newRow("a busy 0 not preceded by an announcement")
            << QStringList{"start", "status 1 moving", "term1 1 end"} << 1 << true << true;
    }

    void holds()
    {
        QFETCH(QStringList, script);
        QFETCH(int, axis);
        QFETCH(bool, term1);
        QFETCH(bool, observer);

        RestartCheck check = made();
        play(check, script);
        QCOMPARE(check.holds(QStringLiteral("term1"), axis), term1);
        QCOMPARE(check.holds(QStringLiteral("observer"), axis), observer);
    }

    // Where a SetValue must be refused: the axes announced to the node and not yet ended.
    void announcedMovingPerNode()
    {
        RestartCheck check = made();
        play(check, {"term1 1 busy", "start", "status 1 moving", "status 2 moving", "term1 2 busy",
                     "term1 1 busy", "observer 2 busy", "term1 2 end"});
        // The busy 1 received before the new program started was the old program's.
        QCOMPARE(check.announcedMoving(QStringLiteral("term1")), QList<int>{1});
        QCOMPARE(check.announcedMoving(QStringLiteral("observer")), QList<int>{2});
        QCOMPARE(check.announcedTo(QStringLiteral("term1")), 2);
        QCOMPARE(check.endedFor(QStringLiteral("term1")), 1);
        QVERIFY(!check.busyCheckDone());
        check.busyChecked(QStringLiteral("term1"), 1, RestartCheck::Answer::Moot, QString());
        QVERIFY(!check.busyCheckDone());
        check.busyChecked(QStringLiteral("term1"), 1, RestartCheck::Answer::Refused, QString());
        QVERIFY(check.busyCheckDone());
    }

    // The report tells when, how many axes were found moving and announced, and how long the
    // program took to serve again.
    void reportTellsTheRestart()
    {
        RestartCheck check = made();
        play(check, good());
        check.refusedWhileDown();
        const QString report = check.report().join(u'\n');
        QVERIFY2(report.contains(QLatin1String("at 1.0 s: 4 moves open on 3 axes (2 of them")),
                 qPrintable(report));
        // Served at the tenth step, a second after the SIGTERM.
        QVERIFY2(report.contains(QLatin1String("served again at 2.0 s (1.0 s after the SIGTERM)")),
                 qPrintable(report));
        QVERIFY2(report.contains(QLatin1String("refused by the stand-in meanwhile: 1")),
                 qPrintable(report));
        QVERIFY2(report.contains(QLatin1String("found moving by its status reads: 2 axes (A1 A2), "
                                               "2 of the 2 on long moves")),
                 qPrintable(report));
        QVERIFY2(report.contains(QLatin1String("by node: term1 2/0, observer 2/0")),
                 qPrintable(report));
        QVERIFY2(report.contains(QLatin1String("1 answered Er: Busy, 0 accepted")),
                 qPrintable(report));
    }
};

QTEST_GUILESS_MAIN(TestRestartCheck)
#include "tst_restartcheck.moc"
