#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

// Judges one restart of the program while axes move, from what a soak run saw of it: the axes
// that moved when the program was stopped, the controller's answer to the new program's first
// status read of each axis, the busy events each node received on those axes afterwards, and
// the answers to SetValue requests sent to an axis announced moving. The moves open at the
// restart are not judged (the program that announced them has gone). Every axis found moving
// that was sent on a long move just before must be announced "_ChangedIsBusy 1" to every node;
// every axis announced must have been found moving; a SetValue to one that a node has seen
// announced, and not yet ended, must be answered "Er: Busy", at least once per restart. The
// busy-event rule sees to it that each announced move then gets exactly one "_ChangedIsBusy 0".
class RestartCheck
{
public:
    // The answer to a SetValue sent to an axis announced moving.
    enum class Answer {
        Refused,  // "@SetValue <n> Er: Busy"
        Accepted, // the move was taken while the axis still moved
        Moot,     // the axis's busy 0 came first, or another answer that tells nothing
    };

    // At `at` (ms, the caller's clock), the open moves' axes, those of them sent on long moves
    // just before, and the nodes that watch.
    RestartCheck(qint64 at, const QSet<int> &moving, const QSet<int> &longMoves,
                 const QStringList &nodes, int movesOpen);

    void stopped(qint64 at) { downAt = at; }
    void started(qint64 at) { startedAt = at; }
    void admitted(qint64 at) { admittedAt = at; }
    void served(qint64 at);
    bool isStarted() const { return startedAt >= 0; }
    bool isServed() const { return servedAt >= 0; }
    void refusedWhileDown() { ++refusals; }

    // The controller's answer to a status read of the axis by the new program; only the first
    // one of each axis is its start-up read.
    void statusRead(int axis, bool moving);
    // A busy event of the axis that the node received after the new program was started.
    void busyEvent(const QString &node, int axis, bool busy);
    // The node leaves the axis alone: it moved at the restart or was found moving since, and
    // the node has not yet seen the end of its announced move, nor the controller report it
    // idle before any announcement.
    bool holds(const QString &node, int axis) const;
    // The axes announced moving to the node whose busy 0 it has not yet received.
    QList<int> announcedMoving(const QString &node) const;
    void busyChecked(const QString &node, int axis, Answer answer, const QString &line);
    // Once Er: Busy was seen, no more checks are needed.
    bool busyCheckDone() const { return checksRefused > 0; }

    // What breaks the rules above, judged once the run is over; empty when nothing does.
    QStringList faults() const;
    // What happened, for the report, a line each.
    QStringList report() const;

    QSet<int> foundMoving() const;
    int announcedTo(const QString &node) const { return int(announced.value(node).size()); }
    int endedFor(const QString &node) const { return int(ended.value(node).size()); }

private:
    QString axes(const QSet<int> &set) const;
    bool statusMoving(int axis) const { return status.value(axis, false); }

    qint64 at;
    QSet<int> moving;
    QSet<int> longMoves;
    QStringList nodes;
    int movesOpen;
    qint64 downAt = -1;
    qint64 startedAt = -1;
    qint64 admittedAt = -1;
    qint64 servedAt = -1;
    int refusals = 0;
    QMap<int, bool> status;                // the first status read of each axis: moving?
    QMap<QString, QSet<int>> announced;    // by node: busy 1 received while held
    QMap<QString, QSet<int>> ended;        // by node: busy 0 received after that busy 1
    int checksRefused = 0;
    int checksMoot = 0;
    QStringList accepted;
};
