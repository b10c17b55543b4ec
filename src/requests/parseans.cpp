#include "app/mainwindow.h"

#include "aries/aries.h"
#include "stars/stars.h"

#include <QStringBuilder>

void MainWindow::ParseAns(SMsg smsg, AMsg amsg)
{
    // The client first: the log is for a person and goes in later, in batches.
    FinishRequest(smsg, amsg);
    ShowAnswer(smsg, amsg);

    // An answer that the link makes up (a failure for a lost or silent controller, the end of
    // a move whose answer never came) has no line: the log shows only what the controller sent.
    if (!amsg.line.isEmpty())
        ShowMsg(amsg.line);
}

void MainWindow::FinishRequest(const SMsg &smsg, const AMsg &amsg)
{
    // The reads that a relative move or a run waits for on an axis with limits, answered or
    // failed: the request is decided now.
    if (amsg.mnemonic == QLatin1String("RDP") && smsg.kind == SMsg::SetValueREL) {
        MoveAfterRead(smsg, amsg);
        return;
    }
    if (amsg.mnemonic == QLatin1String("RDP") && smsg.kind == SMsg::SyncRun) {
        RunReadAnswered(smsg, amsg);
        return;
    }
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
        SendFailure(smsg, amsg);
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

void MainWindow::SendFailure(const SMsg &smsg, const AMsg &amsg)
{
    // The controller's own refusal stays a bare Er:, as clients know it; a failure that the link
    // made up says why.
    QString text = QLatin1Char('@') % smsg.command % QLatin1String(" Er:");
    if (!amsg.reason.isEmpty())
        text += QLatin1Char(' ') % amsg.reason;
    stars->SendMessage(smsg.SenderAddress(), text, QString());
}

QString MainWindow::MoveSource(const SMsg &smsg, int axis) const
{
    // A run's events come from the channel each member has in the table; a move's from the
    // address its client wrote.
    if (smsg.kind == SMsg::SyncRun)
        return QStringLiteral("%1.%2").arg(smsg.receiverNode, axisNames.value(axis));
    return smsg.receiver;
}

// Every move announced busy is announced idle once it no longer moves, however it ended: a
// failed one after its client has had the error.
void MainWindow::PublishMoveEnd(SMsg smsg, int axis, bool failed)
{
    // A run's failure is answered once, to the run; its members show it in the table.
    if (failed && smsg.kind == SMsg::SyncRun)
        ShowFailure(axis, runFailure);
    // A move found before the node was admitted that ends before it is, was never announced.
    if (unannouncedFound.remove(axis)) {
        PublishBusy(QString(), axis, false);
        return;
    }
    PublishBusy(MoveSource(smsg, axis), axis, false);
}

// A move under way found at start is announced like one of the program's own, once the node is
// admitted: before that, the server would pass the event to nobody.
void MainWindow::PublishMoveFound(SMsg smsg, int axis)
{
    if (smsg.receiver.isEmpty())
        return;
    if (!stars->IsReady()) {
        unannouncedFound.insert(axis, smsg.receiver);
        PublishBusy(QString(), axis, true);
        return;
    }
    PublishBusy(smsg.receiver, axis, true);
}

void MainWindow::AnnounceFound()
{
    for (auto it = unannouncedFound.cbegin(); it != unannouncedFound.cend(); ++it)
        PublishBusy(it.value(), it.key(), true);
    unannouncedFound.clear();
}

void MainWindow::PublishRunJoin(SMsg smsg, int axis)
{
    PublishBusy(MoveSource(smsg, axis), axis, true);
}
