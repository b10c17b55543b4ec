#include "aries/commandqueue.h"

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
    case SMsg::StatusPoll:
        return Role::Read;
    case SMsg::NoCommand:
        // An operator who types a stop means it as urgently as a client who sends one.
        if (entry.command.startsWith(QLatin1String("STP")))
            return Role::Stop;
        return Role::Change;
    default:
        // A request's own read of a position (a relative move that needs its start, a run
        // that needs its members') is a read like a client's; the rest, moves, runs and speed
        // writes, change the controller.
        if (entry.command.startsWith(QLatin1String("RDP")))
            return Role::Read;
        return Role::Change;
    }
}

bool CommandQueue::IsBackground(const QueuedCommand &entry)
{
    return entry.smsg.IsLinkRead();
}

bool CommandQueue::IsMotion(const QueuedCommand &entry)
{
    const QStringView word = QStringView(entry.command).left(3);
    return word == QLatin1String("APS") || word == QLatin1String("RPS")
        || word == QLatin1String("MPS");
}

// Only the requests of Stars clients can come faster than the controller can take them; the
// link's own reads are bounded by the axes, and an operator types at a person's pace.
bool CommandQueue::Counted(const SMsg &smsg)
{
    return !smsg.IsLinkRead() && smsg.kind != SMsg::NoCommand;
}

bool CommandQueue::Counted(const QueuedCommand &entry)
{
    return Counted(entry.smsg);
}

// A read whose answer serves whoever asks: a position or a status, the same for everyone.
bool CommandQueue::Shareable(const QueuedCommand &entry)
{
    if (RoleOf(entry) != Role::Read || !entry.args.isEmpty())
        return false;
    const QStringView word = QStringView(entry.command).left(3);
    return word == QLatin1String("RDP") || word == QLatin1String("STR");
}

bool CommandQueue::IsPoll(const SMsg &smsg)
{
    return smsg.kind == SMsg::PositionPoll || smsg.kind == SMsg::StatusPoll;
}

bool CommandQueue::CarriesPoll(const QueuedCommand &entry)
{
    return IsPoll(entry.smsg)
        || std::any_of(entry.riders.cbegin(), entry.riders.cend(),
                       [](const SMsg &rider) { return IsPoll(rider); });
}

void CommandQueue::SetAnswerTimeout(std::chrono::milliseconds timeout)
{
    answerTimeout = timeout;
}

bool CommandQueue::HasRoom(int count) const
{
    return counted + count <= MaxWaiting;
}

bool CommandQueue::Add(const QueuedCommand &entry, qint64 now)
{
    const Role role = RoleOf(entry);
    if (Counted(entry) && role != Role::Stop && !HasRoom())
        return false;
    if (Counted(entry))
        ++counted;
    if (Shareable(entry) && Ride(entry, now))
        return true;

    if (IsBackground(entry)) {
        background.append(entry);
        return true;
    }
    foreground.append(entry);
    if (role != Role::Stop)
        return true;
    // Ahead of every waiting read, but behind every command that changes the controller and
    // came before it (a stop must not overtake the move it is meant to stop): those go ahead
    // of the reads with it.
    std::stable_partition(foreground.begin(), foreground.end(),
                          [](const QueuedCommand &e) { return RoleOf(e) != Role::Read; });
    return true;
}

// A client's read of what a poll of the link's own already asks for is answered with the
// poll's answer, and a poll of what a client's read asks for with the client's: the controller
// is asked once, and no poll is written while a read of its axis waits.
bool CommandQueue::Ride(const QueuedCommand &entry, qint64 now)
{
    const auto fresh = [&](const QueuedCommand &w) {
        return !IsMotion(w) && !w.passed && now - w.writtenAt < Grace().count();
    };
    if (IsPoll(entry.smsg)) {
        for (QueuedCommand &host : written) {
            if (host.command == entry.command && Shareable(host) && fresh(host)
                && !CarriesPoll(host)) {
                host.riders.append(entry.smsg);
                return true;
            }
        }
        for (QueuedCommand &host : foreground) {
            if (host.command == entry.command && Shareable(host) && !CarriesPoll(host)) {
                host.riders.append(entry.smsg);
                return true;
            }
        }
        // A client's read of the axis whose answer may still come (overdue for its grace, not
        // passed over) leaves no room for a second read of it: the poll is left out this time.
        // An overdue poll of the link's own does not hold the next back: its answer is most
        // likely lost, and should it come after all, the two answers are positions in the order
        // the controller read them.
        const auto holds = [&](const QueuedCommand &w) {
            return w.command == entry.command && !IsPoll(w.smsg) && !w.passed;
        };
        return std::any_of(foreground.cbegin(), foreground.cend(), holds)
            || std::any_of(written.cbegin(), written.cend(), holds);
    }
    for (QueuedCommand &host : written) {
        if (host.command == entry.command && IsPoll(host.smsg) && Shareable(host) && fresh(host)) {
            host.riders.append(entry.smsg);
            return true;
        }
    }
    for (qsizetype i = 0; i < background.size(); ++i) {
        if (background.at(i).command != entry.command || !Shareable(background.at(i)))
            continue;
        // The poll waits no longer behind the client's read: it goes with it.
        const QueuedCommand poll = background.takeAt(i);
        QueuedCommand host = entry;
        host.riders.append(poll.smsg);
        host.riders += poll.riders;
        foreground.append(host);
        return true;
    }
    return false;
}

bool CommandQueue::TakeNext(qint64 now, quint64 lines, QueuedCommand *next)
{
    // A stop waits for no answer: it goes at once, with the changes queued before it, which
    // stand ahead of it.
    const bool stopWaits = std::any_of(foreground.cbegin(), foreground.cend(),
                                       [](const QueuedCommand &e) { return RoleOf(e) == Role::Stop; });
    if (stopWaits)
        return TakeWaiting(foreground, 0, now, lines, next);
    if (turnHolder != 0 && now < holderWrittenAt + Grace().count())
        return false;
    if (foreground.isEmpty() && background.isEmpty())
        return false;
    // Requests of clients first, but while both wait the two take turns, so that a client that
    // asks without pause cannot stop the polls of moving axes. A poll that rides on a client's
    // read waiting in line is background work too: it may take the background's turn, with the
    // read that carries it, turn about with the link's other reads.
    const auto riding = std::find_if(foreground.cbegin(), foreground.cend(),
                                     [](const QueuedCommand &e) { return CarriesPoll(e); });
    const bool backgroundWaits = !background.isEmpty() || riding != foreground.cend();
    const bool fromForeground = !foreground.isEmpty() && (!backgroundWaits || !lastForeground);
    lastForeground = fromForeground;
    if (fromForeground)
        return TakeWaiting(foreground, 0, now, lines, next);
    const bool takeRiding =
        riding != foreground.cend() && (background.isEmpty() || !lastRiding);
    lastRiding = takeRiding;
    if (takeRiding)
        return TakeWaiting(foreground, riding - foreground.cbegin(), now, lines, next);
    return TakeWaiting(background, 0, now, lines, next);
}

bool CommandQueue::TakeWaiting(QList<QueuedCommand> &lane, qsizetype index, qint64 now,
                               quint64 lines, QueuedCommand *next)
{
    QueuedCommand entry = lane.takeAt(index);
    if (Counted(entry))
        --counted;
    entry.writtenAt = now;
    entry.linesBefore = lines;
    entry.writeOrder = ++lastWriteOrder;
    if (!IsMotion(entry)) {
        holderAlone = std::none_of(written.cbegin(), written.cend(),
                                   [](const QueuedCommand &w) { return !IsMotion(w); });
        turnHolder = entry.serial;
        holderWrittenAt = now;
    }
    written.append(entry);
    *next = std::move(entry);
    return true;
}

// Riders of requests count against the bound until their answer comes.
void CommandQueue::Released(const QueuedCommand &entry)
{
    for (const SMsg &rider : entry.riders)
        if (Counted(rider))
            --counted;
}

bool CommandQueue::TakeAnswered(const QString &command, QueuedCommand *answered)
{
    // The controller answers commands in the order they came, so equal reads written one after
    // another are answered oldest first; taking the newest would starve the oldest of a stream
    // until it timed out. One passed over has lost its answer: taking it would leave every later
    // read of its echo one answer behind. A move is answered at its end, so a newer command with
    // its echo, refused at once, is answered before it.
    qsizetype match = -1;
    qsizetype passedOver = -1;
    qsizetype move = -1;
    for (qsizetype i = 0; i < written.size(); ++i) {
        const QueuedCommand &w = written.at(i);
        if (w.command != command)
            continue;
        if (IsMotion(w)) {
            move = i;
        } else if (!w.passed) {
            match = i;
            break;
        } else if (passedOver < 0) {
            passedOver = i;
        }
    }
    if (match < 0)
        match = passedOver >= 0 ? passedOver : move;
    if (match < 0)
        return false;
    if (!IsMotion(written.at(match))) {
        for (qsizetype i = 0; i < match; ++i) {
            if (!IsMotion(written.at(i)))
                written[i].passed = true;
        }
    }
    *answered = written.takeAt(match);
    Released(*answered);
    return true;
}

void CommandQueue::LineHandled(quint64 answeredSerial, qint64 now)
{
    // A line that answers nothing written may be a garbled answer to the command waited for:
    // waiting on for it would stall every command behind it for the grace.
    if (answeredSerial != 0 && answeredSerial != turnHolder)
        return;
    if (answeredSerial != 0 && holderAlone && now >= holderWrittenAt)
        Sample(now - holderWrittenAt);
    turnHolder = 0;
}

void CommandQueue::Sample(qint64 commandTime)
{
    constexpr qsizetype kSamples = 16;
    samples.append(commandTime);
    if (samples.size() > kSamples)
        samples.removeFirst();
}

std::chrono::milliseconds CommandQueue::Grace() const
{
    std::chrono::milliseconds grace = MinGrace;
    if (!samples.isEmpty()) {
        QList<qint64> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        grace = std::clamp(std::chrono::milliseconds(10 * sorted.at(sorted.size() / 2)), MinGrace,
                           MaxGrace);
    }
    return std::min(grace, answerTimeout);
}

qint64 CommandQueue::TurnFreeAt() const
{
    return turnHolder == 0 ? -1 : holderWrittenAt + Grace().count();
}

QueuedCommand CommandQueue::TakeWritten(qsizetype index)
{
    QueuedCommand entry = written.takeAt(index);
    Released(entry);
    if (entry.serial == turnHolder)
        turnHolder = 0;
    return entry;
}

bool CommandQueue::TakeWrittenSerial(quint64 serial, QueuedCommand *taken)
{
    for (qsizetype i = 0; i < written.size(); ++i) {
        if (written.at(i).serial == serial) {
            *taken = TakeWritten(i);
            return true;
        }
    }
    return false;
}

QList<QueuedCommand> CommandQueue::TakeAll()
{
    QList<QueuedCommand> all = std::exchange(written, {});
    // The waiting ones in the order they would have gone, requests of clients first.
    all += std::exchange(foreground, {});
    all += std::exchange(background, {});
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
    return std::any_of(foreground.cbegin(), foreground.cend(), same)
        || std::any_of(background.cbegin(), background.cend(), same)
        || std::any_of(written.cbegin(), written.cend(), same);
}

bool CommandQueue::PollPending(const QString &command, qint64 now) const
{
    const auto poll = [&](const QueuedCommand &entry) {
        return entry.command == command && CarriesPoll(entry);
    };
    // A poll written longer ago than the grace has most likely lost its answer; one passed over
    // has lost it.
    const auto underWay = [&](const QueuedCommand &entry) {
        return poll(entry) && !entry.passed && (now < 0 || now - entry.writtenAt < Grace().count());
    };
    return std::any_of(foreground.cbegin(), foreground.cend(), poll)
        || std::any_of(background.cbegin(), background.cend(), poll)
        || std::any_of(written.cbegin(), written.cend(), underWay);
}
