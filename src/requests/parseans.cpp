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
        stars->SendMessage(smsg.sender, QLatin1Char('@') % smsg.command % QLatin1String(" Er:"),
                           QString());
        return;
    }

    switch (smsg.kind) {
    case SMsg::IsBusy:
    case SMsg::GetValue:
        stars->SendAnswer(smsg.receiver, smsg.sender,
                          QLatin1Char('@') % smsg.command % QLatin1Char(' ') % amsg.value);
        break;
    case SMsg::SetValue:
    case SMsg::SetValueREL:
        stars->SendEvent(smsg.receiver, QStringLiteral("_ChangedIsBusy 0"));
        break;
    case SMsg::Stop:
    case SMsg::StopEmergency:
    case SMsg::SetHighSpeed:
    case SMsg::SetMiddleSpeed:
    case SMsg::SetLowSpeed:
        stars->SendAnswer(smsg.receiver, smsg.sender,
                          QLatin1Char('@') % smsg.command % QLatin1String(" Ok:"));
        break;
    case SMsg::SyncRun:
        for (int i = 0; i < standbyCount; ++i) {
            const QString from = QStringLiteral("%1.%2").arg(
                smsg.receiverNode, axisNames.value(standbyAxes[i].axis));
            stars->SendEvent(from, QStringLiteral("_ChangedIsBusy 0"));
        }
        inSyncRun = false;
        break;
    case SMsg::PositionPoll:
        stars->SendEvent(smsg.receiver, QLatin1String("_ChangedValue ") % amsg.value);
        break;
    default:
        break;
    }
}
