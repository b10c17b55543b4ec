#pragma once

#include "stars/smsg.h"

#include <QList>
#include <QString>

#include <chrono>

// A command on its way to the controller, with a copy of the request behind it.
struct QueuedCommand
{
    SMsg smsg;
    QString command; // what the controller echoes; the only key for matching its answer
    QString args;
    // Numbers the commands in the order they were queued, so that a busy mark knows the command
    // that took it and a stop knows which moves came before it.
    quint64 serial = 0;
    // When it was written (ms on the link's clock), how many answer lines had come by then (an
    // overdue command with no line since its write means a silent controller), and its place
    // among the commands written, which the controller carries out in that order.
    qint64 writtenAt = -1;
    quint64 linesBefore = 0;
    quint64 writeOrder = 0;
    // A command written after it, and not a move, has been answered: the controller answers in
    // order, so its own answer was lost. It still waits for its time-out, but an answer with its
    // echo belongs to a newer command first.
    bool passed = false;
    // Further requests that the same read serves: a client's read of a position or status that a
    // read of the link's own already asks for, or the other way round. Their answer is its answer.
    QList<SMsg> riders;
};

// The order in which commands reach the controller, and the commands written and not yet
// answered. The controller takes one command at a time, so a command is written once the one
// before it has been answered, or has waited a short grace for its answer (a lost answer line
// then costs that one command, not the link); a move is answered only when its motion ends,
// so once written it holds back nothing. A stop waits for no answer: it is written at once,
// after only the commands queued before it that change the controller, which go with it.
// Requests of clients go before the link's own background reads (polls, status and table
// reads), the two taking turns while both wait. The commands of requests are bounded; the
// link's own reads are bounded by the axes they read.
class CommandQueue
{
public:
    // Commands of requests that may wait at once.
    static constexpr int MaxWaiting = 100;
    // The least and most a command under way holds back the next one while its answer is
    // missing; in between, ten times the recent median command time.
    static constexpr std::chrono::milliseconds MinGrace{250};
    static constexpr std::chrono::milliseconds MaxGrace{1000};

    enum class Role { Read, Change, Stop };
    static Role RoleOf(const QueuedCommand &entry);
    // The link's own reads, which wait while requests of clients go first.
    static bool IsBackground(const QueuedCommand &entry);
    // Answered when the motion ends, however long that takes.
    static bool IsMotion(const QueuedCommand &entry);

    // No grace is longer than the answer time-out.
    void SetAnswerTimeout(std::chrono::milliseconds timeout);

    // Room for count more commands of requests.
    bool HasRoom(int count = 1) const;
    // Puts the command in its place, or makes it ride on a read that asks the same; false, and
    // nothing added, when it does not fit the bound. Stops, the link's own reads and typed
    // commands always fit. now is the link's clock, for telling a read under way from a lost one.
    bool Add(const QueuedCommand &entry, qint64 now = 0);
    // Takes the next command to write and keeps it as written, stamped with now and lines;
    // false while a written command holds the turn (and no stop waits) or nothing waits.
    bool TakeNext(qint64 now, quint64 lines, QueuedCommand *next);
    // The written command that an answer echoing command belongs to, taken out: the oldest
    // that is not a move and not passed over, else the oldest passed over, else the newest move.
    bool TakeAnswered(const QString &command, QueuedCommand *answered);
    // After each complete answer line: the next command may go, unless the line answered a
    // written command other than the one waited for (a move's end, a late answer). now, when
    // known, times the command that held the turn.
    void LineHandled(quint64 answeredSerial, qint64 now = -1);
    // A written command given up; the next may go if it was the one waited for.
    QueuedCommand TakeWritten(qsizetype index);
    // The written command with this serial, taken out; false when there is none.
    bool TakeWrittenSerial(quint64 serial, QueuedCommand *taken);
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
    // When the command that holds the turn stops holding back the next one; -1 for none.
    qint64 TurnFreeAt() const;
    std::chrono::milliseconds Grace() const;

    // A command with this text waits or has been written and is unanswered.
    bool Pending(const QString &command) const;
    // The same for a poll of the link's own, riding or not; with now, a poll written longer ago
    // than the grace no longer counts.
    bool PollPending(const QString &command, qint64 now = -1) const;
    const QList<QueuedCommand> &Written() const { return written; }
    qsizetype WaitingCount() const { return foreground.size() + background.size(); }
    bool AwaitingAnswer() const { return turnHolder != 0; }

private:
    static bool Counted(const QueuedCommand &entry);
    static bool Counted(const SMsg &smsg);
    static bool Shareable(const QueuedCommand &entry);
    static bool IsPoll(const SMsg &smsg);
    static bool CarriesPoll(const QueuedCommand &entry);

    bool Ride(const QueuedCommand &entry, qint64 now);
    bool TakeWaiting(QList<QueuedCommand> &lane, qsizetype index, qint64 now, quint64 lines,
                     QueuedCommand *next);
    void Released(const QueuedCommand &entry);
    void Sample(qint64 commandTime);

    QList<QueuedCommand> foreground;
    QList<QueuedCommand> background;
    QList<QueuedCommand> written;
    // The written command whose answer the next write waits for; 0 for none.
    quint64 turnHolder = 0;
    qint64 holderWrittenAt = 0;
    // The holder was the only read under way when written, so its answer times one command.
    bool holderAlone = false;
    // The lane of the last command written in turn, so that the other goes next; and within the
    // background's turns, whether the last was a poll riding on a client's read.
    bool lastForeground = false;
    bool lastRiding = false;
    quint64 lastWriteOrder = 0;
    int counted = 0;
    std::chrono::milliseconds answerTimeout{5000};
    // Recent command times (ms), oldest first.
    QList<qint64> samples;
};
