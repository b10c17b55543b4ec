/*
 * Serves the requests that only read an axis's state, and holds the channel check, reply and queue
 * check that the move and speed requests also use. Busy and position queries go to the controller,
 * and FinishRequest sends the value once it answers. The selected speed is answered at once from
 * speedSelected.
 */
#include "app/mainwindow.h"

#include "aries/aries.h"
#include "stars/stars.h"

bool MainWindow::KnownChannel(const SMsg &msg, int *axis) const
{
    // An axis configured without a name could otherwise match a request addressed to the node
    // alone.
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
    stars->SendAnswer(msg.ReceiverAddress(), msg.SenderAddress(), text);
}

// True means the client has already been refused, so the caller must return without queueing or
// answering again.
bool MainWindow::RefuseWhenFull(const SMsg &msg, int count)
{
    if (aries->HasRoom(count))
        return false;
    Answer(msg, QStringLiteral("@%1 Er: queue full").arg(msg.command));
    return true;
}

// The two queries answered from the controller differ only in their refusal and their command.
void MainWindow::QueueQuery(const SMsg &msg, const QString &refusal, const QString &word)
{
    int axis = 0;
    if (!KnownChannel(msg, &axis)) {
        Answer(msg, refusal);
        return;
    }
    if (RefuseWhenFull(msg, 1))
        return;
    aries->QueueCMD(msg, word + QString::number(axis), QString());
}

void MainWindow::AnsIsBusy(SMsg msg)
{
    QueueQuery(msg, QStringLiteral("@IsBusy Er:"), QStringLiteral("STR"));
}

void MainWindow::AnsGetValue(SMsg msg)
{
    QueueQuery(msg, QStringLiteral("@GetValue Er:"), QStringLiteral("RDP"));
}

void MainWindow::AnsGetSpeedSelected(SMsg msg)
{
    int axis = 0;
    if (!KnownChannel(msg, &axis)) {
        Answer(msg, QStringLiteral("@%1 Er:").arg(msg.command));
        return;
    }
    QString letter;
    // AnsSelectSpeed stores 9, 4 or 0, so 4 reads as M.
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
