#include "app/mainwindow.h"

#include "aries/aries.h"
#include "aries/wirenumber.h"
#include "stars/stars.h"

namespace {

QString MoveName(const SMsg &msg)
{
    return msg.kind == SMsg::SetValue ? QStringLiteral("SetValue") : QStringLiteral("SetValueREL");
}

} // namespace

void MainWindow::AnsSetValue(SMsg msg)
{
    const bool absolute = msg.kind == SMsg::SetValue;
    const QString name = MoveName(msg);

    int axis = 0;
    if (!KnownChannel(msg, &axis) || msg.params.size() != 2) {
        Answer(msg, QStringLiteral("@%1 Er:").arg(name));
        return;
    }
    // A target that is not a whole number is refused rather than read as 0: a typo or a
    // decimal point must never send the axis to position 0.
    bool ok = false;
    const int value = msg.params.at(1).toInt(&ok, 10);
    if (!ok) {
        Answer(msg, QStringLiteral("@%1 Er:").arg(name));
        return;
    }

    if (inStandby) {
        if (standbyCount > 3) {
            Answer(msg, QStringLiteral("@%1 Er: Too Many Standby Axes").arg(name));
            return;
        }
        StandbyEntry &entry = standbyAxes[standbyCount];
        entry.axis = axis;
        entry.relative = absolute ? 0 : 1;
        entry.speed = speedSelected[axis];
        entry.value = value;
        ++standbyCount;
        return;
    }

    if (aries->axisBusy[axis]) {
        Answer(msg, QStringLiteral("@%1 %2 Er: Busy").arg(name).arg(value));
        return;
    }
    const auto limits = axisLimits.constFind(axis);
    if (limits != axisLimits.constEnd()) {
        int start = 0;
        if (!absolute && !aries->KnownPosition(axis, &start)) {
            // Where a relative move ends is known once the axis has been read; the move is
            // decided, and answered, then.
            if (RefuseWhenFull(msg, 1))
                return;
            aries->QueueCMD(msg, QStringLiteral("RDP%1").arg(axis), QString());
            return;
        }
        if (!limits->Allows(qint64(start) + value)) {
            Answer(msg, QStringLiteral("@%1 Er: outside limits %2").arg(name, limits->Text()));
            return;
        }
    }
    StartMove(msg, axis, value);
}

void MainWindow::StartMove(const SMsg &msg, int axis, int value)
{
    if (RefuseWhenFull(msg, 1))
        return;
    const QString word = msg.kind == SMsg::SetValue ? QStringLiteral("APS") : QStringLiteral("RPS");
    PublishBusy(msg.receiver, axis, true);
    Answer(msg, QStringLiteral("@%1 %2 Ok:").arg(MoveName(msg)).arg(value));
    aries->QueueCMD(msg, QStringLiteral("%1%2").arg(word).arg(axis),
                    QStringLiteral("/%1/%2/%3").arg(speedSelected[axis]).arg(value).arg(0));
}

// The position that a relative move on an axis with limits waited for has been read (or the
// read failed): the move starts if it stays inside, and is refused otherwise. The axis may have
// started another move meanwhile.
void MainWindow::MoveAfterRead(const SMsg &msg, const AMsg &amsg)
{
    if (amsg.status == QLatin1String("E")) {
        SendFailure(msg, amsg);
        return;
    }
    const QString name = MoveName(msg);
    int axis = 0;
    int start = 0;
    const int value = msg.params.value(1).toInt();
    const bool known = KnownChannel(msg, &axis);
    const auto limits = axisLimits.constFind(axis);
    if (!known || limits == axisLimits.constEnd() || !WireNumber::Decimal(amsg.value, &start)) {
        Answer(msg, QStringLiteral("@%1 Er:").arg(name));
        return;
    }
    if (aries->axisBusy[axis]) {
        Answer(msg, QStringLiteral("@%1 %2 Er: Busy").arg(name).arg(value));
        return;
    }
    if (!limits->Allows(qint64(start) + value)) {
        Answer(msg, QStringLiteral("@%1 Er: outside limits %2").arg(name, limits->Text()));
        return;
    }
    StartMove(msg, axis, value);
}

void MainWindow::StopAxis(const SMsg &msg, const QString &args)
{
    // A stop addressed to the node alone keeps axis 0 and is queued as STP0.
    int axis = 0;
    if (!msg.channel.isEmpty()) {
        const auto it = axisNumbers.constFind(msg.channel);
        if (it == axisNumbers.constEnd()) {
            Answer(msg, QStringLiteral("@%1 Er:").arg(msg.command));
            return;
        }
        axis = it.value();
    }
    aries->QueueCMD(msg, QStringLiteral("STP%1").arg(axis), args);
}

void MainWindow::AnsStop(SMsg msg)
{
    StopAxis(msg, QStringLiteral("/0"));
}

void MainWindow::AnsRemote(SMsg msg)
{
    Answer(msg, QStringLiteral("@%1 Ok:").arg(msg.command));
}

void MainWindow::AnsStopEmergency(SMsg msg)
{
    StopAxis(msg, QStringLiteral("/1"));
}
