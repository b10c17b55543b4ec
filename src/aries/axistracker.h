#pragma once

#include "commandqueue.h"
#include "config.h"
#include "smsg.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <utility>

// Which axes move in a move the link knows of, from the moment the move is queued until its
// end is known: the answer to the move, the answer to a stop queued after it, the end of its
// synchronised run, or the loss of the controller. A run that names an axis still busy in
// another move takes the axis over when that move ends. Plain data: what the link queues and
// what the controller answers go in, the ends of the moves come out.
class AxisTracker
{
public:
    // The end of the tracking of one axis's move.
    struct End
    {
        int axis = 0;
        SMsg owner; // the request that started the move
        bool failed = false;
        // The run that takes the axis over; the axis stays busy, tracked for the run.
        bool joinedRun = false;
        SMsg runOwner;
    };

    // Busy while tracked; a second move for a busy axis is refused.
    bool busy[Config::AxisCount] = {};

    // A command was queued: a move takes its axis when the axis is free; a run's start takes
    // over its members.
    void Queued(const QueuedCommand &entry);
    // The controller answered a command, with an error or not: the moves it ends.
    QList<End> Answered(const QueuedCommand &entry, bool failed);
    // The move of one axis ends as if it had been answered.
    QList<End> EndOne(int axis);
    // The controller is lost: every tracked move fails, and no run takes anything over.
    QList<End> LoseAll();
    bool AnyBusy() const;

    // The position poll of an axis: its request names the axis's channel as the source of the
    // position events, none for an axis without a name. Made once per node name.
    const QueuedCommand &Poll(int axis, const QString &nodeName, const QMap<int, QString> &names);
    void ForgetPolls();

private:
    struct Mark
    {
        quint64 holder = 0;
        SMsg owner;
        // A synchronised run that named the axis while it was still busy, to take it over.
        quint64 nextRun = 0;
        SMsg nextRunOwner;
    };

    void Track(int axis, quint64 holder, const SMsg &owner);
    End EndTracking(int axis, bool failed, quint64 cause);

    Mark marks[Config::AxisCount];
    // Members of the run that the next MPS starts, in order, each with the serial of its MPI
    // when that took the axis's mark (0 when the axis was busy); and the members of each run
    // started and not yet answered, by the serial of its MPS.
    QList<std::pair<int, quint64>> nextRunMembers;
    QHash<quint64, QList<int>> runMembers;
    QueuedCommand polls[Config::AxisCount];
    QString pollNode;
};
