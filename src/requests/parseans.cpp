#include "mainwindow.h"

#include "aries.h"
#include "stars.h"

#include <QStringBuilder>

void MainWindow::ParseAns(SMsg smsg, AMsg amsg)
{
    // The client first: the log is for a person and goes in later, in batches.
    FinishRequest(smsg, amsg);

    // A failure that the link makes up for a lost or silent controller has no line: the log
    // shows only what the controller sent.
    const bool madeUpFailure = amsg.line.isEmpty() && amsg.status == QLatin1String("E");
    if (!madeUpFailure)
        ShowMsg(amsg.line);
}

void MainWindow::FinishRequest(const SMsg &smsg, const AMsg &amsg)
{
    // The set-up commands of a synchronised run end with the run's own answer.
    if (amsg.mnemonic == QLatin1String("MPI"))
        return;

    if (amsg.status == QLatin1String("E")) {
        // Operator commands and position polls have no client waiting for the error.
        if (smsg.kind == SMsg::NoCommand || smsg.kind == SMsg::PositionPoll)
            return;
        // A failed run is over; keeping it open would refuse every later Standby.
        if (smsg.kind == SMsg::SyncRun)
            inSyncRun = false;
        stars->SendMessage(smsg.SenderAddress(),
                           QLatin1Char('@') % smsg.command % QLatin1String(" Er:"), QString());
        return;
    }

    switch (smsg.kind) {
    case SMsg::IsBusy:
    case SMsg::GetValue:
        stars->SendAnswer(smsg.ReceiverAddress(), smsg.SenderAddress(),
                          QLatin1Char('@') % smsg.command % QLatin1Char(' ') % amsg.value);
        break;
    case SMsg::SetValue:
    case SMsg::SetValueREL:
        // The end of the move was announced when the link ended its tracking (PublishMoveEnd),
        // which a stop may have done before this answer came.
        break;
    case SMsg::Stop:
    case SMsg::StopEmergency:
    case SMsg::SetHighSpeed:
    case SMsg::SetMiddleSpeed:
    case SMsg::SetLowSpeed:
        stars->SendAnswer(smsg.ReceiverAddress(), smsg.SenderAddress(),
                          QLatin1Char('@') % smsg.command % QLatin1String(" Ok:"));
        break;
    case SMsg::SyncRun:
        // The members still in the run have been announced idle as the link ended them.
        inSyncRun = false;
        break;
    case SMsg::PositionPoll:
        // An axis without a channel is polled, but has no address to announce from.
        if (!smsg.receiver.isEmpty())
            stars->SendEvent(smsg.receiver, QLatin1String("_ChangedValue ") % amsg.value);
        break;
    default:
        break;
    }
}

QString MainWindow::MoveSource(const SMsg &smsg, int axis) const
{
    // A run's events come from the channel each member has in the table; a move's from the
    // address its client wrote.
    if (smsg.kind == SMsg::SyncRun)
        return QStringLiteral("%1.%2").arg(smsg.receiverNode, axisNames.value(axis));
    return smsg.receiver;
}

void MainWindow::PublishMoveEnd(SMsg smsg, int axis, bool failed)
{
    // A client's failed move ends with its error answer; a typed move has no client to tell.
    if (failed && smsg.kind != SMsg::NoCommand)
        return;
    const QString from = MoveSource(smsg, axis);
    if (!from.isEmpty())
        stars->SendEvent(from, QStringLiteral("_ChangedIsBusy 0"));
}

void MainWindow::PublishRunJoin(SMsg smsg, int axis)
{
    stars->SendEvent(MoveSource(smsg, axis), QStringLiteral("_ChangedIsBusy 1"));
}
