#include "app/mainwindow.h"

#include "aries/aries.h"
#include "stars/stars.h"

void MainWindow::AnsSetValue(SMsg msg)
{
    const bool absolute = msg.kind == SMsg::SetValue;
    const QString name = absolute ? QStringLiteral("SetValue") : QStringLiteral("SetValueREL");
    const QString word = absolute ? QStringLiteral("APS") : QStringLiteral("RPS");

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
    if (RefuseWhenFull(msg, 1))
        return;

    PublishBusy(msg.receiver, axis, true);
    Answer(msg, QStringLiteral("@%1 %2 Ok:").arg(name).arg(value));
    aries->QueueCMD(msg, QStringLiteral("%1%2").arg(word).arg(axis),
                    QStringLiteral("/%1/%2/%3").arg(speedSelected[axis]).arg(value).arg(0));
}

void MainWindow::StopAxis(const SMsg &msg, const QString &args)
{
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
