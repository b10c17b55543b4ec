#include "requestfixture.h"
#include "testsupport.h"

#include <QLineEdit>
#include <QtTest>

// Soft limits (AX_LIMITS_n) on the requests that move axes, served through the window with the
// controller simulator and the Stars stand-in: what term1 is answered and what the controller
// is sent, or is not.
class tst_Limits : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void moves_data();
    void moves();
    void runs_data();
    void runs();
    void refusedRunEndsTheStandby();
    void relativeMoveDecidedWhenAxisMovedMeanwhile();
    void positionForgottenWhenControllerLost();
    void readFailsWhileControllerAway();
    void typedTextStaysRaw();

private:
    // Term1's request answered, and its position read by the program, so that it is known.
    void MakeKnown(const QString &channel, int axis, int position);

    RequestFixture *f = nullptr;
    static constexpr int axisCount = 3;
};

namespace {

// Theta and Phi have limits, Chi has none.
const QByteArray kAxes("AX_NAME_2 Theta\nAX_NAME_5 Phi\nAX_NAME_7 Chi\n"
                       "AX_LIMITS_2 -1000 1000\nAX_LIMITS_5 0 500\n");

QString Busy(const QString &channel, bool on)
{
    return QStringLiteral("Quorvant.%1>System _ChangedIsBusy %2").arg(channel).arg(on ? 1 : 0);
}

} // namespace

void tst_Limits::init()
{
    f = new RequestFixture(kAxes);
    QVERIFY(f->ok);
    QVERIFY(f->WaitReady(axisCount));
    f->ignorePositions = true;
    f->commands.clear();
}

void tst_Limits::cleanup()
{
    delete f;
    f = nullptr;
}

void tst_Limits::MakeKnown(const QString &channel, int axis, int position)
{
    f->sim.setPosition(axis, position);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.%1 GetValue").arg(channel)),
             QStringList{QStringLiteral("Quorvant.%1>term1 @GetValue %2").arg(channel).arg(position)});
    f->commands.clear();
}

void tst_Limits::moves_data()
{
    QTest::addColumn<int>("start");      // where Theta (axis 2) or Chi (axis 7) stands
    QTest::addColumn<bool>("known");     // read by a client's GetValue before the move
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("commands"); // the first ones sent after the request

    const QStringList none;
    const QString outside = QStringLiteral("Quorvant.Theta>term1 @SetValue Er: outside limits -1000..1000");
    const QString outsideRel =
        QStringLiteral("Quorvant.Theta>term1 @SetValueREL Er: outside limits -1000..1000");
    const auto ok = [](const QString &word, int value) {
        return QStringList{Busy(QStringLiteral("Theta"), true),
                           QStringLiteral("Quorvant.Theta>term1 @%1 %2 Ok:").arg(word).arg(value)};
    };

    QTest::newRow("absolute inside") << 0 << false << "term1>Quorvant.Theta SetValue 500"
                                     << ok("SetValue", 500) << QStringList{"APS2/4/500/0"};
    QTest::newRow("absolute at the high edge")
        << 0 << false << "term1>Quorvant.Theta SetValue 1000" << ok("SetValue", 1000)
        << QStringList{"APS2/4/1000/0"};
    QTest::newRow("absolute at the low edge")
        << 0 << false << "term1>Quorvant.Theta SetValue -1000" << ok("SetValue", -1000)
        << QStringList{"APS2/4/-1000/0"};
    QTest::newRow("absolute just above") << 0 << false << "term1>Quorvant.Theta SetValue 1001"
                                         << QStringList{outside} << none;
    QTest::newRow("absolute just below") << 0 << false << "term1>Quorvant.Theta SetValue -1001"
                                         << QStringList{outside} << none;
    QTest::newRow("absolute, least int") << 0 << false
                                         << "term1>Quorvant.Theta SetValue -2147483648"
                                         << QStringList{outside} << none;

    // A known position: decided at once, nothing read.
    QTest::newRow("relative, known, to the high edge")
        << 900 << true << "term1>Quorvant.Theta SetValueREL 100" << ok("SetValueREL", 100)
        << QStringList{"RPS2/4/100/0"};
    QTest::newRow("relative, known, to the low edge")
        << -900 << true << "term1>Quorvant.Theta SetValueREL -100" << ok("SetValueREL", -100)
        << QStringList{"RPS2/4/-100/0"};
    QTest::newRow("relative, known, just beyond") << 900 << true
                                                  << "term1>Quorvant.Theta SetValueREL 101"
                                                  << QStringList{outsideRel} << none;
    // Nothing wraps round: the sum is taken beyond int.
    QTest::newRow("relative, known, beyond int") << 900 << true
                                                 << "term1>Quorvant.Theta SetValueREL 2147483647"
                                                 << QStringList{outsideRel} << none;

    // No known position: read first, decided and answered once it is.
    QTest::newRow("relative, unknown, inside")
        << 900 << false << "term1>Quorvant.Theta SetValueREL 100" << ok("SetValueREL", 100)
        << QStringList{"RDP2", "RPS2/4/100/0"};
    QTest::newRow("relative, unknown, just beyond")
        << 900 << false << "term1>Quorvant.Theta SetValueREL 101" << QStringList{outsideRel}
        << QStringList{"RDP2"};
    QTest::newRow("relative, unknown, from outside back in")
        << 5000 << false << "term1>Quorvant.Theta SetValueREL -4500" << ok("SetValueREL", -4500)
        << QStringList{"RDP2", "RPS2/4/-4500/0"};

    // Without a key, no limits and no read.
    QTest::newRow("no limits, absolute")
        << 0 << false << "term1>Quorvant.Chi SetValue -2147483648"
        << QStringList{Busy(QStringLiteral("Chi"), true),
                       QStringLiteral("Quorvant.Chi>term1 @SetValue -2147483648 Ok:")}
        << QStringList{"APS7/4/-2147483648/0"};
    QTest::newRow("no limits, relative")
        << 0 << false << "term1>Quorvant.Chi SetValueREL 5000"
        << QStringList{Busy(QStringLiteral("Chi"), true),
                       QStringLiteral("Quorvant.Chi>term1 @SetValueREL 5000 Ok:")}
        << QStringList{"RPS7/4/5000/0"};
}

void tst_Limits::moves()
{
    QFETCH(int, start);
    QFETCH(bool, known);
    QFETCH(QString, line);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, commands);

    const bool chi = line.contains(QLatin1String(".Chi "));
    const QString channel = chi ? QStringLiteral("Chi") : QStringLiteral("Theta");
    const int axis = chi ? 7 : 2;
    if (known)
        MakeKnown(channel, axis, start);
    else
        f->sim.setPosition(axis, start);

    QCOMPARE(f->Request(line, int(answers.size())), answers);
    if (answers.size() == 1) {
        // Refused: nothing moved, nothing more was written; the next line is the answer to a
        // later request.
        QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.%1 GetValue").arg(channel)),
                 QStringList{QStringLiteral("Quorvant.%1>term1 @GetValue %2").arg(channel).arg(start)});
        QCOMPARE(f->commands, commands + QStringList{QStringLiteral("RDP%1").arg(axis)});
        return;
    }
    QTRY_VERIFY(f->commands.size() >= commands.size());
    QCOMPARE(f->commands.mid(0, commands.size()), commands);
    QTRY_VERIFY(f->sim.isMoving(axis) || f->sim.position(axis) != start);
}

void tst_Limits::runs_data()
{
    QTest::addColumn<int>("phiStart");
    QTest::addColumn<bool>("phiKnown");
    QTest::addColumn<QStringList>("moves"); // collected between Standby and SyncRun
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<bool>("read");            // Phi's position read before the run is decided
    QTest::addColumn<QStringList>("commands"); // the run's, when it starts

    const QString theta = QStringLiteral("term1>Quorvant.Theta SetValue %1");
    const QString phiRel = QStringLiteral("term1>Quorvant.Phi SetValueREL %1");
    const QStringList started{"Quorvant>term1 @SyncRun Ok:", Busy(QStringLiteral("Theta"), true),
                              Busy(QStringLiteral("Phi"), true)};
    const QStringList none;

    QTest::newRow("both inside, at the edges, Phi known")
        << 100 << true << QStringList{theta.arg(1000), phiRel.arg(400)} << started << false
        << QStringList{"MPI1/2/0/4", "MPI2/5/1/4", "MPS1/1000/2/400/0"};
    QTest::newRow("an absolute member outside")
        << 100 << true << QStringList{theta.arg(1001), phiRel.arg(400)}
        << QStringList{"Quorvant>term1 @SyncRun Er: outside limits -1000..1000"} << false << none;
    QTest::newRow("a relative member known, outside")
        << 100 << true << QStringList{theta.arg(0), phiRel.arg(401)}
        << QStringList{"Quorvant>term1 @SyncRun Er: outside limits 0..500"} << false << none;
    QTest::newRow("a relative member unknown, read, inside")
        << 100 << false << QStringList{theta.arg(0), phiRel.arg(400)} << started << true
        << QStringList{"MPI1/2/0/4", "MPI2/5/1/4", "MPS1/0/2/400/0"};
    QTest::newRow("a relative member unknown, read, outside")
        << 100 << false << QStringList{theta.arg(0), phiRel.arg(-101)}
        << QStringList{"Quorvant>term1 @SyncRun Er: outside limits 0..500"} << true << none;
    // Known to be outside already: refused at once, without a read.
    QTest::newRow("outside whatever the read would say")
        << 100 << false << QStringList{theta.arg(-5000), phiRel.arg(0)}
        << QStringList{"Quorvant>term1 @SyncRun Er: outside limits -1000..1000"} << false << none;
    QTest::newRow("a member without limits")
        << 100 << false << QStringList{"term1>Quorvant.Chi SetValueREL 99999", theta.arg(-1000)}
        << QStringList{"Quorvant>term1 @SyncRun Ok:", Busy(QStringLiteral("Chi"), true),
                       Busy(QStringLiteral("Theta"), true)}
        << false << QStringList{"MPI1/7/1/4", "MPI2/2/0/4", "MPS1/99999/2/-1000/0"};
}

void tst_Limits::runs()
{
    QFETCH(int, phiStart);
    QFETCH(bool, phiKnown);
    QFETCH(QStringList, moves);
    QFETCH(QStringList, answers);
    QFETCH(bool, read);
    QFETCH(QStringList, commands);

    if (phiKnown)
        MakeKnown(QStringLiteral("Phi"), 5, phiStart);
    else
        f->sim.setPosition(5, phiStart);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant Standby")),
             QStringList{"Quorvant>term1 @Standby Ok:"});
    for (const QString &line : std::as_const(moves))
        f->client->sendLine(line);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant SyncRun"), int(answers.size())), answers);
    const QStringList reads = read ? QStringList{"RDP5"} : QStringList{};
    if (commands.isEmpty()) {
        // Refused: nothing but the read was written; the next line answers a later request.
        QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta IsBusy")),
                 QStringList{"Quorvant.Theta>term1 @IsBusy 0"});
        QCOMPARE(f->commands, reads + QStringList{"STR2"});
        return;
    }
    QTRY_VERIFY(f->Commands().size() >= commands.size());
    QCOMPARE(f->commands.mid(0, reads.size()), reads);
    QCOMPARE(f->Commands().mid(0, commands.size()), commands);
}

// With no request that cancels a standby, a refused run must not leave it open: every later
// SyncRun would be refused the same way until a restart.
void tst_Limits::refusedRunEndsTheStandby()
{
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant Standby")),
             QStringList{"Quorvant>term1 @Standby Ok:"});
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta SetValue 2000"));
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant SyncRun")),
             QStringList{"Quorvant>term1 @SyncRun Er: outside limits -1000..1000"});
    // A move now is a single move, not collected.
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetValue 10"), 2),
             (QStringList{Busy(QStringLiteral("Theta"), true),
                          "Quorvant.Theta>term1 @SetValue 10 Ok:"}));
    QVERIFY(f->WaitFor(Busy(QStringLiteral("Theta"), false)));
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant SyncRun")),
             QStringList{"Quorvant>term1 @SyncRun Er: Has not Standby "});
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant Standby")),
             QStringList{"Quorvant>term1 @Standby Ok:"});
}

// The position a relative move starts from is the one where the last move ended, read at its
// end; a move typed meanwhile in the window leaves no position known.
void tst_Limits::relativeMoveDecidedWhenAxisMovedMeanwhile()
{
    f->sim.setPosition(2, 0);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetValue 900"), 2).last(),
             QStringLiteral("Quorvant.Theta>term1 @SetValue 900 Ok:"));
    // The read after the end, announced after the idle event, gives the position the next
    // relative move starts from.
    f->ignorePositions = false;
    QVERIFY(f->WaitFor(Busy(QStringLiteral("Theta"), false)));
    QTRY_VERIFY(f->received.indexOf(QStringLiteral("Quorvant.Theta>System _ChangedValue 900"),
                                    f->received.indexOf(Busy(QStringLiteral("Theta"), false)))
                > 0);
    f->ignorePositions = true;
    f->commands.clear();
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetValueREL 101")),
             QStringList{"Quorvant.Theta>term1 @SetValueREL Er: outside limits -1000..1000"});
    QCOMPARE(f->commands, QStringList{});

    // Typed text goes out raw and may move the axis where the program does not follow it.
    auto *input = f->window->findChild<QLineEdit *>(QStringLiteral("CMDInput"));
    input->setText(QStringLiteral("STR2"));
    QTest::keyClick(input, Qt::Key_Return);
    QTRY_COMPARE(f->commands, QStringList{"STR2"});
    f->sim.setPosition(2, 0);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetValueREL 101"), 2),
             (QStringList{Busy(QStringLiteral("Theta"), true),
                          "Quorvant.Theta>term1 @SetValueREL 101 Ok:"}));
    QCOMPARE(f->commands.mid(0, 3), (QStringList{"STR2", "RDP2", "RPS2/4/101/0"}));
}

// A controller that comes back may have been restarted or moved by hand: the next relative move
// reads first.
void tst_Limits::positionForgottenWhenControllerLost()
{
    MakeKnown(QStringLiteral("Theta"), 2, 900);
    const quint16 port = f->sim.serverPort();
    f->answers.clear();
    f->sim.close();
    f->sim.setPosition(2, -900);
    QVERIFY(f->sim.listen(QHostAddress::LocalHost, port));
    QVERIFY(f->WaitReady(axisCount));
    f->commands.clear();
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetValueREL 1500"), 2),
             (QStringList{Busy(QStringLiteral("Theta"), true),
                          "Quorvant.Theta>term1 @SetValueREL 1500 Ok:"}));
    QCOMPARE(f->commands.mid(0, 2), (QStringList{"RDP2", "RPS2/4/1500/0"}));
}

// The read a relative move needs fails like any command while the controller is away, with
// its reason, and nothing is announced.
void tst_Limits::readFailsWhileControllerAway()
{
    StateLines state;
    f->sim.close();
    QTRY_COMPARE(StateLines::startingWith(QStringLiteral("Controller connection lost")).size(), 1);
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetValueREL 10")),
             QStringList{"Quorvant>term1 @SetValueREL Er: controller not connected"});
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta Remote")),
             QStringList{"Quorvant.Theta>term1 @Remote Ok:"});
    // A run's read fails the run once.
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant Standby")),
             QStringList{"Quorvant>term1 @Standby Ok:"});
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta SetValueREL 10"));
    f->client->sendLine(QStringLiteral("term1>Quorvant.Phi SetValueREL 10"));
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant SyncRun")),
             QStringList{"Quorvant>term1 @SyncRun Er: controller not connected"});
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant Standby")),
             QStringList{"Quorvant>term1 @Standby Ok:"});
}

// Text typed in the window goes to the controller as it is, limits or not.
void tst_Limits::typedTextStaysRaw()
{
    f->sim.setPosition(2, 0);
    auto *input = f->window->findChild<QLineEdit *>(QStringLiteral("CMDInput"));
    input->setText(QStringLiteral("APS2/9/5000/0"));
    QTest::keyClick(input, Qt::Key_Return);
    QVERIFY(f->WaitFor(Busy(QStringLiteral("Theta"), false)));
    QCOMPARE(f->commands.first(), QStringLiteral("APS2/9/5000/0"));
    QCOMPARE(f->sim.position(2), 5000);
}

QTEST_MAIN(tst_Limits)
#include "tst_limits.moc"
