#include "requestfixture.h"
#include "testsupport.h"

#include <QtTest>
#include <QLineEdit>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// What a real controller takes over each command.
constexpr std::chrono::milliseconds kCommandTime = 3ms;
// Long enough for loopback bytes to arrive; used only where nothing may happen.
constexpr int kQuietMs = 100;

const QByteArray kAxes = "AX_NAME_2 Theta\nAX_NAME_5 Phi\nAX_NAME_7 Chi\n";

} // namespace

// A controller at a real pace whose link loses or delays one answer line, as a serial line or a
// terminal server may: the stop behind it is not held back, the other axes are still followed,
// the controller is not taken for lost, and a late answer reaches nobody.
class tst_LostAnswer : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void stopBehindLostAnswer_data();
    void stopBehindLostAnswer();
    void lostPollKeepsTheOthersFollowed();
    void lateAnswerReachesNobody();
    void typedStopAfterReconnection();

private:
    bool Start(const QByteArray &settings, RequestFixture::Link link, int axisCount);
    qsizetype Positions(const QString &channel) const;

    std::unique_ptr<RequestFixture> f;
    // Every line term1 received, position events included.
    QStringList all;
};

void tst_LostAnswer::cleanup()
{
    f.reset();
    all.clear();
}

bool tst_LostAnswer::Start(const QByteArray &settings, RequestFixture::Link link, int axisCount)
{
    f = std::make_unique<RequestFixture>(settings, link);
    if (!f->ok)
        return false;
    f->sim.setLatency(kCommandTime);
    if (!f->WaitReady(axisCount))
        return false;
    connect(f->client, &StarsLineClient::lineReceived, f->client,
            [this](const QString &line) { all << line; });
    f->received.clear();
    return true;
}

qsizetype tst_LostAnswer::Positions(const QString &channel) const
{
    return all.filter(QStringLiteral("Quorvant.%1>System _ChangedValue ").arg(channel)).size();
}

void tst_LostAnswer::stopBehindLostAnswer_data()
{
    QTest::addColumn<bool>("moving");
    QTest::newRow("no other traffic") << false;
    QTest::newRow("an axis moving and polled") << true;
}

// The answer to a query is lost; a stop sent right after it is written at once and answered,
// long before the query gives up, and the controller is not taken for lost.
void tst_LostAnswer::stopBehindLostAnswer()
{
    QFETCH(bool, moving);
    StateLines state;
    QVERIFY(Start(kAxes + "ARIES_TIMEOUT 2\n", RequestFixture::ThroughRelay, 3));
    f->ignorePositions = true;
    if (moving) {
        f->sim.setPosition(5, 0);
        QVERIFY(!f->Request(QStringLiteral("term1>Quorvant.Phi SetValue 1000000"), 2).isEmpty());
        QTRY_VERIFY(Positions(QStringLiteral("Phi")) > 0);
    }

    f->relay.loseNext("C\tRDP2\t");
    f->received.clear();
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta GetValue"));
    QTRY_COMPARE(f->relay.lost.size(), 1);
    f->client->sendLine(QStringLiteral("term1>Quorvant StopEmergency"));

    QVERIFY(f->WaitFor(QStringLiteral("Quorvant>term1 @StopEmergency Ok:")));
    QVERIFY(f->relay.passed.contains("STP0/1"));
    // The query is still waiting for its answer: the stop did not wait for it.
    QVERIFY2(f->received.filter(QStringLiteral("@GetValue Er:")).isEmpty(),
             qPrintable(f->received.join(u'|')));
    if (moving) {
        QVERIFY(!f->sim.isMoving(5));
        QCOMPARE(f->received.first(), QStringLiteral("Quorvant.Phi>System _ChangedIsBusy 0"));
    }
    // It gives up alone at the time-out; the link stays.
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant>term1 @GetValue Er: no answer from the controller"),
                       4000));
    QVERIFY(StateLines::startingWith(QStringLiteral("Controller connection lost")).isEmpty());
    QCOMPARE(f->relay.connections, 1);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta GetValue")),
             QStringList{"Quorvant.Theta>term1 @GetValue 0"});
}

// One poll's answer is lost while three axes move: the others' positions keep coming, and the
// lost one's again once that poll has given up at the time-out (until then its answer may still
// come, and a second read of the axis could not be told from it).
void tst_LostAnswer::lostPollKeepsTheOthersFollowed()
{
    StateLines state;
    QVERIFY(Start(kAxes + "ARIES_TIMEOUT 3\n", RequestFixture::ThroughRelay, 3));
    for (const char *channel : {"Theta", "Phi", "Chi"})
        f->client->sendLine(QStringLiteral("term1>Quorvant.%1 SetValue 1000000").arg(QLatin1String(channel)));
    QTRY_VERIFY(Positions(QStringLiteral("Theta")) > 0 && Positions(QStringLiteral("Chi")) > 0);

    f->relay.loseNext("C\tRDP2\t");
    QTRY_COMPARE(f->relay.lost.size(), 1);
    const qsizetype theta = Positions(QStringLiteral("Theta"));
    const qsizetype phi = Positions(QStringLiteral("Phi"));
    const qsizetype chi = Positions(QStringLiteral("Chi"));
    // Well within the time-out, which the lost poll alone waits for.
    QTRY_VERIFY_WITH_TIMEOUT(Positions(QStringLiteral("Phi")) >= phi + 5
                                 && Positions(QStringLiteral("Chi")) >= chi + 5,
                             2000);
    QTRY_VERIFY_WITH_TIMEOUT(Positions(QStringLiteral("Theta")) >= theta + 3, 5000);
    QVERIFY(StateLines::startingWith(QStringLiteral("Controller connection lost")).isEmpty());
    QCOMPARE(f->relay.connections, 1);
}

// An answer that comes after its query has given up reaches nobody, and the next query of the
// same axis gets its own answer.
void tst_LostAnswer::lateAnswerReachesNobody()
{
    QVERIFY(Start(kAxes + "ARIES_TIMEOUT 1\n", RequestFixture::ThroughRelay, 3));
    f->ignorePositions = true;
    // Another axis moves, so that lines keep coming while the answer is late.
    QVERIFY(!f->Request(QStringLiteral("term1>Quorvant.Phi SetValue 1000000"), 2).isEmpty());
    f->sim.setPosition(2, 111);
    f->relay.withholdNext("C\tRDP2\t");
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta GetValue"), 1, 3000),
             QStringList{"Quorvant>term1 @GetValue Er: no answer from the controller"});

    f->sim.setPosition(2, 222);
    f->relay.releaseWithheld();
    // The late line reaches the program before the next query is written.
    QTest::qWait(kQuietMs);
    // Not cleared: a late answer passed on to anyone would stand here.
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta GetValue"));
    QTRY_VERIFY(f->received.contains(QStringLiteral("Quorvant.Theta>term1 @GetValue 222")));
    QVERIFY(f->received.filter(QStringLiteral("@GetValue 111")).isEmpty());
}

// After a reconnection the speed tables are read again; a stop typed on the command line goes
// ahead of those reads, as a client's does.
void tst_LostAnswer::typedStopAfterReconnection()
{
    QByteArray axes;
    for (int axis = 1; axis <= 10; ++axis)
        axes += "AX_NAME_" + QByteArray::number(axis) + " A" + QByteArray::number(axis) + '\n';
    QVERIFY(Start(axes, RequestFixture::Direct, 10));
    const quint16 port = f->sim.serverPort();

    f->sim.close();
    QVERIFY(f->sim.listen(QHostAddress::LocalHost, port));
    f->commands.clear();
    QTRY_VERIFY_WITH_TIMEOUT(f->commands.filter(QStringLiteral("RTB")).size() >= 1, 5000);

    auto *input = f->window->findChild<QLineEdit *>(QStringLiteral("CMDInput"));
    input->setText(QStringLiteral("STP5/1"));
    const qsizetype typedAt = f->commands.size();
    QTest::keyClick(input, Qt::Key_Return);
    QTRY_VERIFY(f->commands.contains(QStringLiteral("STP5/1")));
    // Behind at most the read under way and one more that was on its way.
    QVERIFY2(f->commands.indexOf(QStringLiteral("STP5/1")) - typedAt <= 2,
             qPrintable(f->commands.mid(typedAt).join(u' ')));
    QVERIFY(f->commands.filter(QStringLiteral("RTB")).size() < 12 * 10);
}

QTEST_MAIN(tst_LostAnswer)
#include "tst_lostanswer.moc"
