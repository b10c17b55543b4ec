#include "app/mainwindow.h"

#include "app/axistablemodel.h"
#include "aries/aries.h"
#include "aries/wirenumber.h"
#include "stars/stars.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QTimer>

#include <algorithm>
#include <chrono>

// What the window shows of the instrument besides the log: a row per named axis, and the
// state of both links. It is told what the requests and the links do where they do it, and
// goes to the screen with the log's batches.

namespace {

// While a link waits for its next attempt, its line counts the seconds down.
constexpr std::chrono::milliseconds kLinkClockInterval{1000};

// The axis an answer's echo names: a command word and a decimal axis number; -1 for another.
int EchoAxis(const QString &digits)
{
    int axis = -1;
    if (!WireNumber::Decimal(QStringView(digits), &axis) || axis < 0 || axis >= Axes::Count)
        return -1;
    return axis;
}

// What a failed command was to the operator, by its word.
QString Action(const QString &mnemonic)
{
    if (mnemonic == QLatin1String("APS") || mnemonic == QLatin1String("RPS"))
        return MainWindow::tr("move");
    if (mnemonic == QLatin1String("STP"))
        return MainWindow::tr("stop");
    if (mnemonic == QLatin1String("RDP"))
        return MainWindow::tr("position read");
    if (mnemonic == QLatin1String("STR"))
        return MainWindow::tr("status read");
    if (mnemonic == QLatin1String("WTB"))
        return MainWindow::tr("speed write");
    if (mnemonic == QLatin1String("MPI") || mnemonic == QLatin1String("MPS"))
        return MainWindow::tr("run");
    return mnemonic;
}

} // namespace

void MainWindow::SetUpView(bool configured)
{
    axisTable = new AxisTableModel(this);
    axisTable->SetAxes(axisNames);
    ui.AxisTable->setModel(axisTable);
    // Sized once, to the names, the headers and the widest a position or a state can be:
    // sizing to the contents as they change would measure every cell at every update.
    ui.AxisTable->resizeColumnsToContents();
    QFont bold = ui.AxisTable->font();
    bold.setBold(true);
    const int padding = 2 * ui.AxisTable->fontMetrics().averageCharWidth() + 4;
    const auto widen = [this](int column, int width) {
        ui.AxisTable->setColumnWidth(column, std::max(ui.AxisTable->columnWidth(column), width));
    };
    widen(AxisTableModel::Position,
          ui.AxisTable->fontMetrics().horizontalAdvance(QStringLiteral("-000000000")) + padding);
    widen(AxisTableModel::State, QFontMetrics(bold).horizontalAdvance(tr("moving")) + padding);
    ui.AxisTable->verticalHeader()->setDefaultSectionSize(ui.AxisTable->fontMetrics().height() + 6);

    linkClock = new QTimer(this);
    linkClock->setObjectName(QStringLiteral("linkClock"));
    linkClock->setInterval(kLinkClockInterval);
    connect(linkClock, &QTimer::timeout, this, &MainWindow::ShowLinks);
    if (!configured) {
        controllerStatus.SetUnconfigured();
        starsStatus.SetUnconfigured();
    }
    ShowLinks();
}

void MainWindow::PublishBusy(const QString &from, int axis, bool busy)
{
    if (!from.isEmpty())
        stars->SendEvent(from, busy ? QStringLiteral("_ChangedIsBusy 1")
                                    : QStringLiteral("_ChangedIsBusy 0"));
    axisTable->SetMoving(axis, busy);
    ScheduleView();
}

void MainWindow::ShowAnswer(const SMsg &smsg, const AMsg &amsg)
{
    if (amsg.status == QLatin1String("E")) {
        // The link's own reads fail unseen; a client's requests and typed commands show.
        if (smsg.IsLinkRead())
            return;
        const QString what = FailureText(Action(amsg.mnemonic), amsg);
        // A run's start names its group, not an axis: its members show its failure as they end.
        if (amsg.mnemonic == QLatin1String("MPS")) {
            runFailure = what;
            return;
        }
        // A run member's echo holds its place in the group before its axis.
        const qsizetype slash = amsg.axis.indexOf(QLatin1Char('/'));
        ShowFailure(EchoAxis(slash < 0 ? amsg.axis : amsg.axis.mid(slash + 1)), what);
        return;
    }
    // Every position read shows: the polls of moving axes, clients' and typed reads.
    if (amsg.mnemonic != QLatin1String("RDP") || amsg.value.isEmpty())
        return;
    axisTable->SetPosition(EchoAxis(amsg.axis), amsg.value);
    ScheduleView();
}

QString MainWindow::FailureText(const QString &action, const AMsg &amsg) const
{
    // A failure without a line was made up by the link, which says why: the controller said
    // nothing.
    if (!amsg.line.isEmpty())
        return tr("%1 refused").arg(action);
    return tr("%1: %2").arg(action, amsg.reason);
}

void MainWindow::ShowFailure(int axis, const QString &what)
{
    axisTable->SetFailure(axis, what.isEmpty() ? tr("run failed") : what,
                          QDateTime::currentDateTime());
    ScheduleView();
}

void MainWindow::ShowSpeed(int axis)
{
    axisTable->SetSpeed(axis, speedSelected[axis]);
    ScheduleView();
}

void MainWindow::ShowControllerState(const LinkState &state)
{
    controllerStatus.Set(state, QDateTime::currentDateTime());
    ShowLinks();
}

void MainWindow::ShowStarsState(const LinkState &state)
{
    starsStatus.Set(state, QDateTime::currentDateTime());
    ShowLinks();
}

void MainWindow::ShowLinks()
{
    // One line each, whatever their length, so that the window's size limits never change
    // (a platform without a window manager warns at every change); a narrow window cuts the
    // end of a line, which its tool tip shows whole.
    const QDateTime now = QDateTime::currentDateTime();
    const QString controllerLine = controllerStatus.Text(now);
    const QString starsLine = starsStatus.Text(now);
    ui.ControllerState->setText(controllerLine);
    ui.ControllerState->setToolTip(controllerLine);
    ui.StarsState->setText(starsLine);
    ui.StarsState->setToolTip(starsLine);
    if (controllerStatus.Waiting() || starsStatus.Waiting())
        linkClock->start();
    else
        linkClock->stop();
}

void MainWindow::FlushView()
{
    FlushLog();
    axisTable->Publish();
}
