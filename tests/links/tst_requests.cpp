/*
 * Drives the window as the Stars client term1 would and compares the lines that come back, the
 * commands that reach the simulated controller and the simulator's own positions and speed slots.
 * Qt Test builds a new fixture before a test function or data row and deletes it afterwards, so
 * speed selections, standby state and simulator settings do not leak from one case to the next.
 * Functions ending in _data fill the table that the function of the same name fetches by column
 * name. Most steps send one request and compare the exact list of lines it brings, so an
 * unexpected extra event fails the test as surely as a wrong answer. The recorded commands and
 * received lines accumulate, which is why tests clear them before the part they judge.
 */
#include "requestfixture.h"

#include <QtTest>
#include <QLineEdit>
#include <QPlainTextEdit>

// Every Stars request served through the window, with the controller simulator and the Stars
// stand-in on loopback; what term1 receives and what the controller is sent are checked.
class tst_Requests : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds init and cleanup by these names among the private slots and runs them around
    // each test function and each data row. Renamed, they would be run as ordinary tests and f
    // would stay null.
    void init();
    void cleanup();

    void queries_data();
    void queries();
    void speedSelection();
    void moveEventsAnswerAndEnd();
    void relativeMoveAtHighSpeed();
    void moveRefused_data();
    void moveRefused();
    void busyAxisRefused();
    void secondMoveRefusedWhileFirstWaits_data();
    void secondMoveRefusedWhileFirstWaits();
    void typedMoveIsTracked();
    void typedTextThatIsNoMove_data();
    void typedTextThatIsNoMove();
    void stops_data();
    void stops();
    void stopEndsMove();
    void remote();
    void setSpeed_data();
    void setSpeed();
    void setSpeedOnEmptyChannelName();
    void setSpeedBeforeTablesRead_data();
    void setSpeedBeforeTablesRead();
    void standbyCycle();
    void standbyRefusals();
    void tooManyStandbyAxes();
    void controllerError_data();
    void controllerError();
    void errorOnRunEndsIt();
    void pollErrorGoesNowhere();

private:
    // A fixture whose controller the test can hold back, with time enough for that.
    bool Relayed();

    // Owned here through a raw pointer. Relayed() replaces the object, so a pointer taken from the
    // old fixture, such as a child widget of its window, must not be used after that call.
    RequestFixture *f = nullptr;
    // Must equal the number of AX_NAME lines in kAxes, the one without a usable name included:
    // axes 2, 5, 0, 7 and 9.
    static constexpr int axisCount = 5;
};

namespace {

// The names the requests use and the axis numbers the commands carry: Theta is 2, Phi is 5, Zero
// is 0 and Chi is 7, written with a leading zero on purpose. Axis 9 has an empty name, and axis 3
// is left out so that a move can be typed for an axis that has no channel. Changing a number here
// changes expected commands throughout the tests.
const QByteArray kAxes("AX_NAME_2 Theta\nAX_NAME_5 Phi\nAX_NAME_0 Zero\nAX_NAME_07 Chi\n"
                       "AX_NAME_9 #\n");
// Long enough for loopback bytes to arrive and for polls to show; used where nothing may happen.
constexpr int kPollsWouldShowMs = 250;

} // namespace

void tst_Requests::init()
{
    f = new RequestFixture(kAxes);
    QVERIFY(f->ok);
    QVERIFY(f->WaitReady(axisCount));
    // What was sent and received while the window connected is dropped, so that commands.first()
    // in a test is the first command the test itself caused.
    f->commands.clear();
    f->answers.clear();
}

void tst_Requests::cleanup()
{
    // The pointer is reset because both cleanup and Relayed() delete whatever f holds; deleting
    // null does nothing, deleting an old pointer again would be an error.
    delete f;
    f = nullptr;
}

// Swaps the fixture from init() for a new one and returns without waiting for it to be ready, so
// the caller can still hold the relay or reject commands before the first reads. The caller must
// wait for readiness itself, and the commands recorded during connection are not cleared. The
// result is returned because a QVERIFY in here would leave only this helper, not the test.
bool tst_Requests::Relayed()
{
    delete f;
    f = new RequestFixture(kAxes + "ARIES_TIMEOUT 30\n", RequestFixture::ThroughRelay);
    return f->ok;
}

// An answer comes from the name that was addressed, even when no such channel exists: a request to
// Quorvant.Nope is answered by Quorvant.Nope with Er:. The refused rows expect no command, so the
// name is resolved before anything goes to the controller.
void tst_Requests::queries_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("command"); // sent to the controller, empty for none

    QTest::newRow("GetValue") << "term1>Quorvant.Theta GetValue"
                              << "Quorvant.Theta>term1 @GetValue 350" << "RDP2";
    QTest::newRow("GetValue ignores extra words") << "term1>Quorvant.Theta GetValue x y"
                                                  << "Quorvant.Theta>term1 @GetValue 350" << "RDP2";
    // Zero is a real axis number, so a lookup that took 0 to mean "not found" would fail here.
    QTest::newRow("IsBusy on axis 0") << "term1>Quorvant.Zero IsBusy"
                                      << "Quorvant.Zero>term1 @IsBusy 0" << "STR0";
    // M is the answer before any selection has been made, and the empty command column shows that
    // the controller is not asked for it.
    QTest::newRow("GetSpeedSelected never selected")
        << "term1>Quorvant.Phi GetSpeedSelected" << "Quorvant.Phi>term1 @GetSpeedSelected M" << "";
    QTest::newRow("GetValue unknown channel") << "term1>Quorvant.Nope GetValue"
                                              << "Quorvant.Nope>term1 @GetValue Er:" << "";
    QTest::newRow("GetValue wrong case") << "term1>Quorvant.theta GetValue"
                                         << "Quorvant.theta>term1 @GetValue Er:" << "";
    QTest::newRow("IsBusy without channel") << "term1>Quorvant IsBusy"
                                            << "Quorvant>term1 @IsBusy Er:" << "";
    QTest::newRow("IsBusy with channel as parameter")
        << "term1>Quorvant IsBusy Theta" << "Quorvant>term1 @IsBusy Er:" << "";
    QTest::newRow("GetSpeedSelected unknown channel")
        << "term1>Quorvant.X GetSpeedSelected" << "Quorvant.X>term1 @GetSpeedSelected Er:" << "";
}

void tst_Requests::queries()
{
    QFETCH(QString, line);
    QFETCH(QString, answer);
    QFETCH(QString, command);

    // Gives the two successful GetValue rows their 350. The other rows do not depend on it.
    f->sim.setPosition(2, 350);
    QCOMPARE(f->Request(line), QStringList{answer});
    // An empty command column has to become an empty list; a list holding one empty string would
    // not compare equal to no commands.
    QCOMPARE(f->commands, command.isEmpty() ? QStringList() : QStringList{command});
}

// The selection is kept per axis inside the window: Theta goes to L and then H while Phi still
// reports M, and the controller is sent nothing. A selection needs a channel that matches exactly,
// so the bare node and THETA are both refused.
void tst_Requests::speedSelection()
{
    QCOMPARE(f->Request("term1>Quorvant.Theta SpeedLow"),
             QStringList{"Quorvant.Theta>term1 @SpeedLow Ok:"});
    QCOMPARE(f->Request("term1>Quorvant.Theta GetSpeedSelected"),
             QStringList{"Quorvant.Theta>term1 @GetSpeedSelected L"});
    QCOMPARE(f->Request("term1>Quorvant.Theta SpeedHigh"),
             QStringList{"Quorvant.Theta>term1 @SpeedHigh Ok:"});
    QCOMPARE(f->Request("term1>Quorvant.Theta GetSpeedSelected"),
             QStringList{"Quorvant.Theta>term1 @GetSpeedSelected H"});
    QCOMPARE(f->Request("term1>Quorvant.Phi GetSpeedSelected"),
             QStringList{"Quorvant.Phi>term1 @GetSpeedSelected M"});
    QCOMPARE(f->Request("term1>Quorvant SpeedMiddle"),
             QStringList{"Quorvant>term1 @SpeedMiddle Er:"});
    QCOMPARE(f->Request("term1>Quorvant.THETA SpeedLow"),
             QStringList{"Quorvant.THETA>term1 @SpeedLow Er:"});
    QVERIFY(f->commands.isEmpty());
}

void tst_Requests::moveEventsAnswerAndEnd()
{
    f->sim.setPosition(2, 0);
    // Two lines are awaited because the busy event goes out ahead of the answer. The Ok means that
    // the move was accepted, not that it has finished.
    const QStringList first = f->Request("term1>Quorvant.Theta SetValue 900", 2);
    QCOMPARE(first, (QStringList{"Quorvant.Theta>System _ChangedIsBusy 1",
                                 "Quorvant.Theta>term1 @SetValue 900 Ok:"}));
    QVERIFY(f->WaitFor("Quorvant.Theta>System _ChangedIsBusy 0"));
    QCOMPARE(f->sim.position(2), 900);
    // The second field is the speed slot. With nothing selected the middle speed applies, which is
    // slot 4, the same slot that SetMiddleSpeed writes in setSpeed_data().
    QCOMPARE(f->commands.first(), QStringLiteral("APS2/4/900/0"));

    // Position events while moving, the last one (read at the end) before the idle event.
    const QStringList all = f->received;
    // Collects the text after the last space of each position event, so "_ChangedValue 900" yields
    // "900".
    QStringList values;
    for (const QString &line : all)
        if (line.startsWith(QLatin1String("Quorvant.Theta>System _ChangedValue ")))
            values << line.section(QLatin1Char(' '), -1);
    // At least two events are required, to show that the axis is polled repeatedly during the move
    // and not just read once at its end. On failure the received lines are printed.
    QVERIFY2(values.size() >= 2, qPrintable(all.join(QLatin1Char('|'))));
    QVERIFY(all.indexOf("Quorvant.Theta>System _ChangedIsBusy 0")
            > all.indexOf("Quorvant.Theta>System _ChangedValue " + values.first()));
    // The window logs every controller answer, the move's own included.
    auto *log = f->window->findChild<QPlainTextEdit *>(QStringLiteral("TextDisp"));
    // Retried, because the text may reach the log a little after the event has reached the client.
    QTRY_VERIFY(log->toPlainText().contains(QLatin1String("APS2")));
}

// A relative move is passed on as the signed distance and not turned into a target: from 100, -20
// goes out as RPS5/9/-20/0 and the simulator ends at 80. Slot 9 comes from the SpeedHigh selected
// just before.
void tst_Requests::relativeMoveAtHighSpeed()
{
    f->sim.setPosition(5, 100);
    f->Request("term1>Quorvant.Phi SpeedHigh");
    QCOMPARE(f->Request("term1>Quorvant.Phi SetValueREL -20", 2),
             (QStringList{"Quorvant.Phi>System _ChangedIsBusy 1",
                          "Quorvant.Phi>term1 @SetValueREL -20 Ok:"}));
    QVERIFY(f->WaitFor("Quorvant.Phi>System _ChangedIsBusy 0"));
    QCOMPARE(f->commands.first(), QStringLiteral("RPS5/9/-20/0"));
    QCOMPARE(f->sim.position(5), 80);
}

// A move takes exactly one whole number that fits an int. A refusal for a bad value or channel
// leaves the parameters out of the answer ("@SetValue Er:"), whereas an accepted or busy one
// echoes them ("@SetValue 900 Ok:").
void tst_Requests::moveRefused_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answer");

    QTest::newRow("no value") << "term1>Quorvant.Theta SetValue" << "Quorvant.Theta>term1 @SetValue Er:";
    QTest::newRow("two values") << "term1>Quorvant.Theta SetValue 10 20"
                                << "Quorvant.Theta>term1 @SetValue Er:";
    QTest::newRow("letters") << "term1>Quorvant.Theta SetValue abc"
                             << "Quorvant.Theta>term1 @SetValue Er:";
    QTest::newRow("decimal point") << "term1>Quorvant.Theta SetValue 100.5"
                                   << "Quorvant.Theta>term1 @SetValue Er:";
    QTest::newRow("exponent") << "term1>Quorvant.Theta SetValueREL 1e3"
                              << "Quorvant.Theta>term1 @SetValueREL Er:";
    // 4294967296 is 2 to the power 32, so cutting it to 32 bits would give 0 and send the axis to
    // a valid but wrong position.
    QTest::newRow("beyond 32 bits") << "term1>Quorvant.Theta SetValue 4294967296"
                                    << "Quorvant.Theta>term1 @SetValue Er:";
    QTest::newRow("unknown channel") << "term1>Quorvant.Nope SetValue 5"
                                     << "Quorvant.Nope>term1 @SetValue Er:";
    QTest::newRow("wrong case") << "term1>Quorvant.phi SetValueREL 5"
                                << "Quorvant.phi>term1 @SetValueREL Er:";
    QTest::newRow("no channel") << "term1>Quorvant SetValue Theta 5" << "Quorvant>term1 @SetValue Er:";
}

void tst_Requests::moveRefused()
{
    QFETCH(QString, line);
    QFETCH(QString, answer);
    f->sim.setPosition(2, 77);
    QCOMPARE(f->Request(line), QStringList{answer});
    // Nothing moved and nothing was announced: the next line is the answer to a later request.
    QCOMPARE(f->Request("term1>Quorvant.Theta GetValue"),
             QStringList{"Quorvant.Theta>term1 @GetValue 77"});
    // The RDP2 belongs to the GetValue just sent, so the refused request itself caused no command
    // at all.
    QCOMPARE(f->commands, QStringList{"RDP2"});
}

// Low speed and a distant target keep Theta moving long enough for the second request. The refusal
// applies per axis and carries the value back with the reason, as in "-5 Er: Busy".
void tst_Requests::busyAxisRefused()
{
    f->sim.setPosition(2, 0);
    f->Request("term1>Quorvant.Theta SpeedLow");
    f->Request("term1>Quorvant.Theta SetValue 100000", 2);
    QTRY_VERIFY(f->sim.isMoving(2));
    QCOMPARE(f->Request("term1>Quorvant.Theta SetValue -5"),
             QStringList{"Quorvant.Theta>term1 @SetValue -5 Er: Busy"});
    // Another axis is not busy.
    QCOMPARE(f->Request("term1>Quorvant.Phi SetValueREL 1", 2).last(),
             QStringLiteral("Quorvant.Phi>term1 @SetValueREL 1 Ok:"));
    // Stop sent to the node without a channel goes out as STP0/0 and ends Theta's long move, so
    // the test need not wait for 100000 to be reached.
    f->Request("term1>Quorvant Stop");
    QVERIFY(f->WaitFor("Quorvant.Theta>System _ChangedIsBusy 0"));
}

// The two rows make the first move wait in different ways: as a single move queued behind a query,
// and as part of a synchronised run whose start is queued behind it. The refusal must be the same
// in both.
void tst_Requests::secondMoveRefusedWhileFirstWaits_data()
{
    QTest::addColumn<QStringList>("before"); // sent first
    QTest::addColumn<QStringList>("packet"); // sent in one piece while the controller is held
    QTest::addColumn<QStringList>("answers"); // what the packet gets at once
    QTest::addColumn<QString>("move");        // the one move of Theta that reaches the controller

    QTest::newRow("two moves in one packet")
        << QStringList{}
        << QStringList{"term1>Quorvant.Phi GetValue", "term1>Quorvant.Theta SetValue 100000",
                       "term1>Quorvant.Theta SetValue 50000"}
        << QStringList{"Quorvant.Theta>term1 @SetValue 100000 Ok:",
                       "Quorvant.Theta>term1 @SetValue 50000 Er: Busy"}
        << "APS2/0/100000/0";
    // The first move is already collected in standby when the packet arrives, so it appears as a
    // run entry: entry 1, axis 2, 0 for an absolute move, slot 0 for the low speed selected
    // before.
    QTest::newRow("move overlapping a synchronised run")
        << QStringList{"term1>Quorvant Standby", "term1>Quorvant.Theta SetValue 100000"}
        << QStringList{"term1>Quorvant.Phi GetValue", "term1>Quorvant SyncRun",
                       "term1>Quorvant.Theta SetValue 50000"}
        << QStringList{"Quorvant>term1 @SyncRun Ok:",
                       "Quorvant.Theta>term1 @SetValue 50000 Er: Busy"}
        << "MPI1/2/0/0";
}

// A move holds its axis from the moment it is accepted, not only once it has been written, so
// a second move for the axis that comes while the first still waits is refused at once.
void tst_Requests::secondMoveRefusedWhileFirstWaits()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, packet);
    QFETCH(QStringList, answers);
    QFETCH(QString, move);

    // Has to come before anything is set on f, since it replaces the fixture and its simulator.
    QVERIFY(Relayed());
    QVERIFY(f->WaitReady(axisCount));
    f->sim.setPosition(2, 0);
    // Slow enough that Theta is still on its way when the test stops it.
    f->Request(QStringLiteral("term1>Quorvant.Theta SpeedLow"));
    f->received.clear();
    for (const QString &line : std::as_const(before))
        f->client->sendLine(line);
    // A move collected in standby gets no answer to wait for. Remote is answered after the lines
    // sent ahead of it, so its Ok shows that they have been taken in.
    f->client->sendLine(QStringLiteral("term1>Quorvant Remote"));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant>term1 @Remote Ok:")));

    // With the controller held back the query waits, so the move after it is not yet written
    // when the second one comes.
    f->relay.hold(true);
    f->received.clear();
    // Joined with newlines into one write, so that the second move is there right behind the first
    // and no controller answer can come in between.
    f->client->sendLine(packet.join(u'\n'));
    for (const QString &line : std::as_const(answers))
        QVERIFY2(f->WaitFor(line), qPrintable(f->received.join(u'|')));
    f->relay.hold(false);

    // Theta moves on the first move alone, polled and busy.
    QTRY_VERIFY(f->received.filter(QStringLiteral("Quorvant.Theta>System _ChangedValue ")).size()
                >= 2);
    QVERIFY(f->sim.isMoving(2));
    // Picks out commands that move axis 2 in either form, APS2/... or MPI1/2/..., and passes over
    // the speed table reads and polls, which are in the list as well because Relayed() does not
    // clear it.
    QCOMPARE(f->commands.filter(QRegularExpression(QStringLiteral("^(APS|MPI\\d/)2"))),
             QStringList{move});
    // This form without a value is how an error from the controller is passed on. The busy refusal
    // has the value between the word and Er:, so it does not match.
    QVERIFY(f->received.filter(QStringLiteral("@SetValue Er:")).isEmpty());
    QCOMPARE(f->received.count(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 1")), 1);
    // Theta is still being polled and a position event may arrive at any moment. The exact
    // comparison below works only with those events left out.
    f->ignorePositions = true;
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetValue 0")),
             QStringList{"Quorvant.Theta>term1 @SetValue 0 Er: Busy"});

    // Its end is announced once, at the stop, before the stop's answer.
    f->received.clear();
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta Stop"));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Theta>term1 @Stop Ok:")));
    QCOMPARE(f->received.count(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0")), 1);
    // Both lines are known to be present by now, so neither index is -1 and the comparison really
    // tests the order.
    QVERIFY(f->received.indexOf(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0"))
            < f->received.indexOf(QStringLiteral("Quorvant.Theta>term1 @Stop Ok:")));
    QVERIFY(!f->sim.isMoving(2));
}

// A move typed on the command line is tracked like a requested one: busy, polled, and
// announced on the axis's channel.
void tst_Requests::typedMoveIsTracked()
{
    f->sim.setPosition(2, 0);
    f->received.clear();
    auto *input = f->window->findChild<QLineEdit *>(QStringLiteral("CMDInput"));
    QTest::keyClicks(input, QStringLiteral("APS2/0/400/0"));
    QTest::keyClick(input, Qt::Key_Return);

    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 1")));
    QTRY_VERIFY(!f->received.filter(QStringLiteral("Quorvant.Theta>System _ChangedValue ")).isEmpty());
    // The busy event must be ahead of the first position event, so a client never sees a position
    // change from an axis it believes idle.
    QCOMPARE(f->received.first(), QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 1"));
    f->ignorePositions = true;
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetValue 5")),
             QStringList{"Quorvant.Theta>term1 @SetValue 5 Er: Busy"});
    f->ignorePositions = false;

    // The end comes with the controller's answer, which is logged, then the last position.
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0")));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Theta>System _ChangedValue 400")));
    QCOMPARE(f->received.count(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0")), 1);
    auto *log = f->window->findChild<QPlainTextEdit *>(QStringLiteral("TextDisp"));
    QTRY_VERIFY(log->toPlainText().contains(QLatin1String("C APS2 400")));
    QCOMPARE(f->commands.first(), QStringLiteral("APS2/0/400/0"));
    // Accepted again, which shows that the end of the typed move released the axis and did not
    // merely announce it.
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetValue 0"), 2),
             (QStringList{"Quorvant.Theta>System _ChangedIsBusy 1",
                          "Quorvant.Theta>term1 @SetValue 0 Ok:"}));
    // The move back to 0 must be over before the lists are cleared, or its events would be counted
    // against axis 3 below.
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0")));

    // An axis without a channel is tracked too, with nothing to announce from.
    f->received.clear();
    f->commands.clear();
    input->setText(QStringLiteral("RPS3/0/400/0"));
    QTest::keyClick(input, Qt::Key_Return);
    // Two position reads of axis 3 show that it is polled although it has no name in kAxes.
    QTRY_VERIFY(f->commands.count(QStringLiteral("RDP3")) >= 2);
    QTRY_VERIFY(!f->sim.isMoving(3));
    // Absence cannot be waited for, so the test gives a stray event time to arrive before it
    // checks that nothing was received.
    QTest::qWait(kPollsWouldShowMs);
    QCOMPARE(f->received, QStringList());
}

// Three ways for typed text to look like a move without being tracked as one: an axis that cannot
// be parsed, an axis number out of range and a command word in the wrong case. The last one names
// axis 2, the axis that the test then moves.
void tst_Requests::typedTextThatIsNoMove_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("axis that is no number") << "APSx/4/100/0";
    QTest::newRow("axis past the table") << "APS33/4/100/0";
    QTest::newRow("lower-case word") << "aps2/4/100/0";
}

// Text whose axis cannot be read marks nothing and holds nothing back: a request behind it is
// answered at once.
void tst_Requests::typedTextThatIsNoMove()
{
    QFETCH(QString, text);

    f->sim.setPosition(2, 0);
    auto *input = f->window->findChild<QLineEdit *>(QStringLiteral("CMDInput"));
    input->setText(text);
    QTest::keyClick(input, Qt::Key_Return);
    // The text still goes to the controller exactly as typed. Only the tracking as a move is left
    // out.
    QTRY_COMPARE(f->commands, QStringList{text});
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta GetValue")),
             QStringList{"Quorvant.Theta>term1 @GetValue 0"});
    // Getting the busy event and Ok shows that the typed text did not leave axis 2 marked as
    // moving.
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Theta SetValue 3"), 2),
             (QStringList{"Quorvant.Theta>System _ChangedIsBusy 1",
                          "Quorvant.Theta>term1 @SetValue 3 Ok:"}));
}

// The second field of STP tells the two requests apart: 0 for Stop, 1 for StopEmergency. A node
// without a channel and axis 0 both give STP0/0. An unknown or misspelt channel must send nothing;
// falling back to the node's form would stop axes that the client did not name.
void tst_Requests::stops_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("command");

    QTest::newRow("Stop without channel") << "term1>Quorvant Stop" << "Quorvant>term1 @Stop Ok:"
                                          << "STP0/0";
    QTest::newRow("StopEmergency on a channel")
        << "term1>Quorvant.Theta StopEmergency" << "Quorvant.Theta>term1 @StopEmergency Ok:"
        << "STP2/1";
    QTest::newRow("Stop on axis 0") << "term1>Quorvant.Zero Stop" << "Quorvant.Zero>term1 @Stop Ok:"
                                    << "STP0/0";
    // The configured 07 is read as a number and sent as 7.
    QTest::newRow("Stop on a leading-zero axis")
        << "term1>Quorvant.Chi Stop" << "Quorvant.Chi>term1 @Stop Ok:" << "STP7/0";
    QTest::newRow("Stop unknown channel") << "term1>Quorvant.Nope Stop"
                                          << "Quorvant.Nope>term1 @Stop Er:" << "";
    QTest::newRow("Stop wrong case") << "term1>Quorvant.theta Stop" << "Quorvant.theta>term1 @Stop Er:"
                                     << "";
}

void tst_Requests::stops()
{
    QFETCH(QString, line);
    QFETCH(QString, answer);
    QFETCH(QString, command);
    f->ignorePositions = true;
    QCOMPARE(f->Request(line), QStringList{answer});
    QCOMPARE(f->Commands(), command.isEmpty() ? QStringList() : QStringList{command});
}

void tst_Requests::stopEndsMove()
{
    f->sim.setPosition(2, 0);
    f->Request("term1>Quorvant.Theta SpeedLow");
    f->Request("term1>Quorvant.Theta SetValue 100000", 2);
    QTRY_VERIFY(f->sim.isMoving(2));
    f->received.clear();
    f->client->sendLine("term1>Quorvant.Theta Stop");
    QVERIFY(f->WaitFor("Quorvant.Theta>term1 @Stop Ok:"));
    QVERIFY(f->WaitFor("Quorvant.Theta>System _ChangedIsBusy 0"));
    QVERIFY(!f->sim.isMoving(2));
    // Ending short of the target shows that the stop ended the move, not its normal arrival.
    QVERIFY(f->sim.position(2) < 100000);
}

// Remote is answered Ok whatever the channel or parameters, and sends nothing to the controller.
// Other tests rely on this to mark the point up to which their earlier lines have been handled.
void tst_Requests::remote()
{
    QCOMPARE(f->Request("term1>Quorvant.Nope Remote"), QStringList{"Quorvant.Nope>term1 @Remote Ok:"});
    QCOMPARE(f->Request("term1>Quorvant Remote 1 2"), QStringList{"Quorvant>term1 @Remote Ok:"});
    QVERIFY(f->commands.isEmpty());
}

// Low, middle and high speed are stored in slots 0, 4 and 9. The checks run in a fixed order,
// channel name, then missing parameter, then validity of the number, and the first that fails
// decides the text of the answer.
void tst_Requests::setSpeed_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("slot"); // -1: nothing written
    QTest::addColumn<int>("speed");

    QTest::newRow("SetLowSpeed") << "term1>Quorvant.Theta SetLowSpeed 500"
                                 << "Quorvant.Theta>term1 @SetLowSpeed Ok:" << 0 << 500;
    QTest::newRow("SetMiddleSpeed, extra words ignored")
        << "term1>Quorvant.Theta SetMiddleSpeed 500 9" << "Quorvant.Theta>term1 @SetMiddleSpeed Ok:"
        << 4 << 500;
    QTest::newRow("SetHighSpeed") << "term1>Quorvant.Theta SetHighSpeed 500"
                                  << "Quorvant.Theta>term1 @SetHighSpeed Ok:" << 9 << 500;
    QTest::newRow("speed 1, the least") << "term1>Quorvant.Theta SetHighSpeed 1"
                                        << "Quorvant.Theta>term1 @SetHighSpeed Ok:" << 9 << 1;
    // Both the channel and the speed are wrong here, so the row fixes which of the two errors is
    // reported.
    QTest::newRow("unknown channel before missing speed")
        << "term1>Quorvant.Nope SetHighSpeed" << "Quorvant.Nope>term1 @SetHighSpeed Er: unknown channel name"
        << -1 << 0;
    QTest::newRow("wrong case") << "term1>Quorvant.THETA SetLowSpeed 5"
                                << "Quorvant.THETA>term1 @SetLowSpeed Er: unknown channel name" << -1
                                << 0;
    QTest::newRow("missing speed") << "term1>Quorvant.Theta SetLowSpeed"
                                   << "Quorvant.Theta>term1 @SetLowSpeed Er: missing parameters" << -1
                                   << 0;
    QTest::newRow("speed not a number") << "term1>Quorvant.Theta SetLowSpeed fast"
                                        << "Quorvant.Theta>term1 @SetLowSpeed Er: invalid speed" << -1
                                        << 0;
    QTest::newRow("speed with decimals") << "term1>Quorvant.Theta SetHighSpeed 2.5"
                                         << "Quorvant.Theta>term1 @SetHighSpeed Er: invalid speed" << -1
                                         << 0;
    // A speed of 0 or less would go out as it is, and the controller take it.
    QTest::newRow("speed 0") << "term1>Quorvant.Theta SetLowSpeed 0"
                             << "Quorvant.Theta>term1 @SetLowSpeed Er: invalid speed" << -1 << 0;
    QTest::newRow("negative speed") << "term1>Quorvant.Theta SetLowSpeed -5"
                                    << "Quorvant.Theta>term1 @SetLowSpeed Er: invalid speed" << -1
                                    << 0;
    // Parses as 0 and is refused for its value, although a check for a leading minus sign alone
    // would also catch it.
    QTest::newRow("minus zero") << "term1>Quorvant.Theta SetMiddleSpeed -0"
                                << "Quorvant.Theta>term1 @SetMiddleSpeed Er: invalid speed" << -1 << 0;
    // The negative of this number does not fit a 32-bit int, so a range check that first took the
    // absolute value could go wrong here.
    QTest::newRow("most negative int") << "term1>Quorvant.Theta SetHighSpeed -2147483648"
                                       << "Quorvant.Theta>term1 @SetHighSpeed Er: invalid speed" << -1
                                       << 0;
}

void tst_Requests::setSpeed()
{
    QFETCH(QString, line);
    QFETCH(QString, answer);
    QFETCH(int, slot);
    QFETCH(int, speed);

    // Refused rows have no slot to look up, so they end here, once it is clear that nothing was
    // sent.
    if (slot < 0) {
        QCOMPARE(f->Request(line), QStringList{answer});
        QVERIFY(f->commands.isEmpty());
        return;
    }
    // The write starts from what was read at connection: the stored start value (while it is
    // at most half the new speed) and the fifth value pass through, the speed and its rates
    // are new.
    const QList<int> before = f->sim.speedSlot(2, slot);
    // For speed 500 a stored start of 200 is kept, being at most 250, while one of 800 is replaced
    // by 500 * 2 / 5 = 200. The slot is read before the request because the write changes it. The
    // two rates are fixed at 1 in the expected command, which fits the speeds 500 and 1 used in
    // the rows; a speed of 2000 gives 20, so a row with a higher speed needs its own rates.
    const int start = before.at(0) <= speed / 2.0 ? before.at(0) : speed * 2 / 5;
    const QString expected = QStringLiteral("WTB2/%1/%2/%3/1/1/%4")
                                 .arg(slot)
                                 .arg(start)
                                 .arg(speed)
                                 .arg(before.at(4));
    QCOMPARE(f->Request(line), QStringList{answer});
    QCOMPARE(f->commands, QStringList{expected});
    QCOMPARE(f->sim.speedSlot(2, slot).at(1), speed);
}

// Covers the parameter forms a client might use by mistake: a channel name with a number, a number
// alone and any other word with a number. All are refused with a plain Er:, even the one whose
// speed would be valid.
void tst_Requests::setSpeedOnEmptyChannelName()
{
    // Axis 9 is configured with an empty name, so the node alone would reach it; a client that
    // writes the channel it means as a parameter must not set axis 9's speed instead.
    const QList<int> spare = f->sim.speedSlot(9, 9);
    QCOMPARE(f->Request("term1>Quorvant SetHighSpeed Theta 500"),
             QStringList{"Quorvant>term1 @SetHighSpeed Er:"});
    QCOMPARE(f->Request("term1>Quorvant SetHighSpeed 700"), QStringList{"Quorvant>term1 @SetHighSpeed Er:"});
    QCOMPARE(f->Request("term1>Quorvant SetLowSpeed x 700"), QStringList{"Quorvant>term1 @SetLowSpeed Er:"});
    QVERIFY(f->commands.isEmpty());
    QCOMPARE(f->sim.speedSlot(9, 9), spare);
}

// The tables can be lacking for two reasons, a read that has not been answered yet or one that was
// answered with an error. A speed request must be refused in both, because its write reuses values
// from the table.
void tst_Requests::setSpeedBeforeTablesRead_data()
{
    QTest::addColumn<bool>("rejectReads");
    QTest::newRow("reads still under way") << false;
    QTest::newRow("reads answered with an error") << true;
}

void tst_Requests::setSpeedBeforeTablesRead()
{
    QFETCH(bool, rejectReads);

    QVERIFY(Relayed());
    // Set before the window's first read reaches the controller.
    if (rejectReads)
        f->sim.setRejected(QStringLiteral("RTB"), true);
    else
        f->relay.hold(true);
    // Waits only for the link to Stars. The tables are not in at this point, and WaitReady is left
    // until the relay has been released.
    QVERIFY(f->WaitJoined());
    // A query queued after the reads is answered once they all have been.
    if (rejectReads)
        QCOMPARE(f->Request("term1>Quorvant.Theta GetValue").size(), 1);

    const QList<int> stored = f->sim.speedSlot(2, 9);
    QCOMPARE(f->Request("term1>Quorvant.Theta SetHighSpeed 2000"),
             QStringList{"Quorvant.Theta>term1 @SetHighSpeed Er: speed table not read"});
    // Filtered for writes, because the list may also hold the reads made at connection, which are
    // not cleared after Relayed().
    QCOMPARE(f->commands.filter(QStringLiteral("WTB")), QStringList());
    QCOMPARE(f->sim.speedSlot(2, 9), stored);
    // The rejected reads leave the tables unread, so only the held-back case can go on to a
    // successful write.
    if (rejectReads)
        return;

    // Once the tables are in, the same request keeps the controller's start and fifth values.
    f->relay.hold(false);
    QVERIFY(f->WaitReady(axisCount));
    QCOMPARE(f->Request("term1>Quorvant.Theta SetHighSpeed 2000"),
             QStringList{"Quorvant.Theta>term1 @SetHighSpeed Ok:"});
    // A start of 800 is at most half of 2000 and so passes through unchanged, as does the fifth
    // value, 50.
    QCOMPARE(f->commands.filter(QStringLiteral("WTB")), QStringList{"WTB2/9/800/2000/20/20/50"});
    QCOMPARE(f->sim.speedSlot(2, 9), (QList<int>{800, 2000, 20, 20, 50, 0, 0}));
}

// Follows one synchronised run from idle through standby and running back to idle. Theta moves to
// an absolute 350 and Phi by -20 from 30 to 10, so both kinds of move are mixed in one run.
void tst_Requests::standbyCycle()
{
    f->sim.setPosition(2, 0);
    f->sim.setPosition(5, 30);
    f->Request("term1>Quorvant.Phi SpeedHigh");
    QCOMPARE(f->Request("term1>Quorvant.Theta Standby"), QStringList{"Quorvant.Theta>term1 @Standby Ok:"});
    QCOMPARE(f->Request("term1>Quorvant Standby"), QStringList{"Quorvant>term1 @Standby Er: in Standby/SyncRun"});
    // An empty run is refused but standby stays in force, since the moves sent next are still
    // collected. The space at the end of the text is part of the answer that is compared.
    QCOMPARE(f->Request("term1>Quorvant SyncRun"),
             QStringList{"Quorvant>term1 @SyncRun Er: Number of Standby axes (0) are invalid "});

    // Moves are collected silently: the next line is the answer to the Remote after them.
    f->received.clear();
    // Sent without waiting, because a collected move brings no answer. The Remote that follows
    // shows that both have been taken in.
    f->client->sendLine("term1>Quorvant.Theta SetValue 350");
    f->client->sendLine("term1>Quorvant.Phi SetValueREL -20");
    QCOMPARE(f->Request("term1>Quorvant Remote"), QStringList{"Quorvant>term1 @Remote Ok:"});
    QVERIFY(f->commands.isEmpty());

    // A later speed selection does not change a collected move.
    f->Request("term1>Quorvant.Theta SpeedLow");
    const QStringList start = f->Request("term1>Quorvant SyncRun", 3);
    QCOMPARE(start, (QStringList{"Quorvant>term1 @SyncRun Ok:", "Quorvant.Theta>System _ChangedIsBusy 1",
                                 "Quorvant.Phi>System _ChangedIsBusy 1"}));
    QVERIFY(f->WaitFor("Quorvant.Phi>System _ChangedIsBusy 0"));
    QVERIFY(f->WaitFor("Quorvant.Theta>System _ChangedIsBusy 0"));
    // The two idle events stand directly next to each other, Theta first: the run ends as a whole,
    // in the order the axes were collected, not separately as each axis arrives.
    QCOMPARE(f->received.indexOf("Quorvant.Theta>System _ChangedIsBusy 0") + 1,
             f->received.indexOf("Quorvant.Phi>System _ChangedIsBusy 0"));
    // Each collected move becomes an MPI with its entry, axis, 0 for absolute or 1 for relative,
    // and speed slot. One MPS then starts the run with pairs of entry and value: 1/350 and 2/-20.
    // Theta still has slot 4 although low speed was selected after its move was collected.
    QCOMPARE(f->Commands().mid(0, 3),
             (QStringList{"MPI1/2/0/4", "MPI2/5/1/9", "MPS1/350/2/-20/0"}));
    QCOMPARE(f->sim.position(2), 350);
    QCOMPARE(f->sim.position(5), 10);

    // The cycle is back at idle: a new standby starts empty.
    QCOMPARE(f->Request("term1>Quorvant Standby"), QStringList{"Quorvant>term1 @Standby Ok:"});
    QCOMPARE(f->Request("term1>Quorvant SyncRun"),
             QStringList{"Quorvant>term1 @SyncRun Er: Number of Standby axes (0) are invalid "});
}

// Refusals in the two states where a request does not fit: SyncRun without a standby, and Standby
// or SyncRun while a run is going on. The long, slow Theta move keeps the run alive while they are
// checked.
void tst_Requests::standbyRefusals()
{
    QCOMPARE(f->Request("term1>Quorvant.Theta SyncRun"),
             QStringList{"Quorvant.Theta>term1 @SyncRun Er: Has not Standby "});
    f->Request("term1>Quorvant Standby");
    f->Request("term1>Quorvant.Theta SpeedLow");
    f->client->sendLine("term1>Quorvant.Theta SetValue 100000");
    f->Request("term1>Quorvant SyncRun", 2);
    // The busy event shows that the run has started, which the refusals below depend on.
    QVERIFY(f->WaitLines(2).contains("Quorvant.Theta>System _ChangedIsBusy 1"));
    // Running: both refused until the run has ended.
    QCOMPARE(f->Request("term1>Quorvant Standby"), QStringList{"Quorvant>term1 @Standby Er: in Standby/SyncRun"});
    QCOMPARE(f->Request("term1>Quorvant SyncRun"), QStringList{"Quorvant>term1 @SyncRun Er: Has not Standby "});
    // Single moves still work on other axes while a run goes on.
    QCOMPARE(f->Request("term1>Quorvant.Phi SetValueREL 1", 2).last(),
             QStringLiteral("Quorvant.Phi>term1 @SetValueREL 1 Ok:"));
    f->Request("term1>Quorvant Stop");
    // Standby is refused until the run is over, so the test waits for the idle event before it
    // asks again.
    QVERIFY(f->WaitFor("Quorvant.Theta>System _ChangedIsBusy 0"));
    QCOMPARE(f->Request("term1>Quorvant Standby"), QStringList{"Quorvant>term1 @Standby Ok:"});
}

// A run holds four moves, and the limit counts moves, not axes: Theta appears twice and fills two
// entries. The fifth is refused while the four already collected stay and can still be run.
void tst_Requests::tooManyStandbyAxes()
{
    f->Request("term1>Quorvant Standby");
    f->received.clear();
    for (const char *line : {"term1>Quorvant.Theta SetValue 1", "term1>Quorvant.Phi SetValue 2",
                             "term1>Quorvant.Theta SetValueREL 3", "term1>Quorvant.Chi SetValue 4"})
        f->client->sendLine(QString::fromLatin1(line));
    QCOMPARE(f->Request("term1>Quorvant.Theta SetValue 5"),
             QStringList{"Quorvant.Theta>term1 @SetValue Er: Too Many Standby Axes"});
    // Theta is in the run twice, and announced once.
    QCOMPARE(f->Request("term1>Quorvant SyncRun", 4).mid(0, 4),
             (QStringList{"Quorvant>term1 @SyncRun Ok:", "Quorvant.Theta>System _ChangedIsBusy 1",
                          "Quorvant.Phi>System _ChangedIsBusy 1",
                          "Quorvant.Chi>System _ChangedIsBusy 1"}));
    // The commands follow the announcements one after another, so the test waits for all five,
    // four MPI and the closing MPS.
    QTRY_VERIFY(f->Commands().size() >= 5);
    QCOMPARE(f->Commands().mid(0, 5), (QStringList{"MPI1/2/0/4", "MPI2/5/0/4", "MPI3/2/1/4", "MPI4/7/0/4",
                                                 "MPS1/1/2/2/3/3/4/4/0"}));
}

// An error from the controller is answered from the bare node and without the parameters, even if
// the request named a channel. For a move the busy event and Ok have already gone out when the
// error arrives, so the client sees Ok first, then Er:, then the idle event.
void tst_Requests::controllerError_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("GetValue") << "RDP" << "term1>Quorvant.Theta GetValue"
                              << QStringList{"Quorvant>term1 @GetValue Er:"};
    QTest::newRow("IsBusy") << "STR" << "term1>Quorvant.Theta IsBusy"
                            << QStringList{"Quorvant>term1 @IsBusy Er:"};
    QTest::newRow("SetValue") << "APS" << "term1>Quorvant.Theta SetValue 10"
                              << QStringList{"Quorvant.Theta>System _ChangedIsBusy 1",
                                             "Quorvant.Theta>term1 @SetValue 10 Ok:",
                                             "Quorvant>term1 @SetValue Er:",
                                             "Quorvant.Theta>System _ChangedIsBusy 0"};
    QTest::newRow("SetValueREL") << "RPS" << "term1>Quorvant.Theta SetValueREL 10"
                                 << QStringList{"Quorvant.Theta>System _ChangedIsBusy 1",
                                                "Quorvant.Theta>term1 @SetValueREL 10 Ok:",
                                                "Quorvant>term1 @SetValueREL Er:",
                                                "Quorvant.Theta>System _ChangedIsBusy 0"};
    QTest::newRow("Stop") << "STP" << "term1>Quorvant.Theta Stop" << QStringList{"Quorvant>term1 @Stop Er:"};
    QTest::newRow("StopEmergency") << "STP" << "term1>Quorvant StopEmergency"
                                   << QStringList{"Quorvant>term1 @StopEmergency Er:"};
    QTest::newRow("SetMiddleSpeed") << "WTB" << "term1>Quorvant.Phi SetMiddleSpeed 900"
                                    << QStringList{"Quorvant>term1 @SetMiddleSpeed Er:"};
}

void tst_Requests::controllerError()
{
    QFETCH(QString, word);
    QFETCH(QString, line);
    QFETCH(QStringList, expected);

    f->ignorePositions = true;
    // The simulator answers commands beginning with this word with an error until the setting is
    // taken back, while other commands go through as usual.
    f->sim.setRejected(word, true);
    QCOMPARE(f->Request(line, expected.size()), expected);
    // A rejected move is announced idle after its error, once; the link goes on with the next
    // request.
    f->sim.setRejected(word, false);
    // This answer being the next line shows that no second idle event or error followed. The
    // IsBusy after it goes to the controller and so shows that the link still works.
    QCOMPARE(f->Request("term1>Quorvant.Theta Remote"), QStringList{"Quorvant.Theta>term1 @Remote Ok:"});
    QCOMPARE(f->Request("term1>Quorvant.Theta IsBusy"), QStringList{"Quorvant.Theta>term1 @IsBusy 0"});
}

void tst_Requests::errorOnRunEndsIt()
{
    f->ignorePositions = true;
    f->Request("term1>Quorvant Standby");
    f->client->sendLine("term1>Quorvant.Theta SetValue 10");
    // Only the final start command is rejected, so the run fails after its MPI entry has been
    // sent. The axis has been announced busy by then and must be announced idle again.
    f->sim.setRejected("MPS", true);
    const QStringList lines = f->Request("term1>Quorvant SyncRun", 4);
    QCOMPARE(lines, (QStringList{"Quorvant>term1 @SyncRun Ok:", "Quorvant.Theta>System _ChangedIsBusy 1",
                                 "Quorvant>term1 @SyncRun Er:",
                                 "Quorvant.Theta>System _ChangedIsBusy 0"}));
    f->sim.setRejected("MPS", false);
    // The failed run is over: a new standby is accepted.
    QCOMPARE(f->Request("term1>Quorvant Standby"), QStringList{"Quorvant>term1 @Standby Ok:"});
}

// A failed poll was asked for by no client, so its error must not be sent to one. The move still
// ends normally, because its end comes with the answer to the move command and not from the polls.
void tst_Requests::pollErrorGoesNowhere()
{
    f->sim.setPosition(2, 0);
    f->sim.setRejected("RDP", true);
    f->Request("term1>Quorvant.Theta SetValue 900", 2);
    QVERIFY(f->WaitFor("Quorvant.Theta>System _ChangedIsBusy 0"));
    for (const QString &line : std::as_const(f->received))
        QVERIFY2(!line.contains(QLatin1String("Er:")) && !line.contains(QLatin1String("_ChangedValue")),
                 qPrintable(line));
    // Rejected polls were still logged.
    auto *log = f->window->findChild<QPlainTextEdit *>(QStringLiteral("TextDisp"));
    QTRY_VERIFY(log->toPlainText().contains(QLatin1String("E RDP2")));
}

// QTEST_MAIN supplies main() and the application object that the window's widgets need. The class
// is declared in a .cpp with Q_OBJECT, so the moc output has to be included here, after the class
// is complete.
QTEST_MAIN(tst_Requests)
#include "tst_requests.moc"
