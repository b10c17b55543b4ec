#pragma once

#include "aries/commandqueue.h"
#include "aries/axes.h"
#include "stars/smsg.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <utility>

// Which axes move, from the moment a move is queued until the controller says it has ended:
// the answer to the move, the answer to a stop queued after it, the end of its synchronised
// run, or, when that answer does not come, the controller reporting the axis idle. An axis
// that the controller reports moving at start, or that moved when the connection was lost, is
// followed the same way until the controller reports it idle. A run that names an axis still
// busy in another move takes the axis over when that move ends. Plain data: what the link
// queues, writes and reads go in, the ends of the moves come out.
class AxisTracker
{
public:
    // A tracked axis is asked for its status when two position reads in a row found it in the
    // same place, or when no position read has been answered for NoPositionFor; at most once
    // every StatusInterval.
    static constexpr std::chrono::milliseconds NoPositionFor{1000};
    static constexpr std::chrono::milliseconds StatusInterval{500};
    // How long after the controller reported an axis idle the end answer of its move may still
    // come before the move ends without it.
    static constexpr std::chrono::milliseconds EndGrace{250};

    // The end of the tracking of one axis's move.
    struct End
    {
        int axis = 0;
        SMsg owner; // the request that started the move
        bool failed = false;
        // The run that takes the axis over; the axis stays busy, tracked for the run.
        bool joinedRun = false;
        SMsg runOwner;
        // Ended on the controller's word that the axis is idle, its end answer missing; holder
        // is the command that was waiting for that answer (0 for a move found moving).
        bool answerMissing = false;
        quint64 holder = 0;
    };

    // Busy while tracked; a second move for a busy axis is refused.
    bool busy[Axes::Count] = {};

    // A command was queued: a move takes its axis when the axis is free; a run's start takes
    // over its members.
    void Queued(const QueuedCommand &entry);
    // A command was written to the controller at now (ms on the link's clock).
    void Written(const QueuedCommand &entry, qint64 now);
    // The controller answered a command, with an error or not: the moves it ends.
    QList<End> Answered(const QueuedCommand &entry, bool failed);
    // The move of one axis ends as if it had been answered.
    QList<End> EndOne(int axis);
    // The connection is lost: moves not yet written fail; the ones the controller has may go
    // on, and stay tracked until it reports them idle.
    QList<End> LoseAll(qint64 now);
    bool AnyBusy() const;
    // The command whose answer the move of a busy axis waits for; 0 for none.
    quint64 HolderOf(int axis) const;
    bool Holds(quint64 serial) const;

    // The next status read of axis is the one made at start or after a reconnection: an axis it
    // finds moving is tracked from then on.
    void ExpectStatus(int axis);
    // A position read of axis was answered.
    void Position(int axis, const QString &value, qint64 now);
    // A status read of axis, written at writeOrder, was answered. A status written after the
    // move and reporting the axis idle ends it: at once for a move found moving, after EndGrace
    // otherwise. found: an expected status found the axis moving, and owner now tracks it.
    QList<End> Status(int axis, bool moving, quint64 writeOrder, qint64 now, const SMsg &owner,
                      bool *found);
    // The tracked axes that should be asked for their status now; each is asked once.
    QList<int> StatusDue(qint64 now);
    // The moves whose axis the controller reported idle, the grace for their end answer over.
    QList<End> DueEnds(qint64 now);

    // The position poll of an axis: its request names the axis's channel as the source of the
    // position events, none for an axis without a name. Made once per node name.
    const QueuedCommand &Poll(int axis, const QString &nodeName, const QMap<int, QString> &names);
    void ForgetPolls();

private:
    struct Mark
    {
        // The command whose answer ends the move; 0 for a move found moving or in doubt.
        quint64 holder = 0;
        SMsg owner;
        // A synchronised run that named the axis while it was still busy, to take it over.
        quint64 nextRun = 0;
        SMsg nextRunOwner;
        // The controller has the move since the write numbered writeOrder (0: any status read
        // from now on is later).
        bool written = false;
        quint64 writeOrder = 0;
        // When a position was last read (or the move was written or found), what it was, and
        // whether the read before found the same.
        qint64 lastRead = 0;
        QString position;
        bool positionKnown = false;
        bool still = false;
        qint64 statusAskedAt = -1;
        // Since when the controller has reported the axis idle; -1 while it moves.
        qint64 idleSince = -1;

        // Followed afresh from since (-1: from the first look at it): nothing read of the
        // axis yet, nothing asked of it.
        void Watch(qint64 since)
        {
            lastRead = since;
            positionKnown = false;
            still = false;
            statusAskedAt = -1;
            idleSince = -1;
        }
    };

    void Track(int axis, quint64 holder, const SMsg &owner);
    End EndTracking(int axis, bool failed, quint64 cause);
    bool RunIdleFor(quint64 run, qint64 now) const;

    Mark marks[Axes::Count];
    // Members of the run that the next MPS starts, in order, each with the serial of its MPI
    // when that took the axis's mark (0 when the axis was busy); and the members of each run
    // started and not yet answered, by the serial of its MPS, with the write order of the MPS
    // once written.
    QList<std::pair<int, quint64>> nextRunMembers;
    QHash<quint64, QList<int>> runMembers;
    QHash<quint64, quint64> runsWritten;
    bool statusExpected[Axes::Count] = {};
    QueuedCommand polls[Axes::Count];
    QString pollNode;
};
