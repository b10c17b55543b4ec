#include "app/mainwindow.h"

#include "aries/aries.h"
#include "aries/wirenumber.h"
#include "stars/stars.h"

namespace {

int SlotOf(const QString &command)
{
    if (command == QLatin1String("SpeedHigh") || command == QLatin1String("SetHighSpeed"))
        return 9;
    if (command == QLatin1String("SpeedMiddle") || command == QLatin1String("SetMiddleSpeed"))
        return 4;
    return 0;
}

} // namespace

void MainWindow::AnsSelectSpeed(SMsg msg)
{
    int axis = 0;
    if (!KnownChannel(msg, &axis)) {
        Answer(msg, QStringLiteral("@%1 Er:").arg(msg.command));
        return;
    }
    speedSelected[axis] = SlotOf(msg.command);
    ShowSpeed(axis);
    Answer(msg, QStringLiteral("@%1 Ok:").arg(msg.command));
}

void MainWindow::AnsSetSpeed(SMsg msg)
{
    // Addressed to the node alone, the request would reach an axis configured without a name,
    // while its sender most likely wrote the channel it meant as a parameter.
    if (msg.channel.isEmpty()) {
        Answer(msg, QStringLiteral("@%1 Er:").arg(msg.command));
        return;
    }
    const auto it = axisNumbers.constFind(msg.channel);
    if (it == axisNumbers.constEnd()) {
        Answer(msg, QStringLiteral("@%1 Er: unknown channel name").arg(msg.command));
        return;
    }
    if (msg.params.size() < 2) {
        Answer(msg, QStringLiteral("@%1 Er: missing parameters").arg(msg.command));
        return;
    }
    // A speed that is not a whole number would otherwise be written to the controller as 0;
    // one of 0 or less is no speed the controller can move at.
    bool ok = false;
    const int speed = msg.params.at(1).toInt(&ok, 10);
    if (!ok || speed <= 0) {
        Answer(msg, QStringLiteral("@%1 Er: invalid speed").arg(msg.command));
        return;
    }
    // The write passes on values of the slot as the controller reported them; before they are
    // known it would overwrite them with zeros.
    const int slot = SlotOf(msg.command);
    if (!aries->SpeedTableRead(it.value(), slot)) {
        Answer(msg, QStringLiteral("@%1 Er: speed table not read").arg(msg.command));
        return;
    }
    if (RefuseWhenFull(msg, 1))
        return;
    aries->WriteSpeedTable(msg, it.value(), slot, speed);
}

void MainWindow::AnsStandby(SMsg msg)
{
    if (inStandby || inSyncRun) {
        Answer(msg, QStringLiteral("@%1 Er: in Standby/SyncRun").arg(msg.command));
        return;
    }
    inStandby = true;
    standbyCount = 0;
    Answer(msg, QStringLiteral("@%1 Ok:").arg(msg.command));
}

void MainWindow::AnsSyncRun(SMsg msg)
{
    if (inSyncRun || !inStandby) {
        Answer(msg, QStringLiteral("@%1 Er: Has not Standby ").arg(msg.command));
        return;
    }
    if (standbyCount < 1 || standbyCount > 4) {
        Answer(msg, QStringLiteral("@%1 Er: Number of Standby axes (%2) are invalid ")
                        .arg(msg.command)
                        .arg(standbyCount));
        return;
    }

    // Soft limits: every member's target must be inside its axis's. A relative member's target
    // needs the position its axis starts from, read first when it is not known.
    runStarts.clear();
    QList<int> unread;
    for (int i = 0; i < standbyCount; ++i) {
        const StandbyEntry &entry = standbyAxes[i];
        int start = 0;
        if (!entry.relative || !axisLimits.contains(entry.axis) || unread.contains(entry.axis))
            continue;
        if (aries->KnownPosition(entry.axis, &start))
            runStarts.insert(entry.axis, start);
        else if (!aries->axisBusy[entry.axis])
            unread << entry.axis;
    }
    // A refused run is over, its moves with it: with no request that cancels a standby, one
    // kept open would refuse every later run the same way.
    const QString refusal = RunRefusal();
    if (!refusal.isEmpty()) {
        inStandby = false;
        Answer(msg, QStringLiteral("@%1 Er: %2").arg(msg.command, refusal));
        return;
    }
    if (!unread.isEmpty()) {
        if (RefuseWhenFull(msg, int(unread.size())))
            return;
        // Decided once the reads are answered; meanwhile it counts as a run under way.
        inStandby = false;
        inSyncRun = true;
        runReadsLeft = int(unread.size());
        runReadFailed = false;
        for (const int axis : std::as_const(unread))
            aries->QueueCMD(msg, QStringLiteral("RDP%1").arg(axis), QString());
        return;
    }
    // The members and the start go together or not at all.
    if (RefuseWhenFull(msg, standbyCount + 1))
        return;
    StartRun(msg);
}

QString MainWindow::RunRefusal() const
{
    for (int i = 0; i < standbyCount; ++i) {
        const StandbyEntry &entry = standbyAxes[i];
        const auto limits = axisLimits.constFind(entry.axis);
        if (limits == axisLimits.constEnd())
            continue;
        // Where a relative member on a moving axis would start is not known before that move
        // ends.
        if (entry.relative && aries->axisBusy[entry.axis])
            return QStringLiteral("Busy");
        if (entry.relative && !runStarts.contains(entry.axis))
            continue;
        const qint64 start = entry.relative ? runStarts.value(entry.axis) : 0;
        if (!limits->Allows(start + entry.value))
            return QStringLiteral("outside limits %1").arg(limits->Text());
    }
    return QString();
}

// A read that a run waited for has been answered, or has failed. Once the last is in, the run
// is decided; a failed read fails the run, once.
void MainWindow::RunReadAnswered(const SMsg &msg, const AMsg &amsg)
{
    --runReadsLeft;
    int axis = 0;
    int start = 0;
    if (amsg.status == QLatin1String("E")) {
        if (!runReadFailed)
            SendFailure(msg, amsg);
        runReadFailed = true;
    } else if (WireNumber::Decimal(amsg.axis, &axis) && WireNumber::Decimal(amsg.value, &start)) {
        runStarts.insert(axis, start);
    }
    if (runReadsLeft > 0)
        return;
    inSyncRun = false;
    if (runReadFailed)
        return;
    // An answer without a position leaves its member's target unknown: as the controller's
    // own refusal.
    for (int i = 0; i < standbyCount; ++i) {
        if (standbyAxes[i].relative && axisLimits.contains(standbyAxes[i].axis)
            && !runStarts.contains(standbyAxes[i].axis)) {
            Answer(msg, QStringLiteral("@%1 Er:").arg(msg.command));
            return;
        }
    }
    const QString refusal = RunRefusal();
    if (!refusal.isEmpty()) {
        Answer(msg, QStringLiteral("@%1 Er: %2").arg(msg.command, refusal));
        return;
    }
    // As a run refused at once for a full queue, it stays collected, for a SyncRun later.
    if (RefuseWhenFull(msg, standbyCount + 1)) {
        inStandby = true;
        return;
    }
    StartRun(msg);
}

void MainWindow::StartRun(const SMsg &msg)
{
    Answer(msg, QStringLiteral("@%1 Ok:").arg(msg.command));

    QString run = QStringLiteral("MPS");
    bool announced[Axes::Count] = {};
    for (int i = 1; i <= standbyCount; ++i) {
        const StandbyEntry &entry = standbyAxes[i - 1];
        // A member whose axis still moves in another move joins the run when that move ends,
        // and is announced then; an axis named twice is announced once.
        const bool free = !aries->axisBusy[entry.axis] && !announced[entry.axis];
        aries->QueueCMD(msg, QStringLiteral("MPI%1/%2").arg(i).arg(entry.axis),
                        QStringLiteral("/%1/%2").arg(entry.relative).arg(entry.speed));
        if (free) {
            announced[entry.axis] = true;
            PublishBusy(QStringLiteral("%1.%2").arg(msg.receiverNode, axisNames.value(entry.axis)),
                        entry.axis, true);
        }
        run += QStringLiteral("%1/%2/").arg(i).arg(entry.value);
    }
    run += QLatin1Char('0');

    // The run is under way before its start is queued: a link that is down fails the start at
    // once, and that failure has to find the run it ends.
    inStandby = false;
    inSyncRun = true;
    const qsizetype cut = run.indexOf(QLatin1Char('/'));
    aries->QueueCMD(msg, run.left(cut), run.mid(cut));
}
