/*
 * Drives a LinkSupervisor by hand, without a connection: the tests call AttemptStarted, Connected
 * and Lost as a link would, and watch the delay that Lost returns and the signals AttemptTimedOut
 * and RetryDue. The delays are compared exactly, while the signal tests run on short real timers.
 */
#include "link/linksupervisor.h"

#include <QSignalSpy>
#include <QtTest>

using namespace std::chrono_literals;

// The clocks of a link's reconnection: the delays between attempts and the time-out of one.
class tst_LinkSupervisor : public QObject
{
    Q_OBJECT

private slots:
    void delays_data();
    void delays();
    void connectedStartsOver();
    void attemptTimesOut();
    void retryComes();
};

void tst_LinkSupervisor::delays_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("max");
    QTest::addColumn<QList<int>>("expected"); // one delay per loss, in ms

    // Each loss doubles the delay. After 16000 the next would be 32000, so the limit of 30000
    // takes over and stays.
    QTest::newRow("doubling up to the longest") << 1000 << 30000
                                                << QList<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000};
    QTest::newRow("fixed") << 2000 << 2000 << QList<int>{2000, 2000, 2000};
    QTest::newRow("longest below the first is the first") << 500 << 100 << QList<int>{500, 500};
    // A first delay of 0 turns retrying off: Lost returns 0 and RetryPending stays false.
    QTest::newRow("no retry") << 0 << 30000 << QList<int>{0, 0};
}

void tst_LinkSupervisor::delays()
{
    QFETCH(int, first);
    QFETCH(int, max);
    QFETCH(QList<int>, expected);

    LinkSupervisor supervisor;
    supervisor.SetRetryDelays(std::chrono::milliseconds(first), std::chrono::milliseconds(max));
    QList<int> delays;
    for (qsizetype i = 0; i < expected.size(); ++i) {
        // Starting an attempt must not set the growing delay back; Connected does that, as
        // connectedStartsOver shows.
        supervisor.AttemptStarted();
        delays << int(supervisor.Lost().count());
        QCOMPARE(supervisor.RetryPending(), first > 0);
    }
    QCOMPARE(delays, expected);
    supervisor.Stop();
    QVERIFY(!supervisor.RetryPending());
}

void tst_LinkSupervisor::connectedStartsOver()
{
    LinkSupervisor supervisor;
    supervisor.SetRetryDelays(100ms, 1s);
    QCOMPARE(supervisor.Lost(), 100ms);
    QCOMPARE(supervisor.Lost(), 200ms);
    supervisor.AttemptStarted();
    supervisor.Connected();
    QCOMPARE(supervisor.Lost(), 100ms);
}

void tst_LinkSupervisor::attemptTimesOut()
{
    LinkSupervisor supervisor;
    QSignalSpy timedOut(&supervisor, &LinkSupervisor::AttemptTimedOut);
    supervisor.SetConnectTimeout(50ms);
    supervisor.AttemptStarted();
    // wait returns as soon as the signal comes, so 2000 ms is only a ceiling for a slow machine.
    QVERIFY(timedOut.wait(2000));

    // An attempt that gets through, or fails first, is not timed out.
    for (const bool connected : {true, false}) {
        supervisor.AttemptStarted();
        if (connected)
            supervisor.Connected();
        else
            supervisor.Lost();
        // 150 ms is three times the time-out, long enough for a timer left running to show itself.
        QVERIFY(!timedOut.wait(150));
    }
    QCOMPARE(timedOut.size(), 1);
}

void tst_LinkSupervisor::retryComes()
{
    LinkSupervisor supervisor;
    QSignalSpy due(&supervisor, &LinkSupervisor::RetryDue);
    supervisor.SetRetryDelays(30ms, 30ms);
    supervisor.Lost();
    QVERIFY(due.wait(2000));
    QCOMPARE(due.size(), 1);
    QVERIFY(!supervisor.RetryPending());
    // Stopped, the retry never comes.
    supervisor.Lost();
    supervisor.Stop();
    QVERIFY(!due.wait(150));
}

// The timers need an application object and an event loop, but no display.
QTEST_GUILESS_MAIN(tst_LinkSupervisor)
#include "tst_linksupervisor.moc"
