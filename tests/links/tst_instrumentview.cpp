/*
 * Sends requests as the client term1 and checks how the program's window reports their results, in
 * the cells of its axis table and in the text of one label for each link. Each test builds its own
 * fixture through Start, usually waits for the program to be ready, then causes a move, a fault or
 * the loss of a link. The table is read through its model as one joined string per axis, from
 * which single cells are cut. The window and the client learn of a change separately, so a line
 * received by the client does not prove that the window shows it yet, and most checks of the
 * window are retried.
 */
#include "requestfixture.h"
#include "testsupport.h"

#include <QLabel>
#include <QRegularExpression>
#include <QTableView>
#include <QtTest>

#include <memory>

// The real window, offscreen, between the simulator and the stand-in: what its axis table
// and its lines for the links show while axes move, fail, and the links go and come back.
class tst_InstrumentView : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void movesInTheTable();
    void failuresInTheTable_data();
    void failuresInTheTable();
    void linkStates();
    void refusedByTheServer();

private:
    // True means only that the fixture was set up. Tests that need the links up call WaitReady
    // afterwards; refusedByTheServer does not, as its program is never admitted.
    bool Start(const QByteArray &config = QByteArray(),
               const std::function<void(RequestFixture &)> &beforeWindow = {});
    // The row of an axis as the view's model shows it, its cells between bars.
    QString Row(int axis) const;
    QString Cell(int axis, int column) const;
    QString ControllerLine() const;
    QString StarsLine() const;

    // Empty until Start fills it. The helpers below use it without a check, so they may be called
    // only after Start.
    std::unique_ptr<RequestFixture> f;
};

namespace {

const QByteArray kAxes("AX_NAME_2 Theta\nAX_NAME_5 Phi\n");
// Has to equal the number of AX_NAME lines in kAxes: it is both what WaitReady is given and the
// row count expected of the table.
constexpr int kAxisCount = 2;
// The link's first reconnection comes 1 s after a loss.
constexpr int kReconnectWaitMs = 5000;
// Column indexes, which are also the sections of a joined row: in "Theta|2|4500|idle|M|" they give
// 4500, idle, M and the empty failure cell.
constexpr int kPosition = 2;
constexpr int kState = 3;
constexpr int kSpeed = 4;
constexpr int kFailure = 5;

// Searches from the newest line back and returns the position as text, or an empty string if the
// channel published none.
QString lastPosition(const QStringList &lines, const QString &channel)
{
    const QString head = QStringLiteral("Quorvant.%1>System _ChangedValue ").arg(channel);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
        if (it->startsWith(head))
            return it->mid(head.size());
    return QString();
}

// The pattern must cover the whole line, so callers escape literal dots and parentheses.
bool matches(const QString &line, const QString &pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(line).hasMatch();
}

} // namespace

// Qt Test runs this after each test and each data row, failed ones too, so no window, link or
// fault is carried into the next.
void tst_InstrumentView::cleanup()
{
    f.reset();
}

bool tst_InstrumentView::Start(const QByteArray &config,
                               const std::function<void(RequestFixture &)> &beforeWindow)
{
    // The extra configuration is appended to the axis lines, so each line in it brings its own
    // line break.
    f = std::make_unique<RequestFixture>(kAxes + config, RequestFixture::Direct, beforeWindow);
    return f->ok;
}

QString tst_InstrumentView::Row(int axis) const
{
    const QAbstractItemModel *model =
        f->window->findChild<QTableView *>(QStringLiteral("AxisTable"))->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        // Rows are found by the axis number in column 1, so callers do not depend on the order of
        // the rows.
        if (model->index(row, 1).data().toInt() != axis)
            continue;
        QStringList cells;
        for (int column = 0; column < model->columnCount(); ++column)
            cells << model->index(row, column).data().toString();
        return cells.join(u'|');
    }
    // No expected row equals this text, so a comparison of the whole row fails and prints it. It
    // holds no bar, so Cell gives an empty string from it for every column but 0.
    return QStringLiteral("(no row)");
}

QString tst_InstrumentView::Cell(int axis, int column) const
{
    // Empty cells count as sections: column 3 of "Theta|2||idle|M|" is "idle", although the
    // position is missing.
    return Row(axis).section(u'|', column, column);
}

QString tst_InstrumentView::ControllerLine() const
{
    return f->window->findChild<QLabel *>(QStringLiteral("ControllerState"))->text();
}

QString tst_InstrumentView::StarsLine() const
{
    return f->window->findChild<QLabel *>(QStringLiteral("StarsState"))->text();
}

// A move as the table shows it: moving from its busy 1, its positions as they are published,
// idle at its end with the final position; the other axis idle throughout.
void tst_InstrumentView::movesInTheTable()
{
    QVERIFY(Start());
    f->window->show();
    QVERIFY(f->WaitReady(kAxisCount));
    const QAbstractItemModel *model =
        f->window->findChild<QTableView *>(QStringLiteral("AxisTable"))->model();
    QCOMPARE(model->rowCount(), kAxisCount);
    // No position has been read yet, so that cell is empty; the bar at the end is followed by the
    // empty failure cell.
    QCOMPARE(Row(2), QStringLiteral("Theta|2||idle|M|"));
    QCOMPARE(Row(5), QStringLiteral("Phi|5||idle|M|"));

    f->sim.setPosition(2, 0);
    f->received.clear();
    // 4,500 pulses at the middle speed, 3,000 a second: a move of about 1.5 s.
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta SetValue 4500"));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 1")));
    QTRY_COMPARE(Cell(2, kState), QStringLiteral("moving"));
    // Positions on the way, as the events give them.
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0"), 10000));
    // Looked up without a retry: the final position must be among the received lines as soon as
    // the wait for busy 0 returns.
    const QString final = lastPosition(f->received, QStringLiteral("Theta"));
    QCOMPARE(final, QStringLiteral("4500"));
    QTRY_COMPARE(Row(2), QStringLiteral("Theta|2|4500|idle|M|"));
    QCOMPARE(Row(5), QStringLiteral("Phi|5||idle|M|"));

    // A position read and a speed selected.
    f->sim.setPosition(5, -1234);
    // Setting the simulator's position does not tell the program; this read is what brings -1234
    // into the table.
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Phi GetValue")),
             QStringList{"Quorvant.Phi>term1 @GetValue -1234"});
    QCOMPARE(f->Request(QStringLiteral("term1>Quorvant.Phi SpeedHigh")),
             QStringList{"Quorvant.Phi>term1 @SpeedHigh Ok:"});
    QTRY_COMPARE(Row(5), QStringLiteral("Phi|5|-1234|idle|H|"));

    // A run of both: both moving, then both idle at their targets.
    f->received.clear();
    // The four lines are sent without waiting for answers; their order puts both moves between
    // Standby and SyncRun.
    f->client->sendLine(QStringLiteral("term1>Quorvant Standby"));
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta SetValue 3000"));
    f->client->sendLine(QStringLiteral("term1>Quorvant.Phi SetValue 3000"));
    f->client->sendLine(QStringLiteral("term1>Quorvant SyncRun"));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Phi>System _ChangedIsBusy 1")));
    QTRY_VERIFY(Cell(2, kState) == QLatin1String("moving") && Cell(5, kState) == QLatin1String("moving"));
    // The ends are counted together because either axis may finish first: Theta has 1,500 pulses
    // to go, Phi 4,234.
    QTRY_COMPARE_WITH_TIMEOUT(f->received.count(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0"))
                                  + f->received.count(QStringLiteral("Quorvant.Phi>System _ChangedIsBusy 0")),
                              2, 10000);
    QTRY_COMPARE(Row(2), QStringLiteral("Theta|2|3000|idle|M|"));
    QTRY_COMPARE(Row(5), QStringLiteral("Phi|5|3000|idle|H|"));
}

void tst_InstrumentView::failuresInTheTable_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("axis");
    // Used as a regular expression after the time of day, so special characters in a new row's
    // text would need escaping.
    QTest::addColumn<QString>("failure");

    QTest::newRow("a refused move") << "reject APS" << "term1>Quorvant.Theta SetValue 10"
                                    << "Quorvant>term1 @SetValue Er:" << 2 << "move refused";
    QTest::newRow("a refused stop") << "reject STP" << "term1>Quorvant.Phi Stop"
                                    << "Quorvant>term1 @Stop Er:" << 5 << "stop refused";
    QTest::newRow("a read without an answer")
        << "silent" << "term1>Quorvant.Phi GetValue" << "Quorvant>term1 @GetValue Er: no answer from the controller"
        << 5 << "position read: no answer from the controller";
    QTest::newRow("a move while the controller is down")
        << "down" << "term1>Quorvant.Theta SetValue 10" << "Quorvant>term1 @SetValue Er: controller not connected"
        << 2 << "move: controller not connected";
}

void tst_InstrumentView::failuresInTheTable()
{
    QFETCH(QString, fault);
    QFETCH(QString, request);
    QFETCH(QString, answer);
    QFETCH(int, axis);
    QFETCH(QString, failure);

    QVERIFY(Start("ARIES_TIMEOUT 1\n"));
    // The fault is set only once the program is ready, so that it meets the request and not the
    // start.
    QVERIFY(f->WaitReady(kAxisCount));
    if (fault.startsWith(QLatin1String("reject ")))
        f->sim.setRejected(fault.section(u' ', 1), true);
    else if (fault == QLatin1String("silent"))
        f->sim.setSilent(true);
    else if (fault == QLatin1String("down")) {
        f->sim.close();
        // The request must wait until the program has noticed the loss; sent earlier, it could
        // fail for another reason than the one expected.
        QTRY_VERIFY(ControllerLine().contains(QLatin1String("no connection since")));
    }
    f->received.clear();
    f->client->sendLine(request);
    QVERIFY(f->WaitFor(answer));
    QTRY_VERIFY2(matches(Cell(axis, kFailure), QStringLiteral("\\d\\d:\\d\\d:\\d\\d ") + failure),
                 qPrintable(Row(axis)));
    // The other axis has nothing to show.
    QCOMPARE(Cell(axis == 2 ? 5 : 2, kFailure), QString());
    // A failed move is over: the axis is idle again.
    if (request.contains(QLatin1String(" SetValue ")))
        QTRY_COMPARE(Cell(axis, kState), QStringLiteral("idle"));
}

// Each link's line: up, lost with its next attempt, and up again.
void tst_InstrumentView::linkStates()
{
    // Without this key the program does not rejoin the Stars server, as refusedByTheServer shows.
    QVERIFY(Start("STARS_RECONNECT 1\n"));
    QVERIFY(f->WaitReady(kAxisCount));
    const QString controllerAt = QStringLiteral("127\\.0\\.0\\.1:%1").arg(f->sim.serverPort());
    const QString starsAt = QStringLiteral("127\\.0\\.0\\.1:%1").arg(f->server.serverPort());
    const QString connected = "Controller: connected to " + controllerAt;
    const QString admitted = "Stars server: admitted as Quorvant at " + starsAt;
    QVERIFY2(matches(ControllerLine(), connected), qPrintable(ControllerLine()));
    QVERIFY2(matches(StarsLine(), admitted), qPrintable(StarsLine()));

    // Kept so that the simulator can listen on the same port again, the one the program tries and
    // the expected line names.
    const quint16 controllerPort = f->sim.serverPort();
    f->sim.close();
    // The countdown may be read at any moment, so any number of seconds or "now" will do, and the
    // error text is left open.
    const QString lost = "Controller: no connection since \\d\\d:\\d\\d:\\d\\d, next attempt "
                         "(in \\d+ s|now) \\(" + controllerAt + ": .+\\)";
    QTRY_VERIFY2(matches(ControllerLine(), lost), qPrintable(ControllerLine()));
    QVERIFY(f->sim.listen(QHostAddress::LocalHost, controllerPort));
    QTRY_VERIFY2_WITH_TIMEOUT(matches(ControllerLine(), connected), qPrintable(ControllerLine()),
                              kReconnectWaitMs);

    const quint16 starsPort = f->server.serverPort();
    f->server.close();
    const QString rejoining = "Stars server: no connection since \\d\\d:\\d\\d:\\d\\d, rejoining "
                              "(in 1 s|now) \\(" + starsAt + ": .+\\)";
    QTRY_VERIFY2(matches(StarsLine(), rejoining), qPrintable(StarsLine()));
    QVERIFY(f->server.listen(QHostAddress::LocalHost, starsPort));
    QTRY_VERIFY2_WITH_TIMEOUT(matches(StarsLine(), admitted), qPrintable(StarsLine()),
                              kReconnectWaitMs);
    // The controller's line did not move meanwhile.
    QVERIFY2(matches(ControllerLine(), connected), qPrintable(ControllerLine()));
}

// A key the server does not take: its verdict, and no rejoin without STARS_RECONNECT.
void tst_InstrumentView::refusedByTheServer()
{
    // The hook puts the other key in place before the program joins. A failed QVERIFY in it leaves
    // only the lambda, so the test would still go on, marked as failed.
    QVERIFY(Start(QByteArray(), [](RequestFixture &) {
        QVERIFY(writeKeyFile(QStringLiteral("Quorvant.key"), randomKeys(3)));
    }));
    const QString refused = QStringLiteral("Stars server: not admitted at \\d\\d:\\d\\d:\\d\\d, no "
                                           "rejoin configured \\(127\\.0\\.0\\.1:%1: .*Er: Wrong key\\)")
                                .arg(f->server.serverPort());
    QTRY_VERIFY2(matches(StarsLine(), refused), qPrintable(StarsLine()));
}

// Supplies main with the application object that the widgets need.
QTEST_MAIN(tst_InstrumentView)
#include "tst_instrumentview.moc"
