/*
 * Follows one restart of the program and tells whether the new one took over the axes that were
 * moving. The constructor takes the state at the restart; after that, status reads and busy
 * events, which count only once the program has started again, fill the sets status, announced and
 * ended, the last two by node. faults() and report() work out their results from these sets by set
 * arithmetic and change nothing, so they can be called at any time, though their answer is final
 * only when the events have stopped.
 */
#include "restartcheck.h"

#include <algorithm>

namespace {

QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1);
}

} // namespace

RestartCheck::RestartCheck(qint64 at, const QSet<int> &moving, const QSet<int> &longMoves,
                           const QStringList &nodes, int movesOpen)
    : at(at)
    , moving(moving)
    , longMoves(longMoves)
    , nodes(nodes)
    , movesOpen(movesOpen)
{
}

// Only the first call counts, so the time is that of the first answer after the restart.
void RestartCheck::served(qint64 when)
{
    if (servedAt < 0)
        servedAt = when;
}

// Keeps the first read of each axis by the new program, which shows what it found. A later read
// may see the axis already stopped and must not replace it.
void RestartCheck::statusRead(int axis, bool isMoving)
{
    if (isStarted() && !status.contains(axis))
        status.insert(axis, isMoving);
}

// Tells whether a busy event of the axis on this node belongs to the move taken over. An axis
// moving at the restart but first read idle does not count, so a busy 1 for it is a new move's.
// Once the busy 1 and the busy 0 have both come it is false again, and later moves of the axis
// leave the sets alone.
bool RestartCheck::holds(const QString &node, int axis) const
{
    const bool announcedHere = announced.value(node).contains(axis);
    if (!moving.contains(axis) && !statusMoving(axis))
        return false;
    if (announcedHere)
        return !ended.value(node).contains(axis);
    // Reported idle at the start, it is not announced; found moving, it is, unless it stopped
    // before the program was admitted, which only the program knows.
    return !status.contains(axis) || statusMoving(axis);
}

void RestartCheck::busyEvent(const QString &node, int axis, bool busy)
{
    if (!isStarted() || !holds(node, axis))
        return;
    // A busy 0 without an announcement before it is dropped, so ended holds only axes that are in
    // announced too.
    if (busy)
        announced[node].insert(axis);
    else if (announced.value(node).contains(axis))
        ended[node].insert(axis);
}

QList<int> RestartCheck::announcedMoving(const QString &node) const
{
    QList<int> list;
    for (const int axis : announced.value(node))
        if (!ended.value(node).contains(axis))
            list << axis;
    // A QSet has no fixed order; sorting gives the same list for the same axes each time.
    std::sort(list.begin(), list.end());
    return list;
}

// Refused is the expected answer for an axis announced moving. Accepted keeps its line, because
// faults() lists each one, and Moot is only counted.
void RestartCheck::busyChecked(const QString &node, int axis, Answer answer, const QString &line)
{
    switch (answer) {
    case Answer::Refused:
        ++checksRefused;
        break;
    case Answer::Accepted:
        accepted << QStringLiteral("a SetValue from %1 to A%2, announced moving, was accepted: %3")
                        .arg(node)
                        .arg(axis)
                        .arg(line);
        break;
    case Answer::Moot:
        ++checksMoot;
        break;
    }
}

QSet<int> RestartCheck::foundMoving() const
{
    QSet<int> found;
    for (auto it = status.cbegin(); it != status.cend(); ++it)
        if (it.value())
            found.insert(it.key());
    return found;
}

// The set {7, 2} gives "A2 A7".
QString RestartCheck::axes(const QSet<int> &set) const
{
    QList<int> sorted(set.cbegin(), set.cend());
    std::sort(sorted.begin(), sorted.end());
    QStringList names;
    for (const int axis : std::as_const(sorted))
        names << QStringLiteral("A%1").arg(axis);
    return names.isEmpty() ? QStringLiteral("none") : names.join(u' ');
}

// An empty list means that no fault was found. Without a new start only that is reported, since
// every other check would fail as a mere result of it.
QStringList RestartCheck::faults() const
{
    QStringList list;
    const QString when = QStringLiteral("the restart at %1 s").arg(seconds(at));
    if (!isStarted())
        return {when + QStringLiteral(": the program was not started again")};
    if (!isServed())
        list << when + QStringLiteral(": the program never answered a request again");
    QSet<int> unread;
    for (const int axis : moving)
        if (!status.contains(axis))
            unread.insert(axis);
    if (!unread.isEmpty())
        list << when + QStringLiteral(": no status read of %1 by the new program").arg(axes(unread));
    const QSet<int> found = foundMoving();
    bool anyAnnounced = false;
    for (const QString &node : nodes) {
        const QSet<int> seen = announced.value(node);
        anyAnnounced = anyAnnounced || !seen.isEmpty();
        // Only long moves have to be announced, as a short one may stop before the program is
        // admitted. With 1, 2 and 3 found moving, long moves on 2, 3 and 5, and 1, 3 and 4
        // announced, missing is {2}; idle, worked out below, is {4}.
        const QSet<int> missing = (found & longMoves) - seen;
        if (!missing.isEmpty())
            list << when
                    + QStringLiteral(": %1, found moving on a long move, never announced to %2")
                          .arg(axes(missing), node);
        const QSet<int> idle = seen - found;
        if (!idle.isEmpty())
            list << when
                    + QStringLiteral(": %1 announced moving to %2 although the controller "
                                     "reported it idle or was not asked")
                          .arg(axes(idle), node);
    }
    for (const QString &line : accepted)
        list << when + QStringLiteral(": ") + line;
    // A run that announced nothing or had no SetValue refused would otherwise pass without having
    // tested anything, so either is a fault by itself.
    if (!anyAnnounced)
        list << when + QStringLiteral(": no axis was announced moving, so nothing was checked");
    else if (checksRefused == 0)
        list << when
                + QStringLiteral(": no SetValue to an axis announced moving was answered "
                                 "Er: Busy (%1 could tell nothing)")
                      .arg(checksMoot);
    return list;
}

QStringList RestartCheck::report() const
{
    QStringList lines;
    lines << QStringLiteral("at %1 s: %2 moves open on %3 axes (%4 of them sent on long moves "
                            "just before), not judged: the program that announced them ended")
                 .arg(seconds(at))
                 .arg(movesOpen)
                 .arg(moving.size())
                 .arg(longMoves.size());
    if (!isStarted())
        return lines << QStringLiteral("not started again");
    // A negative time stands for an event that has not happened.
    const auto time = [](qint64 ms) { return ms < 0 ? QStringLiteral("never") : seconds(ms) + " s"; };
    lines << QStringLiteral("gone at %1, started again at %2, admitted at %3, served again at %4%5")
                 .arg(time(downAt), time(startedAt), time(admittedAt), time(servedAt),
                      servedAt < 0 ? QString()
                                   : QStringLiteral(" (%1 s after the SIGTERM)")
                                         .arg(seconds(servedAt - at)));
    lines << QStringLiteral("requests refused by the stand-in meanwhile: %1").arg(refusals);
    const QSet<int> found = foundMoving();
    lines << QStringLiteral("found moving by its status reads: %1 axes (%2), %3 of the %4 on "
                            "long moves")
                 .arg(found.size())
                 .arg(axes(found))
                 .arg((found & longMoves).size())
                 .arg(longMoves.size());
    QStringList perNode;
    for (const QString &node : nodes)
        perNode << QStringLiteral("%1 %2/%3").arg(node).arg(announcedTo(node)).arg(endedFor(node));
    lines << QStringLiteral("announced _ChangedIsBusy 1 / then _ChangedIsBusy 0, by node: %1")
                 .arg(perNode.join(QStringLiteral(", ")));
    for (const QString &node : nodes) {
        // The counterpart of missing in faults(): axes found moving on other than long moves and
        // not announced. That can be in order, so it is only mentioned here.
        const QSet<int> quiet = found - longMoves - announced.value(node);
        if (!quiet.isEmpty())
            lines << QStringLiteral("  not announced to %1: %2 (may have stopped before the "
                                    "program was admitted)")
                         .arg(node, axes(quiet));
    }
    lines << QStringLiteral("SetValue to an axis announced moving: %1 answered Er: Busy, %2 "
                            "accepted, %3 could tell nothing")
                 .arg(checksRefused)
                 .arg(accepted.size())
                 .arg(checksMoot);
    return lines;
}
