/*
 * Builds a real MainWindow and checks its layout, its start-up with and without ARIES.cfg, and its
 * text log. Widgets are reached by object name and ShowMsg through the meta-object, so those names
 * are part of what is tested. Each test runs in a fresh temporary directory that init() makes
 * current before the window exists, because the tests write ARIES.cfg and Quorvant.key there under
 * relative names. Lines given to ShowMsg reach the log widget a moment later, so the log tests
 * wait for the newest line before they compare the rest. One test puts a loopback server in the
 * controller's place, so that typed commands go out over a socket and come back as log lines.
 */
#include "app/mainwindow.h"

#include <QAction>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QStatusBar>
#include <QTcpServer>
#include <QTableView>
#include <QTcpSocket>
#include <QToolBar>
#include <QtTest>

// The window's form and the start-up that does not need either peer.
class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() before and cleanup() after each test function, and again for each data
    // row, so no row sees files left by another.
    void init();
    void cleanup();
    void form();
    void quitActionCloses();
    void inertWithoutConfiguration();
    void titleFromConfiguration_data();
    void titleFromConfiguration();
    void logKeepsNewestLines();
    void logShowsEveryAnswerInOrder_data();
    void logShowsEveryAnswerInOrder();
    void logFollowsNewLines_data();
    void logFollowsNewLines();

private:
    // Owned by hand, since a new directory is needed for each row: made in init(), deleted and set
    // to null in cleanup().
    QTemporaryDir *dir = nullptr;
    QString previousDir;
};

namespace {

// The line a person reads at the bottom of the log's view.
QString bottomLine(QPlainTextEdit *log)
{
    // Half a line height plus two pixels above the lower edge lands inside the last line on view
    // instead of on its border; x = 2 stays just inside the left edge. The point is in viewport
    // coordinates, as cursorForPosition() expects.
    const QPoint bottomLeft(2, log->viewport()->height() - 2 - log->fontMetrics().height() / 2);
    return log->cursorForPosition(bottomLeft).block().text();
}

// Counterpart of bottomLine(): half a line below the upper edge, so it names the first line on
// view.
QString topLine(QPlainTextEdit *log)
{
    return log->cursorForPosition(QPoint(2, 2 + log->fontMetrics().height() / 2)).block().text();
}

// Gives the log lines and waits until they are in the widget.
bool showLines(MainWindow &window, int from, int to)
{
    // invokeMethod() looks ShowMsg up by name at run time and returns false if there is no match,
    // so a renamed method or changed parameter type fails the test here and not at compile time.
    for (int i = from; i <= to; ++i)
        if (!QMetaObject::invokeMethod(&window, "ShowMsg", Q_ARG(QString, QStringLiteral("C RDP2 %1").arg(i))))
            return false;
    auto *log = window.findChild<QPlainTextEdit *>(QStringLiteral("TextDisp"));
    const QString last = QStringLiteral("C RDP2 %1").arg(to);
    // Only the last line is waited for: the lines go in by rising number, so once "to" stands at
    // the end the earlier ones have been handled. This looks at the document, not at the view, and
    // so says nothing about scrolling.
    return QTest::qWaitFor([log, last] { return log->document()->lastBlock().text() == last; }, 5000);
}

} // namespace

void tst_MainWindow::init()
{
    // Must be saved before setCurrent() below, or cleanup() would have no way back.
    previousDir = QDir::currentPath();
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    QVERIFY(QDir::setCurrent(dir->path()));
}

void tst_MainWindow::cleanup()
{
    // Step out of the directory before deleting it: the destructor removes it from disk, and some
    // platforms refuse to remove a process's current directory.
    QDir::setCurrent(previousDir);
    delete dir;
    dir = nullptr;
}

void tst_MainWindow::form()
{
    // Has to come before the window is built, as the warning is given during construction. Qt Test
    // also fails the test if the announced message never comes, so this line checks the warning
    // too.
    QTest::ignoreMessage(QtWarningMsg, "Can not open [ARIES.cfg]");
    MainWindow window;

    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Quorvant"));
    QVERIFY(window.isEnabled());
    QCOMPARE(window.size(), QSize(395, 356));

    struct ActionRow
    {
        const char *name;
        const char *text;
        bool checkable;
        bool checked;
    };
    const ActionRow rows[] = {
        {"action_Quit", "&Quit", false, false},    {"action_Print", "&Print", false, false},
        {"action_Open", "&Open", false, false},    {"action_About", "&About", false, false},
        {"action_Motion", "Motion", true, true},   {"action_New", "&New", false, false},
        {"action_Close", "&Close", false, false},  {"action_Initial", "Initial", false, false},
        {"action_RSpace", "Real Space", true, false}, {"action_KSpace", "K Space", true, true},
    };
    // Direct children only, because widgets deeper in the tree may own actions of their own.
    const QList<QAction *> actions = window.findChildren<QAction *>(QString(), Qt::FindDirectChildrenOnly);
    QStringList named;
    for (QAction *a : actions)
        if (!a->objectName().isEmpty())
            named << a->objectName();
    // Together with the ten rows looked up by name below, this count shows that there is no
    // further named action on the window.
    QCOMPARE(named.size(), 10);
    for (const ActionRow &row : rows) {
        auto *action = window.findChild<QAction *>(QLatin1String(row.name));
        QVERIFY2(action, row.name);
        // findChild() searches the whole tree, so the parent is checked separately.
        QCOMPARE(action->parent(), &window);
        QCOMPARE(action->text(), QString::fromLatin1(row.text));
        QCOMPARE(action->isCheckable(), row.checkable);
        QCOMPARE(action->isChecked(), row.checked);
        // Reachable from nowhere: in no menu, tool bar or widget.
        QVERIFY2(action->associatedObjects().isEmpty(), row.name);
    }
    QVERIFY(window.findChildren<QMenuBar *>().isEmpty());
    QVERIFY(window.findChildren<QToolBar *>().isEmpty());
    QVERIFY(window.findChildren<QStatusBar *>().isEmpty());

    QWidget *central = window.centralWidget();
    QVERIFY(central);
    QCOMPARE(central->objectName(), QStringLiteral("centralwidget"));
    QCOMPARE(central->minimumSize(), QSize(0, 0));
    auto *grid = qobject_cast<QGridLayout *>(central->layout());
    QVERIFY(grid);
    QCOMPARE(grid->objectName(), QStringLiteral("gridLayout"));

    auto *title = central->findChild<QLabel *>(QStringLiteral("TitleName"));
    auto *input = central->findChild<QLineEdit *>(QStringLiteral("CMDInput"));
    auto *log = central->findChild<QPlainTextEdit *>(QStringLiteral("TextDisp"));
    QVERIFY(title && input && log);
    QCOMPARE(title->text(), QStringLiteral("Quorvant"));
    QCOMPARE(title->alignment(), Qt::AlignCenter);
    QVERIFY(!log->isReadOnly());

    // The instrument's view below the log: the links' states, then the axis table.
    auto *controllerState = central->findChild<QLabel *>(QStringLiteral("ControllerState"));
    auto *starsState = central->findChild<QLabel *>(QStringLiteral("StarsState"));
    auto *table = central->findChild<QTableView *>(QStringLiteral("AxisTable"));
    QVERIFY(controllerState && starsState && table);
    QCOMPARE(controllerState->text(), QStringLiteral("Controller: not started (no ARIES.cfg)"));
    QCOMPARE(starsState->text(), QStringLiteral("Stars server: not started (no ARIES.cfg)"));
    QVERIFY(table->model());
    QCOMPARE(table->model()->rowCount(), 0);
    QCOMPARE(table->model()->columnCount(), 6);

    // Expected grid row of each widget, from top to bottom, all in column 0.
    const QList<QPair<QWidget *, int>> cells = {{title, 0},           {input, 1},      {log, 2},
                                               {controllerState, 3}, {starsState, 4}, {table, 5}};
    for (const auto &cell : cells) {
        const int index = grid->indexOf(cell.first);
        QVERIFY(index >= 0);
        int row, column, rowSpan, columnSpan;
        grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        QCOMPARE(row, cell.second);
        QCOMPARE(column, 0);
        QCOMPARE(rowSpan, 1);
        QCOMPARE(columnSpan, 1);
        // An empty alignment means that the widget fills its cell; any flag here would keep it at
        // its size hint.
        QCOMPARE(grid->itemAt(index)->alignment(), Qt::Alignment());
    }
    // Six widgets were found above, each in a row of its own, so a count of six leaves no room for
    // another item in the grid.
    QCOMPARE(grid->count(), 6);
}

void tst_MainWindow::quitActionCloses()
{
    QTest::ignoreMessage(QtWarningMsg, "Can not open [ARIES.cfg]");
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Triggered directly, since the action sits in no menu or tool bar that could be clicked.
    window.findChild<QAction *>(QStringLiteral("action_Quit"))->trigger();
    QTRY_VERIFY(!window.isVisible());
}

void tst_MainWindow::inertWithoutConfiguration()
{
    // A listening server would see any connection the window tried to make.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));

    QTest::ignoreMessage(QtWarningMsg, "Can not open [ARIES.cfg]");
    MainWindow window;
    window.show();
    auto *input = window.findChild<QLineEdit *>(QStringLiteral("CMDInput"));
    auto *log = window.findChild<QPlainTextEdit *>(QStringLiteral("TextDisp"));
    input->setText(QStringLiteral("RDP2"));
    QTest::keyClick(input, Qt::Key_Return);
    QCoreApplication::processEvents();
    // Return leaves the typed text in place when there is no configuration, and nothing is written
    // to the log.
    QCOMPARE(input->text(), QStringLiteral("RDP2"));
    QVERIFY(log->toPlainText().isEmpty());
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("TitleName"))->text(),
             QStringLiteral("Quorvant"));
    QVERIFY(!probe.hasPendingConnections());
}

void tst_MainWindow::titleFromConfiguration_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("title");
    QTest::newRow("no title line") << QByteArray("ARIES_PORT 1\n") << "Quorvant";
    QTest::newRow("first word of the title") << QByteArray("title_name Beam line 3\n") << "Beam";
    // A value starting with # gives an empty title, not the default "Quorvant" that stands when
    // the line is missing.
    QTest::newRow("title value starting with #") << QByteArray("TITLE_NAME #off\n") << "";
    QTest::newRow("empty file") << QByteArray() << "Quorvant";
}

void tst_MainWindow::titleFromConfiguration()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, title);

    QFile cfg(QStringLiteral("ARIES.cfg"));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write(config);
    // Closing flushes the text to disk before the window reads it.
    cfg.close();
    // A key file, so that the start-up goes on to the Stars client.
    QFile key(QStringLiteral("Quorvant.key"));
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write(QByteArray::number(QRandomGenerator::global()->generate64()));
    key.close();

    MainWindow window;
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("TitleName"))->text(), title);
    // The configured title goes to the label only; the window's own title stays the same in every
    // row.
    QCOMPARE(window.windowTitle(), QStringLiteral("Quorvant"));
}

void tst_MainWindow::logKeepsNewestLines()
{
    QTest::ignoreMessage(QtWarningMsg, "Can not open [ARIES.cfg]");
    MainWindow window;
    auto *log = window.findChild<QPlainTextEdit *>(QStringLiteral("TextDisp"));
    for (int i = 1; i <= 3; ++i)
        QVERIFY(QMetaObject::invokeMethod(&window, "ShowMsg", Q_ARG(QString, QStringLiteral("early %1").arg(i))));
    // Waiting here puts the early lines into the widget first, so the burst below has to push out
    // lines already shown as well as some of its own.
    QTRY_COMPARE(log->toPlainText(), QStringLiteral("early 1\nearly 2\nearly 3"));
    // More new lines at once than the log keeps: the early ones and the oldest new ones go.
    const int total = 10050;
    for (int i = 1; i <= total; ++i)
        QVERIFY(QMetaObject::invokeMethod(&window, "ShowMsg", Q_ARG(QString, QStringLiteral("C RDP2 %1").arg(i))));
    // Lines reach the widget together, a moment later.
    QTRY_COMPARE(log->document()->lastBlock().text(), QStringLiteral("C RDP2 10050"));
    QCOMPARE(log->document()->blockCount(), 10000);
    QCOMPARE(log->document()->firstBlock().text(), QStringLiteral("C RDP2 51"));
    QCOMPARE(log->document()->lastBlock().text(), QStringLiteral("C RDP2 10050"));
}

void tst_MainWindow::logShowsEveryAnswerInOrder_data()
{
    QTest::addColumn<int>("answers");
    // One row stays below the log's limit of 10000 lines and the other goes over it, so both the
    // untrimmed and the trimmed log are compared in full.
    QTest::newRow("a burst") << 300;
    QTest::newRow("more than the log keeps") << 10050;
}

// A controller on loopback answers every command at once with a numbered line, while the
// operator's command line queues commands as fast as it can: every answer must show, in order.
void tst_MainWindow::logShowsEveryAnswerInOrder()
{
    QFETCH(int, answers);

    QTcpServer controller;
    QVERIFY(controller.listen(QHostAddress::LocalHost, 0));
    int answered = 0;
    QByteArray received;
    QTcpSocket *link = nullptr;
    connect(&controller, &QTcpServer::newConnection, &controller, [&] {
        link = controller.nextPendingConnection();
        connect(link, &QTcpSocket::readyRead, link, [&] {
            received += link->readAll();
            // TCP keeps no message borders: one read may bring several commands or part of one.
            // Complete commands are taken off the front and an unfinished tail stays in "received"
            // for the next read. For STX, "RDP2", CR, LF, "end" is 5, mid(1, 4) gives "RDP2", and
            // 7 bytes are removed.
            for (qsizetype end; (end = received.indexOf("\r\n")) >= 0;) {
                const QByteArray command = received.mid(1, end - 1); // after the STX
                received.remove(0, end + 2);
                // The running number makes each answer unique, so a lost, doubled or swapped line
                // shows up in the comparison. The tabs sent here are expected as spaces in the
                // log: "C RDP2 1".
                link->write("C\t" + command + '\t' + QByteArray::number(++answered) + "\r\n");
            }
        });
    });

    QFile cfg(QStringLiteral("ARIES.cfg"));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    // No axis names: no speed-table reads come before the typed commands.
    cfg.write("ARIES_IP 127.0.0.1\nARIES_PORT " + QByteArray::number(controller.serverPort())
              + "\nSTARS_IP 127.0.0.1\nSTARS_PORT 1\n");
    cfg.close();
    QFile key(QStringLiteral("Quorvant.key"));
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write(QByteArray::number(QRandomGenerator::global()->generate64()));
    key.close();

    MainWindow window;
    window.show();
    auto *input = window.findChild<QLineEdit *>(QStringLiteral("CMDInput"));
    auto *log = window.findChild<QPlainTextEdit *>(QStringLiteral("TextDisp"));
    input->setText(QStringLiteral("RDP2"));
    // The text is set once, so this relies on the field keeping it after Return; each key press
    // then sends the same command again.
    for (int i = 0; i < answers; ++i)
        QTest::keyClick(input, Qt::Key_Return);

    const int kept = std::min(answers, 10000);
    QStringList expected;
    // With 300 answers the expected lines start at 1; with 10050 they start at 10050 - 10000 + 1 =
    // 51.
    for (int i = answers - kept + 1; i <= answers; ++i)
        expected << QStringLiteral("C RDP2 %1").arg(i);
    QTRY_COMPARE_WITH_TIMEOUT(log->document()->lastBlock().text(), expected.last(), 60000);
    // Counts the commands at the controller's end, which also covers those whose answers have been
    // trimmed from the log.
    QCOMPARE(answered, answers);
    QCOMPARE(log->toPlainText().split(u'\n'), expected);
    // The view follows the newest line: it is the one at the bottom of the log.
    QScrollBar *scroll = log->verticalScrollBar();
    QCOMPARE(scroll->value(), scroll->maximum());
    const QPoint bottomLeft(2, log->viewport()->height() - 2 - log->fontMetrics().height() / 2);
    QCOMPARE(log->cursorForPosition(bottomLeft).block().text(), expected.last());
}

void tst_MainWindow::logFollowsNewLines_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("follows");
    // "change" is a list of words carried out from left to right. "scroll" does nothing by itself;
    // the "up" or "down" after it is the step.
    QTest::newRow("window grown") << "grow" << true;
    QTest::newRow("window shrunk") << "shrink" << true;
    QTest::newRow("window grown, then shrunk") << "grow shrink" << true;
    QTest::newRow("larger font") << "font" << true;
    QTest::newRow("operator scrolled up to read") << "scroll up" << false;
    QTest::newRow("operator scrolled up, then shrunk") << "scroll up shrink" << false;
    QTest::newRow("operator scrolled back to the end") << "scroll up scroll down shrink" << true;
}

// A view that follows the newest line goes on following it whatever is done to the window,
// until the operator scrolls away from it to read.
void tst_MainWindow::logFollowsNewLines()
{
    QFETCH(QString, change);
    QFETCH(bool, follows);

    QTest::ignoreMessage(QtWarningMsg, "Can not open [ARIES.cfg]");
    MainWindow window;
    // A starting height between the 300 of "shrink" and the 800 of "grow", so that either step
    // really changes the view.
    window.resize(395, 500);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *log = window.findChild<QPlainTextEdit *>(QStringLiteral("TextDisp"));
    QScrollBar *scroll = log->verticalScrollBar();
    QVERIFY(showLines(window, 1, 300));
    // 300 lines are more than the view can hold, so the newest is at the bottom only if the view
    // has scrolled there.
    QTRY_COMPARE(bottomLine(log), QStringLiteral("C RDP2 300"));

    for (const QString &step : change.split(u' ')) {
        // Taken anew for each step: the waits below compare with it, so the next step starts only
        // after the resize has reached the log's viewport.
        const int height = log->viewport()->height();
        if (step == QLatin1String("grow")) {
            window.resize(600, 800);
            QTRY_VERIFY(log->viewport()->height() > height);
        } else if (step == QLatin1String("shrink")) {
            window.resize(395, 300);
            QTRY_VERIFY(log->viewport()->height() < height);
        } else if (step == QLatin1String("font")) {
            QFont font = log->font();
            // Doubling the size makes fewer lines fit, which would leave the newest below the edge
            // if the view did not move with it.
            font.setPointSizeF(font.pointSizeF() * 2);
            log->setFont(font);
        } else if (step == QLatin1String("scroll")) {
            continue;
        } else if (step == QLatin1String("up")) {
            // As a person drags the bar or turns the wheel.
            scroll->triggerAction(QAbstractSlider::SliderToMinimum);
            // Confirms that the scroll took effect; otherwise the check at the end could pass or
            // fail for the wrong reason.
            QCOMPARE(topLine(log), QStringLiteral("C RDP2 1"));
        } else if (step == QLatin1String("down")) {
            scroll->triggerAction(QAbstractSlider::SliderToMaximum);
        }
    }
    // Checked before new lines come, since their arrival could scroll to the end and hide that the
    // change itself had lost the newest line.
    if (follows)
        QTRY_COMPARE(bottomLine(log), QStringLiteral("C RDP2 300"));

    QVERIFY(showLines(window, 301, 350));
    if (follows) {
        QTRY_COMPARE(bottomLine(log), QStringLiteral("C RDP2 350"));
        QCOMPARE(scroll->value(), scroll->maximum());
    } else {
        // Lines come in below; the lines being read stay where they are.
        QTRY_VERIFY(scroll->maximum() > 0);
        QCOMPARE(topLine(log), QStringLiteral("C RDP2 1"));
        QCOMPARE(scroll->value(), 0);
    }
}

// Supplies main() with the application object that widgets need. The .moc include below it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
