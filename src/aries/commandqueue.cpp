#include "commandqueue.h"

#include <QStringView>

#include <algorithm>
#include <utility>

CommandQueue::Role CommandQueue::RoleOf(const QueuedCommand &entry)
{
    switch (entry.smsg.kind) {
    case SMsg::Stop:
    case SMsg::StopEmergency:
        return Role::Stop;
    case SMsg::IsBusy:
    case SMsg::GetValue:
    case SMsg::PositionPoll:
    case SMsg::InitialRead:
        return Role::Read;
    default:
        // Moves, runs, speed writes, and whatever the operator types.
        return Role::Change;
    }
}

bool CommandQueue::IsMotion(const QueuedCommand &entry)
{
    const QStringView word = QStringView(entry.command).left(3);
    return word == QLatin1String("APS") || word == QLatin1String("RPS")
        || word == QLatin1String("MPS");
}

// Only the requests of Stars clients can come faster than the controller can take them; the
// link's own reads are bounded by the axes, and an operator types at a person's pace.
bool CommandQueue::Counted(const QueuedCommand &entry)
{
    return entry.smsg.kind != SMsg::PositionPoll && entry.smsg.kind != SMsg::InitialRead
        && entry.smsg.kind != SMsg::NoCommand;
}

bool CommandQueue::HasRoom(int count) const
{
    return counted + count <= MaxWaiting;
}

bool CommandQueue::Add(const QueuedCommand &entry)
{
    const Role role = RoleOf(entry);
    if (Counted(entry) && role != Role::Stop && !HasRoom())
        return false;
    if (Counted(entry))
        ++counted;

    waiting.append(entry);
    if (role != Role::Stop)
        return true;
    // Ahead of every waiting read, but behind every command that changes the controller and
    // came before it (a stop must not overtake the move it is meant to stop): those go ahead
    // of the reads with it.
    std::stable_partition(waiting.begin(), waiting.end(),
                          [](const QueuedCommand &e) { return RoleOf(e) != Role::Read; });
    return true;
}

bool CommandQueue::TakeNext(qint64 now, quint64 lines, QueuedCommand *next)
{
    if (turnHolder != 0 || waiting.isEmpty())
        return false;
    QueuedCommand entry = waiting.takeFirst();
    if (Counted(entry))
        --counted;
    entry.writtenAt = now;
    entry.linesBefore = lines;
    if (!IsMotion(entry))
        turnHolder = entry.serial;
    written.append(entry);
    *next = std::move(entry);
    return true;
}

bool CommandQueue::TakeAnswered(const QString &command, QueuedCommand *answered)
{
    for (qsizetype i = written.size() - 1; i >= 0; --i) {
        if (written.at(i).command == command) {
            *answered = written.takeAt(i);
            return true;
        }
    }
    return false;
}

void CommandQueue::LineHandled(quint64 answeredSerial)
{
    // A line that answers nothing written may be a garbled answer to the command waited for:
    // waiting on for it would stall every command behind it until the time-out.
    if (answeredSerial == 0 || answeredSerial == turnHolder)
        turnHolder = 0;
}

QueuedCommand CommandQueue::TakeWritten(qsizetype index)
{
    QueuedCommand entry = written.takeAt(index);
    if (entry.serial == turnHolder)
        turnHolder = 0;
    return entry;
}

QList<QueuedCommand> CommandQueue::TakeAll()
{
    QList<QueuedCommand> all = std::exchange(written, {});
    all += std::exchange(waiting, {});
    turnHolder = 0;
    counted = 0;
    return all;
}

qint64 CommandQueue::NextDue(qint64 timeout) const
{
    qint64 first = -1;
    for (const QueuedCommand &entry : written)
        if (!IsMotion(entry) && (first < 0 || entry.writtenAt < first))
            first = entry.writtenAt;
    return first < 0 ? -1 : first + timeout;
}

bool CommandQueue::Silent(qint64 now, qint64 timeout, quint64 lines) const
{
    return std::any_of(written.cbegin(), written.cend(), [&](const QueuedCommand &entry) {
        return !IsMotion(entry) && now - entry.writtenAt >= timeout && entry.linesBefore == lines;
    });
}

QList<QueuedCommand> CommandQueue::TakeOverdue(qint64 now, qint64 timeout)
{
    QList<QueuedCommand> overdue;
    for (qsizetype i = 0; i < written.size();) {
        const QueuedCommand &entry = written.at(i);
        if (!IsMotion(entry) && now - entry.writtenAt >= timeout)
            overdue.append(TakeWritten(i));
        else
            ++i;
    }
    return overdue;
}

bool CommandQueue::Pending(const QString &command) const
{
    const auto same = [&](const QueuedCommand &entry) { return entry.command == command; };
    return std::any_of(waiting.cbegin(), waiting.cend(), same)
        || std::any_of(written.cbegin(), written.cend(), same);
}

bool CommandQueue::PollPending(const QString &command) const
{
    const auto poll = [&](const QueuedCommand &entry) {
        return entry.smsg.kind == SMsg::PositionPoll && entry.command == command;
    };
    return std::any_of(waiting.cbegin(), waiting.cend(), poll)
        || std::any_of(written.cbegin(), written.cend(), poll);
}
