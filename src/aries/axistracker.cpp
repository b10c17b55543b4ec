#include "aries/axistracker.h"

#include "aries/wirenumber.h"

#include <QStringView>

#include <algorithm>

namespace {

constexpr int kMaxRunMembers = 4;

bool InRange(int value, int count)
{
    return value >= 0 && value < count;
}

} // namespace

void AxisTracker::Queued(const QueuedCommand &entry)
{
    const QStringView command(entry.command);
    const QStringView word = command.left(3);
    const bool run = entry.smsg.kind == SMsg::SyncRun;
    int axis = 0;
    if (word == QLatin1String("MPS")) {
        // Only a run that a request started is tracked; one typed by hand is not.
        if (!run || !WireNumber::Decimal(command.mid(3), &axis))
            return;
        // The run holds the marks of the members queued before it; a member whose axis still
        // moves in another move is taken over when that move ends.
        QList<int> members;
        for (const auto &[member, mpi] : std::exchange(nextRunMembers, {})) {
            members.append(member);
            Mark &mark = marks[member];
            if (mpi != 0 && mark.holder == mpi) {
                mark.holder = entry.serial;
            } else if (busy[member] && mark.holder != entry.serial) {
                mark.nextRun = entry.serial;
                mark.nextRunOwner = entry.smsg;
            }
        }
        runMembers.insert(entry.serial, members);
        return;
    }
    const bool groupMember = word == QLatin1String("MPI");
    if (groupMember && !run)
        return;
    if (!groupMember && word != QLatin1String("APS") && word != QLatin1String("RPS"))
        return;
    // MPI names its group position and a "/" before the axis. A move whose text holds its
    // arguments ("APS2/4/100/0") names no axis that can be read: it takes no mark at all.
    if (!WireNumber::Decimal(command.mid(groupMember ? 5 : 3), &axis))
        return;
    // Operator input can name any number; only the table's axes take a mark.
    if (!InRange(axis, Axes::Count))
        return;
    if (groupMember) {
        if (nextRunMembers.size() == kMaxRunMembers)
            return;
        nextRunMembers.append({axis, busy[axis] ? 0 : entry.serial});
    }
    if (!busy[axis])
        Track(axis, entry.serial, entry.smsg);
}

void AxisTracker::Written(const QueuedCommand &entry, qint64 now)
{
    const QStringView command(entry.command);
    const QStringView word = command.left(3);
    const auto written = [&](Mark &mark) {
        mark.written = true;
        mark.writeOrder = entry.writeOrder;
        mark.Watch(now);
    };
    if (word == QLatin1String("MPS")) {
        const auto run = runMembers.constFind(entry.serial);
        if (run == runMembers.constEnd())
            return;
        runsWritten.insert(entry.serial, entry.writeOrder);
        for (const int member : *run)
            if (busy[member] && marks[member].holder == entry.serial)
                written(marks[member]);
        return;
    }
    int axis = 0;
    if ((word == QLatin1String("APS") || word == QLatin1String("RPS"))
        && WireNumber::Decimal(command.mid(3), &axis) && InRange(axis, Axes::Count)
        && busy[axis] && marks[axis].holder == entry.serial)
        written(marks[axis]);
}

QList<AxisTracker::End> AxisTracker::Answered(const QueuedCommand &entry, bool failed)
{
    QList<End> ends;
    const QStringView command(entry.command);
    const QStringView word = command.left(3);

    if (word == QLatin1String("APS") || word == QLatin1String("RPS")) {
        // Only the mark that this command holds ends with its answer: a move written while its
        // axis was already busy, and refused for that, must not end the move that runs.
        int axis = 0;
        if (WireNumber::Decimal(command.mid(3), &axis) && InRange(axis, Axes::Count)
            && busy[axis] && marks[axis].holder == entry.serial)
            ends << EndTracking(axis, failed, entry.serial);
    } else if (word == QLatin1String("MPS")) {
        const auto run = runMembers.constFind(entry.serial);
        if (run == runMembers.constEnd())
            return ends;
        const QList<int> members = *run;
        runMembers.erase(run);
        runsWritten.remove(entry.serial);
        // The members still in the run end with it, in the order of the run; a member stopped
        // during the run has ended already.
        for (const int member : members) {
            if (marks[member].nextRun == entry.serial) {
                marks[member].nextRun = 0;
                marks[member].nextRunOwner = SMsg{};
            }
            if (busy[member] && marks[member].holder == entry.serial)
                ends << EndTracking(member, failed, entry.serial);
        }
    } else if (word == QLatin1String("STP")) {
        // A stop the controller refused has stopped nothing.
        int axis = 0;
        if (failed || !WireNumber::Decimal(command.mid(3), &axis))
            return ends;
        // Axis 0 stops every axis. A stop ends only the moves queued before it.
        for (int a = 0; a < Axes::Count; ++a)
            if ((axis == 0 || a == axis) && busy[a] && marks[a].holder < entry.serial)
                ends << EndTracking(a, false, entry.serial);
    }
    return ends;
}

QList<AxisTracker::End> AxisTracker::EndOne(int axis)
{
    if (!InRange(axis, Axes::Count) || !busy[axis])
        return {};
    return {EndTracking(axis, false, 0)};
}

QList<AxisTracker::End> AxisTracker::LoseAll(qint64 now)
{
    // No run is taken over any more; its members are followed each on its own.
    nextRunMembers.clear();
    runMembers.clear();
    runsWritten.clear();
    QList<End> ends;
    for (int axis = 0; axis < Axes::Count; ++axis) {
        if (!busy[axis])
            continue;
        Mark &mark = marks[axis];
        mark.nextRun = 0;
        mark.nextRunOwner = SMsg{};
        // A move the controller never got does not move.
        if (!mark.written) {
            ends << EndTracking(axis, true, 0);
            continue;
        }
        // One it got may still move: it is in doubt until the controller reports the axis.
        mark.holder = 0;
        mark.writeOrder = 0;
        mark.Watch(now);
    }
    return ends;
}

quint64 AxisTracker::HolderOf(int axis) const
{
    return InRange(axis, Axes::Count) && busy[axis] ? marks[axis].holder : 0;
}

bool AxisTracker::Holds(quint64 serial) const
{
    for (int axis = 0; axis < Axes::Count; ++axis)
        if (busy[axis] && marks[axis].holder == serial)
            return true;
    return false;
}

void AxisTracker::ExpectStatus(int axis)
{
    if (InRange(axis, Axes::Count))
        statusExpected[axis] = true;
}

void AxisTracker::Position(int axis, const QString &value, qint64 now)
{
    if (!InRange(axis, Axes::Count) || !busy[axis])
        return;
    Mark &mark = marks[axis];
    mark.still = mark.positionKnown && mark.position == value;
    mark.position = value;
    mark.positionKnown = true;
    mark.lastRead = now;
}

QList<AxisTracker::End> AxisTracker::Status(int axis, bool moving, quint64 writeOrder, qint64 now,
                                            const SMsg &owner, bool *found)
{
    *found = false;
    if (!InRange(axis, Axes::Count))
        return {};
    const bool expected = std::exchange(statusExpected[axis], false);
    if (!busy[axis]) {
        // Moving without a move of the program's own: one that was under way when the program
        // started, followed from now on like its own.
        if (expected && moving) {
            Track(axis, 0, owner);
            Mark &mark = marks[axis];
            mark.written = true;
            mark.writeOrder = writeOrder;
            mark.lastRead = now;
            *found = true;
        }
        return {};
    }
    Mark &mark = marks[axis];
    // A status asked before the controller had the move says nothing about it.
    if (!mark.written || writeOrder <= mark.writeOrder)
        return {};
    if (moving) {
        mark.idleSince = -1;
        return {};
    }
    // A move found moving, or in doubt after a loss, has no end answer to wait for.
    if (mark.holder == 0)
        return {EndTracking(axis, false, 0)};
    if (mark.idleSince < 0)
        mark.idleSince = now;
    return {};
}

QList<int> AxisTracker::StatusDue(qint64 now)
{
    QList<int> due;
    for (int axis = 0; axis < Axes::Count; ++axis) {
        Mark &mark = marks[axis];
        if (!busy[axis] || !mark.written || mark.idleSince >= 0)
            continue;
        // An axis taken over by a run is followed from the first look at it.
        if (mark.lastRead < 0) {
            mark.lastRead = now;
            continue;
        }
        // An axis still moving is seen to move; one that is read too seldom to tell is not
        // asked on that account, unless its reads are not answered at all.
        if (!mark.still && now - mark.lastRead < NoPositionFor.count())
            continue;
        if (mark.statusAskedAt >= 0 && now - mark.statusAskedAt < StatusInterval.count())
            continue;
        mark.statusAskedAt = now;
        due << axis;
    }
    return due;
}

bool AxisTracker::RunIdleFor(quint64 run, qint64 now) const
{
    const auto members = runMembers.constFind(run);
    if (members == runMembers.constEnd())
        return false;
    for (const int member : *members) {
        const Mark &mark = marks[member];
        if (busy[member] && mark.holder == run
            && (mark.idleSince < 0 || now - mark.idleSince < EndGrace.count()))
            return false;
    }
    return true;
}

QList<AxisTracker::End> AxisTracker::DueEnds(qint64 now)
{
    QList<End> ends;
    for (int axis = 0; axis < Axes::Count; ++axis) {
        const Mark &mark = marks[axis];
        if (!busy[axis] || mark.idleSince < 0 || now - mark.idleSince < EndGrace.count())
            continue;
        const quint64 holder = mark.holder;
        QList<int> ending{axis};
        const auto run = runMembers.constFind(holder);
        if (run != runMembers.constEnd()) {
            // A run's answer comes when its last member stops: it is missing only once every
            // member it still holds is idle, and they end together, in the order of the run.
            if (!RunIdleFor(holder, now))
                continue;
            ending.clear();
            for (const int member : *run)
                if (busy[member] && marks[member].holder == holder)
                    ending << member;
            runMembers.remove(holder);
            runsWritten.remove(holder);
        }
        for (const int member : std::as_const(ending)) {
            End end = EndTracking(member, false, holder);
            end.answerMissing = true;
            end.holder = holder;
            ends << end;
        }
    }
    return ends;
}

bool AxisTracker::AnyBusy() const
{
    return std::any_of(std::begin(busy), std::end(busy), [](bool b) { return b; });
}

void AxisTracker::Track(int axis, quint64 holder, const SMsg &owner)
{
    busy[axis] = true;
    Mark &mark = marks[axis];
    mark.holder = holder;
    mark.owner = owner;
    // A run that is written already has the controller move the axis as soon as it takes it.
    const auto run = runsWritten.constFind(holder);
    mark.written = holder != 0 && run != runsWritten.constEnd();
    mark.writeOrder = mark.written ? *run : 0;
    mark.Watch(-1);
}

// Ends the tracking of the move that holds axis. cause is the serial of the command whose
// answer ends it (0 for none): a run queued after that command is not stopped by it, and
// takes the axis over.
AxisTracker::End AxisTracker::EndTracking(int axis, bool failed, quint64 cause)
{
    Mark &mark = marks[axis];
    End end;
    end.axis = axis;
    end.owner = std::exchange(mark.owner, SMsg{});
    end.failed = failed;
    const quint64 nextRun = std::exchange(mark.nextRun, 0);
    const SMsg nextRunOwner = std::exchange(mark.nextRunOwner, SMsg{});
    busy[axis] = false;
    mark.holder = 0;
    mark.idleSince = -1;
    if (nextRun != 0 && nextRun > cause && runMembers.contains(nextRun)) {
        end.joinedRun = true;
        end.runOwner = nextRunOwner;
        Track(axis, nextRun, nextRunOwner);
    }
    return end;
}

const QueuedCommand &AxisTracker::Poll(int axis, const QString &nodeName,
                                       const QMap<int, QString> &names)
{
    if (pollNode != nodeName) {
        ForgetPolls();
        pollNode = nodeName;
    }
    QueuedCommand &poll = polls[axis];
    if (poll.command.isEmpty()) {
        poll.smsg.kind = SMsg::PositionPoll;
        // An axis without a channel has nothing to announce its position from.
        const QString name = names.value(axis);
        if (!name.isEmpty())
            poll.smsg.receiver = nodeName + QLatin1Char('.') + name;
        poll.command = QStringLiteral("RDP") + QString::number(axis);
    }
    return poll;
}

void AxisTracker::ForgetPolls()
{
    std::fill(std::begin(polls), std::end(polls), QueuedCommand{});
}
