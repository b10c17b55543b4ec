/*
 * Feeds LinkState records to a LinkStatus through Set and checks the line that Text builds,
 * together with Waiting and Up. Set and Text both take the time as an argument, so the tests move
 * the clock by adding milliseconds to kToldAt and never sleep. text() runs a table of single
 * states, each on a fresh object; the other tests look at an object before its first Set and over
 * a series of them, where the time of the first loss has to be kept.
 */
#include "app/linkstatus.h"

#include <QtTest>

// The lines the window shows for the two links, from the states the links tell.
class tst_LinkStatus : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void notStarted();
    void downSinceTheFirstLoss();
};

Q_DECLARE_METATYPE(LinkStatus::Link)
Q_DECLARE_METATYPE(LinkState::Phase)

namespace {
// Built as local time, so the 12:00:00 in the expected lines doesn't depend on the machine's time
// zone.
const QDateTime kToldAt(QDate(2027, 1, 3), QTime(12, 0, 0));
}

void tst_LinkStatus::text_data()
{
    QTest::addColumn<LinkStatus::Link>("link");
    QTest::addColumn<LinkState::Phase>("phase");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("retryMs");
    // How long after the state came the line is read.
    QTest::addColumn<int>("laterMs");
    QTest::addColumn<QString>("text");
    // True while a retry is to come, also once it is due; false when retryMs is 0.
    QTest::addColumn<bool>("waiting");
    // The controller is up once connected, the Stars server only once admitted.
    QTest::addColumn<bool>("up");

    const auto controller = LinkStatus::Link::Controller;
    const auto stars = LinkStatus::Link::Stars;
    QTest::newRow("controller connecting")
        << controller << LinkState::Connecting << QString() << 0 << 0
        << "Controller: connecting to 127.0.0.1:4001" << false << false;
    QTest::newRow("controller connected")
        << controller << LinkState::Connected << QString() << 0 << 0
        << "Controller: connected to 127.0.0.1:4001" << false << true;
    QTest::newRow("controller lost, at once")
        << controller << LinkState::Lost << "closed by the controller" << 4000 << 0
        << "Controller: no connection since 12:00:00, next attempt in 4 s (127.0.0.1:4001: closed "
           "by the controller)"
        << true << false;
    // 4000 - 2500 leaves 1500 ms, shown as 2 s: a second that has begun counts whole, so the line
    // doesn't reach 0 s while time is left.
    QTest::newRow("controller lost, seconds counted up")
        << controller << LinkState::Lost << "Connection refused" << 4000 << 2500
        << "Controller: no connection since 12:00:00, next attempt in 2 s (127.0.0.1:4001: "
           "Connection refused)"
        << true << false;
    // 1200 ms is past the delay of 1000 ms. The line says now instead of a negative count, and the
    // link still counts as waiting.
    QTest::newRow("controller lost, the attempt due")
        << controller << LinkState::Lost << "Connection refused" << 1000 << 1200
        << "Controller: no connection since 12:00:00, next attempt now (127.0.0.1:4001: "
           "Connection refused)"
        << true << false;
    QTest::newRow("server connecting")
        << stars << LinkState::Connecting << QString() << 0 << 0
        << "Stars server: connecting to 127.0.0.1:6057" << false << false;
    QTest::newRow("server reached, verdict awaited")
        << stars << LinkState::Connected << QString() << 0 << 0
        << "Stars server: connected to 127.0.0.1:6057, waiting for admission" << false << false;
    // The phase is still Connected, but a detail that comes with it is read as the refusal: the
    // line turns from waiting for admission to not admitted.
    QTest::newRow("server refuses, connection not yet dropped")
        << stars << LinkState::Connected << "System>Quorvant Er: Bad key" << 0 << 0
        << "Stars server: not admitted (127.0.0.1:6057: System>Quorvant Er: Bad key)"
        << false << false;
    QTest::newRow("admitted")
        << stars << LinkState::Admitted << "Quorvant" << 0 << 0
        << "Stars server: admitted as Quorvant at 127.0.0.1:6057" << false << true;
    // 10000 - 3000 leaves 7 s. The time of day in the line is that of Set, not that of the
    // reading.
    QTest::newRow("refused, rejoining")
        << stars << LinkState::Refused << "System>Quorvant Er: Bad key" << 10000 << 3000
        << "Stars server: not admitted at 12:00:00, rejoining in 7 s (127.0.0.1:6057: "
           "System>Quorvant Er: Bad key)"
        << true << false;
    // A retry of 0 means that no attempt is planned, so there is no countdown and Waiting is
    // false.
    QTest::newRow("refused, no rejoin")
        << stars << LinkState::Refused << "System>Quorvant Er: Bad key" << 0 << 3000
        << "Stars server: not admitted at 12:00:00, no rejoin configured (127.0.0.1:6057: "
           "System>Quorvant Er: Bad key)"
        << false << false;
    QTest::newRow("server lost, rejoining")
        << stars << LinkState::Lost << "The remote host closed the connection" << 10000 << 0
        << "Stars server: no connection since 12:00:00, rejoining in 10 s (127.0.0.1:6057: The "
           "remote host closed the connection)"
        << true << false;
    QTest::newRow("server lost, no rejoin")
        << stars << LinkState::Lost << "Connection refused" << 0 << 60000
        << "Stars server: no connection since 12:00:00, no rejoin configured (127.0.0.1:6057: "
           "Connection refused)"
        << false << false;
}

void tst_LinkStatus::text()
{
    QFETCH(LinkStatus::Link, link);
    QFETCH(LinkState::Phase, phase);
    QFETCH(QString, detail);
    QFETCH(int, retryMs);
    QFETCH(int, laterMs);
    QFETCH(QString, text);
    QFETCH(bool, waiting);
    QFETCH(bool, up);

    LinkState state;
    state.phase = phase;
    state.host = QStringLiteral("127.0.0.1");
    // The rows write the port out in their expected text, so these numbers and the table have to
    // change together.
    state.port = link == LinkStatus::Link::Controller ? 4001 : 6057;
    state.detail = detail;
    state.retry = std::chrono::milliseconds(retryMs);
    LinkStatus status(link);
    status.Set(state, kToldAt);
    QCOMPARE(status.Text(kToldAt.addMSecs(laterMs)), text);
    QCOMPARE(status.Waiting(), waiting);
    QCOMPARE(status.Up(), up);
}

void tst_LinkStatus::notStarted()
{
    LinkStatus controller(LinkStatus::Link::Controller);
    QCOMPARE(controller.Text(kToldAt), QStringLiteral("Controller: not started"));
    // Before any Set there is no address to show; SetUnconfigured only adds the reason to the
    // line.
    controller.SetUnconfigured();
    QCOMPARE(controller.Text(kToldAt), QStringLiteral("Controller: not started (no ARIES.cfg)"));
    LinkStatus stars(LinkStatus::Link::Stars);
    stars.SetUnconfigured();
    QCOMPARE(stars.Text(kToldAt), QStringLiteral("Stars server: not started (no ARIES.cfg)"));
    QVERIFY(!stars.Up() && !stars.Waiting());
}

// Attempts that fail one after the other keep the time the connection went; the reason and
// the countdown are the last attempt's.
void tst_LinkStatus::downSinceTheFirstLoss()
{
    LinkStatus status(LinkStatus::Link::Controller);
    LinkState state;
    state.host = QStringLiteral("bench");
    state.port = 4001;
    // state lives outside the lambda, so host and port stay while phase, detail and retry are
    // replaced on each call. atMs counts from kToldAt.
    const auto tell = [&](LinkState::Phase phase, const QString &detail, int retryMs, int atMs) {
        state.phase = phase;
        state.detail = detail;
        state.retry = std::chrono::milliseconds(retryMs);
        status.Set(state, kToldAt.addMSecs(atMs));
    };
    tell(LinkState::Connected, QString(), 0, 0);
    tell(LinkState::Lost, QStringLiteral("closed by the controller"), 1000, 5000);
    tell(LinkState::Connecting, QString(), 0, 6000);
    tell(LinkState::Lost, QStringLiteral("Connection refused"), 2000, 6001);
    // The first loss at 5000 ms gives 12:00:05, and the Connecting in between doesn't clear it.
    // The last loss came at 6001 ms with a delay of 2000, so the attempt is due at 8001; read at
    // 6500, 1501 ms are left, which round up to 2 s.
    QCOMPARE(status.Text(kToldAt.addMSecs(6500)),
             QStringLiteral("Controller: no connection since 12:00:05, next attempt in 2 s "
                            "(bench:4001: Connection refused)"));
    // Back, and lost again: a new loss.
    tell(LinkState::Connected, QString(), 0, 9000);
    // 70000 ms after noon is 12:01:10. The Connected before it ended the first outage, so this
    // loss sets a new time.
    tell(LinkState::Lost, QStringLiteral("closed by the controller"), 1000, 70000);
    QCOMPARE(status.Text(kToldAt.addMSecs(70000)),
             QStringLiteral("Controller: no connection since 12:01:10, next attempt in 1 s "
                            "(bench:4001: closed by the controller)"));
}

QTEST_GUILESS_MAIN(tst_LinkStatus)
#include "tst_linkstatus.moc"
