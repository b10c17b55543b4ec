#pragma once

#include "smsg.h"

#include <QList>
#include <QString>

// A command on its way to the controller, with a copy of the request behind it.
struct QueuedCommand
{
    SMsg smsg;
    QString command; // what the controller echoes; the only key for matching its answer
    QString args;
    // Numbers the commands in the order they were queued, so that a busy mark knows the command
    // that took it and a stop knows which moves came before it.
    quint64 serial = 0;
    // When it was written (ms on the link's clock), and how many answer lines had come by then:
    // an overdue command with no line since its write means a silent controller.
    qint64 writtenAt = -1;
    quint64 linesBefore = 0;
};

// The order in which commands reach the controller, and the commands written and not yet
// answered. The controller takes one command at a time, so a command is written only once the
// one before it has been answered; but a move is answered only when its motion ends, so once
// written it holds back nothing. A stop goes ahead of every waiting command that only reads,
// never ahead of one that changes the controller: those that came before it go ahead of the
// reads with it. The commands of requests are bounded; the link's own reads are bounded by the
// axes they read.
class CommandQueue
{
public:
    // Commands of requests that may wait at once.
    static constexpr int MaxWaiting = 100;

    enum class Role { Read, Change, Stop };
    static Role RoleOf(const QueuedCommand &entry);
    // Answered when the motion ends, however long that takes.
    static bool IsMotion(const QueuedCommand &entry);

    // Room for count more commands of requests.
    bool HasRoom(int count = 1) const;
    // Puts the command in its place; false, and nothing added, when it does not fit the bound.
    // Stops, the link's own reads and typed commands always fit.
    bool Add(const QueuedCommand &entry);
    // Takes the next command to write and keeps it as written, stamped with now and lines;
    // false while a written command waits for its answer or nothing waits.
    bool TakeNext(qint64 now, quint64 lines, QueuedCommand *next);
    // The written command that an answer echoing command belongs to, newest first, taken out.
    bool TakeAnswered(const QString &command, QueuedCommand *answered);
    // After each complete answer line: the next command may go, unless the line answered a
    // written command other than the one waited for (a move's end, a late answer).
    void LineHandled(quint64 answeredSerial);
    // A written command given up; the next may go if it was the one waited for.
    QueuedCommand TakeWritten(qsizetype index);
    // Everything, written commands first, each in order; the queue is empty afterwards.
    QList<QueuedCommand> TakeAll();

    // When the first written command that is not a move falls due, at timeout after its write;
    // -1 for none. Moves are answered when their motion ends, however long that takes.
    qint64 NextDue(qint64 timeout) const;
    // A command that is not a move has waited timeout with no answer line at all since its
    // write: the controller is gone, or hangs.
    bool Silent(qint64 now, qint64 timeout, quint64 lines) const;
    // The written commands that are not moves and have waited timeout or longer, taken out.
    QList<QueuedCommand> TakeOverdue(qint64 now, qint64 timeout);

    // A command with this text waits or has been written and is unanswered.
    bool Pending(const QString &command) const;
    // The same for a position poll of the link's own.
    bool PollPending(const QString &command) const;
    const QList<QueuedCommand> &Written() const { return written; }
    qsizetype WaitingCount() const { return waiting.size(); }
    bool AwaitingAnswer() const { return turnHolder != 0; }

private:
    static bool Counted(const QueuedCommand &entry);

    QList<QueuedCommand> waiting;
    QList<QueuedCommand> written;
    // The written command whose answer the next write waits for; 0 for none.
    quint64 turnHolder = 0;
    int counted = 0;
};
