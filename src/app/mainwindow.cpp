#include "app/mainwindow.h"

#include "app/config.h"
#include "aries/aries.h"
#include "link/linktrace.h"
#include "stars/stars.h"

#include <QDebug>
#include <QFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {
const QString defaultName = QStringLiteral("Quorvant");
// Every poll answer is logged, ten lines a second per moving axis: a log that kept every
// line would fill the memory of a program left running for weeks.
constexpr int kLogLineLimit = 10000;
// Laying out and painting the log costs far more than serving a request, and each batch
// costs about the same however few lines it holds: lines are gathered and put into the
// widget together a few times a second, still soon enough for a person to follow.
constexpr std::chrono::milliseconds kLogInterval{250};

// A move typed as the controller takes it: APS or RPS, an axis of the table, and nothing or
// its arguments after a "/".
bool TypedMove(const QString &text, int *axis)
{
    if (!text.startsWith(QLatin1String("APS")) && !text.startsWith(QLatin1String("RPS")))
        return false;
    const qsizetype cut = text.indexOf(QLatin1Char('/'));
    const QStringView digits = QStringView(text).sliced(3, (cut < 0 ? text.size() : cut) - 3);
    if (digits.isEmpty() || digits.size() > 2
        || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return false;
    // Nothing is handed back for an axis past the table: the caller indexes with it.
    const int number = digits.toInt();
    if (number > Axes::Highest)
        return false;
    *axis = number;
    return true;
}
}

MainWindow::MainWindow()
    : QMainWindow(nullptr)
{
    ui.setupUi(this);
    // The log is cut to its limit by FlushLog; like a block limit, no undo history is kept.
    ui.TextDisp->setUndoRedoEnabled(false);
    logTimer = new QTimer(this);
    logTimer->setObjectName(QStringLiteral("logTimer"));
    logTimer->setSingleShot(true);
    logTimer->setInterval(kLogInterval);
    connect(logTimer, &QTimer::timeout, this, &MainWindow::FlushView, Qt::UniqueConnection);
    QScrollBar *logScroll = ui.TextDisp->verticalScrollBar();
    connect(logScroll, &QScrollBar::valueChanged, this, &MainWindow::LogScrolled);
    connect(logScroll, &QScrollBar::rangeChanged, this, &MainWindow::LogLaidOut);

    // Without a configuration the window stays inert: no link, no connection.
    if (!ReadConfigFile()) {
        SetUpView(false);
        return;
    }

    if (cfgValues.contains(QStringLiteral("TITLE_NAME")))
        ui.TitleName->setText(cfgValues.value(QStringLiteral("TITLE_NAME")));

    std::fill(std::begin(speedSelected), std::end(speedSelected), 4);
    inStandby = false;
    inSyncRun = false;
    standbyCount = 0;

    const QString nodeName = cfgValues.contains(QStringLiteral("NAME_ON_STARS"))
        ? cfgValues.value(QStringLiteral("NAME_ON_STARS"))
        : defaultName;

    // Before either link exists, so that their first lines are traced too.
    LinkTrace::SetOn(LinkTrace::Switch(cfgValues.value(QStringLiteral("TRACE"))));

    SetUpView(true);
    aries = new ARIES;
    aries->SetAxisMaps(axisNames, axisNumbers);
    aries->nodeName = nodeName;
    // Whole seconds; without a usable value the link keeps its default.
    aries->SetAnswerTimeout(
        std::chrono::seconds(Config::PositiveNumber(cfgValues, QStringLiteral("ARIES_TIMEOUT"))));
    connect(ui.CMDInput, &QLineEdit::returnPressed, this, &MainWindow::SendCMD,
            Qt::UniqueConnection);
    connect(aries, &ARIES::NewMsg, this, &MainWindow::ParseAns, Qt::UniqueConnection);
    connect(aries, &ARIES::MoveEnded, this, &MainWindow::PublishMoveEnd, Qt::UniqueConnection);
    connect(aries, &ARIES::RunJoined, this, &MainWindow::PublishRunJoin, Qt::UniqueConnection);
    connect(aries, &ARIES::MoveFound, this, &MainWindow::PublishMoveFound, Qt::UniqueConnection);
    connect(aries, &ARIES::StateChanged, this, &MainWindow::ShowControllerState);
    aries->ConnectARIES(cfgValues.value(QStringLiteral("ARIES_IP")),
                        cfgValues.value(QStringLiteral("ARIES_PORT")));

    stars = new Stars;
    const QString keyFileName = cfgValues.contains(QStringLiteral("KEY_FILE_NAME"))
        ? cfgValues.value(QStringLiteral("KEY_FILE_NAME"))
        : defaultName;
    stars->LoadKeys(keyFileName, nodeName);
    connect(stars, &Stars::ConnectionIsReady, this, &MainWindow::AnnounceFound,
            Qt::UniqueConnection);
    connect(stars, &Stars::StateChanged, this, &MainWindow::ShowStarsState);

    // Each request word to the slot that serves it; the words that share a signal connect it
    // once, as the connection is unique.
#define QUORVANT_REQUEST_CONNECTION(word, signal, slot)                                          \
    connect(stars, &Stars::signal, this, &MainWindow::slot, Qt::UniqueConnection);
    QUORVANT_FOR_EACH_REQUEST(QUORVANT_REQUEST_CONNECTION)
#undef QUORVANT_REQUEST_CONNECTION

    stars->SetNewSVAddress(cfgValues.value(QStringLiteral("STARS_IP")));
    stars->SetNewSVPort(cfgValues.value(QStringLiteral("STARS_PORT")));
    // Reconnection is opt-in: without a positive number of seconds a lost server stays lost.
    stars->SetReconnectDelay(std::chrono::seconds(
        Config::PositiveNumber(cfgValues, QStringLiteral("STARS_RECONNECT"))));
    // Without a usable value the client keeps its default.
    stars->SetTimeout(
        std::chrono::seconds(Config::PositiveNumber(cfgValues, QStringLiteral("STARS_TIMEOUT"))));
    stars->ConnectToServer();
}

MainWindow::~MainWindow()
{
    delete aries;
    delete stars;
}

bool MainWindow::ReadConfigFile()
{
    QFile file(QStringLiteral("ARIES.cfg"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning().noquote() << "Can not open [ARIES.cfg]";
        return false;
    }
    const QList<Config::Line> lines = Config::ReadLines(file);
    file.close();
    cfgValues = Config::Values(lines);
    BuildAxisTable();
    axisLimits = Config::BuildLimits(lines);
    // What quorvant --check would report; the program goes on with what it could read.
    for (const Config::Problem &problem : Config::Check(lines))
        qWarning().noquote() << QStringLiteral("ARIES.cfg") + Config::Describe(problem);
    return true;
}

void MainWindow::BuildAxisTable()
{
    // The keys it skips are among the problems that ReadConfigFile reports.
    QStringList skipped;
    Config::BuildAxisTable(cfgValues, axisNames, axisNumbers, &skipped);
}

void MainWindow::ShowMsg(QString msg)
{
    // Only the newest lines can ever show, so a flood is cut here rather than in the widget.
    if (pendingLog.size() == kLogLineLimit)
        pendingLog.removeFirst();
    pendingLog.append(msg);
    ScheduleView();
}

void MainWindow::ScheduleView()
{
    if (!logTimer->isActive())
        logTimer->start();
}

void MainWindow::FlushLog()
{
    if (pendingLog.isEmpty())
        return;
    // With updates on, the view that follows the newest line would lay out every line it
    // scrolls past (up to two screens of them) to learn how far to move; the lines in between
    // are never shown, and the whole view is painted again anyway.
    ui.TextDisp->viewport()->setUpdatesEnabled(false);
    logUpdating = true;
    // The oldest lines go in one cut: a block limit on the document would step a cursor over
    // them one by one, laying out each line on its way out.
    QTextDocument *log = ui.TextDisp->document();
    const int lines = log->isEmpty() ? 0 : log->blockCount();
    const int excess = lines + int(pendingLog.size()) - kLogLineLimit;
    if (excess > 0) {
        QTextCursor cut(log);
        // Inside an edit block the cursor does not lay out the line it is moved to, which is
        // about to go.
        cut.beginEditBlock();
        if (excess >= lines)
            cut.select(QTextCursor::Document);
        else
            cut.setPosition(log->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
        cut.removeSelectedText();
        cut.endEditBlock();
    }
    // One insertion of many lines: the widget lays out and repaints once, not per line.
    ui.TextDisp->appendPlainText(pendingLog.join(QLatin1Char('\n')));
    pendingLog.clear();
    // The widget follows only a view that shows the last line already, which a view made
    // smaller no longer does.
    if (logFollows) {
        QScrollBar *scroll = ui.TextDisp->verticalScrollBar();
        scroll->setValue(scroll->maximum());
    }
    logUpdating = false;
    ui.TextDisp->viewport()->setUpdatesEnabled(true);
}

void MainWindow::LogScrolled(int value)
{
    if (logUpdating || logFollowPending)
        return;
    logFollows = value == ui.TextDisp->verticalScrollBar()->maximum();
}

// A new size or font lays the log out again, keeping the line at its top; a log that
// followed the newest line is taken back to it once the layout is done.
void MainWindow::LogLaidOut()
{
    if (logUpdating || !logFollows || logFollowPending)
        return;
    logFollowPending = true;
    QTimer::singleShot(0, this, [this] {
        logFollowPending = false;
        if (!logFollows)
            return;
        QScrollBar *scroll = ui.TextDisp->verticalScrollBar();
        scroll->setValue(scroll->maximum());
    });
}

void MainWindow::SendCMD()
{
    SMsg msg;
    msg.kind = SMsg::NoCommand;
    const QString text = ui.CMDInput->text();
    int axis = -1;
    // The controller echoes a command without its arguments, so typed text is cut where they
    // begin, at the first "/", and its answer found by that echo; a run member's echo holds its
    // place in the group and its axis, so it is cut at its second "/".
    qsizetype cut = text.indexOf(QLatin1Char('/'));
    if (cut >= 0 && text.startsWith(QLatin1String("MPI")))
        cut = text.indexOf(QLatin1Char('/'), cut + 1);
    const QString command = cut < 0 ? text : text.left(cut);
    const QString args = cut < 0 ? QString() : text.mid(cut);
    // A typed move is tracked like a requested one.
    if (TypedMove(text, &axis)) {
        const QString name = axisNames.value(axis);
        if (!name.isEmpty())
            msg.receiver = aries->nodeName + QLatin1Char('.') + name;
    }
    const bool wasBusy = axis >= 0 && aries->axisBusy[axis];
    aries->QueueCMD(msg, command, args);
    // Announced only when the move took the axis, as the link then announces its end.
    if (axis >= 0 && !wasBusy && aries->axisBusy[axis] && !msg.receiver.isEmpty())
        PublishBusy(msg.receiver, axis, true);
}
