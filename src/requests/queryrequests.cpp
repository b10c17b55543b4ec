#include "mainwindow.h"

#include "aries.h"
#include "stars.h"

bool MainWindow::KnownChannel(const SMsg &msg, int *axis) const
{
    if (msg.channel.isEmpty())
        return false;
    const auto it = axisNumbers.constFind(msg.channel);
    if (it == axisNumbers.constEnd())
        return false;
    *axis = it.value();
    return true;
}

void MainWindow::Answer(const SMsg &msg, const QString &text)
{
    stars->SendAnswer(msg.receiver, msg.sender, text);
}

void MainWindow::AnsIsBusy(SMsg msg)
{
    int axis = 0;
    if (!KnownChannel(msg, &axis)) {
        Answer(msg, QStringLiteral("@IsBusy Er:"));
        return;
    }
    aries->QueueCMD(msg, QStringLiteral("STR%1").arg(axis), QString());
}

void MainWindow::AnsGetValue(SMsg msg)
{
    int axis = 0;
    if (!KnownChannel(msg, &axis)) {
        Answer(msg, QStringLiteral("@GetValue Er:"));
        return;
    }
    aries->QueueCMD(msg, QStringLiteral("RDP%1").arg(axis), QString());
}

void MainWindow::AnsGetSpeedSelected(SMsg msg)
{
    int axis = 0;
    if (!KnownChannel(msg, &axis)) {
        Answer(msg, QStringLiteral("@%1 Er:").arg(msg.command));
        return;
    }
    QString letter;
    switch (speedSelected[axis]) {
    case 9:
        letter = QStringLiteral("H");
        break;
    case 0:
        letter = QStringLiteral("L");
        break;
    default:
        letter = QStringLiteral("M");
        break;
    }
    Answer(msg, QStringLiteral("@%1 %2").arg(msg.command, letter));
}
