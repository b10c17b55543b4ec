/*
 * Sorts each channel's event lines into segments that run from one busy 1 to the next, and judges
 * a segment once it has been closed long enough. event() builds the segments, claim() ties a
 * sending node's move to one of them, and moveFailed() uses that tie to place the error answer
 * among the events. Every entry point that takes a new item first lets settle() judge what is due;
 * judge() then replays the segment and record() stores breaches with their context. One running
 * sequence number, shared by channel and node histories, orders everything, since several items
 * may carry the same time.
 */
#include "busyrule.h"

#include <algorithm>
#include <limits>

namespace {

// Items of a channel kept for the context of a breach, and of the node itself.
constexpr size_t kChannelHistory = 256;
constexpr size_t kNodeHistory = 256;
// Lines of context: those before the move's busy 1, after the line that closed it, and at most.
constexpr int kLinesBefore = 4;
constexpr int kLinesAfter = 3;
constexpr int kMostLines = 32;
// Runs of position events longer than this are shortened in the context.
constexpr int kPositionRun = 3;

// Three decimals keep the full millisecond resolution: 12345 gives "12.345".
QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 3);
}

} // namespace

QString BusyRule::describe(Kind kind)
{
    switch (kind) {
    case Kind::BusyAgain:
        return QStringLiteral("busy 1 again before the move had ended");
    case Kind::EndWithoutMove:
        return QStringLiteral("busy 0 or error answer with no move under way");
    case Kind::PositionAfterEnd:
        return QStringLiteral("position events after the end beyond the final one");
    }
    return QString();
}

// Creates the channel on first use, with one idle segment in it. Callers rely on there being an
// open segment at the back, and call back() without a test.
BusyRule::Channel &BusyRule::channel(const QString &name)
{
    auto it = channels.find(name);
    if (it == channels.end()) {
        it = channels.emplace(name, Channel()).first;
        // Nothing moves before the first busy 1, unless lines are being lost right now.
        Segment idle;
        idle.exempt = inLoss;
        it->second.segments.push_back(idle);
    }
    return it->second;
}

// Gives the item the next sequence number and leaves that number in seq, where event() and
// moveFailed() read it straight afterwards. No other item may be numbered in between.
void BusyRule::remember(Channel &ch, Type type, qint64 at, const QString &text)
{
    ch.history.push_back(Item{++seq, at, type, text});
    if (ch.history.size() > kChannelHistory)
        ch.history.pop_front();
}

bool BusyRule::event(qint64 at, const QString &line)
{
    // The line is split at its first blank. "Quorvant.Theta>System _ChangedIsBusy 1" has the head
    // "Quorvant.Theta>System"; without the 7 characters of ">System" the channel is
    // "Quorvant.Theta". A name without a dot, or with a further ">", is no channel.
    const qsizetype blank = line.indexOf(u' ');
    const QString head = line.left(blank);
    const QString text = blank < 0 ? QString() : line.mid(blank + 1);
    if (blank < 0 || !head.endsWith(QLatin1String(">System")))
        return false;
    const QString name = head.chopped(7);
    if (!name.contains(u'.') || name.contains(u'>'))
        return false;
    Type type;
    if (text == QLatin1String("_ChangedIsBusy 1"))
        type = Type::BusyOn;
    else if (text == QLatin1String("_ChangedIsBusy 0"))
        type = Type::BusyOff;
    else if (text.startsWith(QLatin1String("_ChangedValue ")))
        type = Type::Position;
    else
        return false;

    settle(at, false);
    Channel &ch = channel(name);
    remember(ch, type, at, text);
    // A busy 0 does not close the segment: the final position and error answers may still follow
    // it. Only the next busy 1 does, so everything up to there is judged together.
    if (type != Type::BusyOn) {
        ch.segments.back().events.append(Event{type, at});
        return true;
    }
    // The same busy 1 closes one segment and opens the next, so the closedSeq of the first equals
    // the startSeq of the second.
    Segment &open = ch.segments.back();
    open.closedByBusy = true;
    open.closedAt = at;
    open.closedSeq = seq;
    Segment next;
    next.started = true;
    next.startAt = at;
    next.startSeq = seq;
    next.exempt = inLoss;
    ch.segments.push_back(next);
    bindWaiting(name, ch.segments.back());
    return true;
}

// A move of another node whose claim came before the observer saw its busy 1.
void BusyRule::bindWaiting(const QString &name, Segment &segment)
{
    // QHash has no order, so the lowest id is searched for: ids only grow, which makes it the
    // oldest claim. With claims 4 and 7 both waiting for this channel, 4 gets the segment.
    int first = -1;
    for (auto it = claims.cbegin(); it != claims.cend(); ++it) {
        if (it->segmentStart < 0 && it->channel == name && (first < 0 || it.key() < first))
            first = it.key();
    }
    if (first < 0)
        return;
    Claim &c = claims[first];
    c.segmentStart = segment.startSeq;
    segment.claimId = first;
    segment.owner = c.node;
    // Error answers that overtook the busy 1 were parked in the claim; from here on they belong to
    // the segment, where judge() looks for them.
    segment.failures += c.failures;
    c.failures.clear();
}

int BusyRule::claim(qint64 at, const QString &name, const QString &node, bool observer)
{
    settle(at, false);
    const int id = nextClaim++;
    Claim c;
    c.channel = name;
    c.node = node;
    Channel &ch = channel(name);
    Segment &open = ch.segments.back();
    // The observer's own busy 1 is the line it has just passed on; another node's is the
    // open move if nobody has claimed that yet, or else one still to come.
    const bool bind = open.started && (observer || open.claimId < 0);
    // With a move open and unclaimed, the first node to claim gets it. A second node claiming the
    // same channel finds it taken and waits for the next busy 1, unless it is the observer, which
    // takes the move over.
    if (bind) {
        if (open.claimId >= 0) {
            // The displaced claim goes back to waiting, and bindWaiting() will give it the
            // channel's next busy 1.
            Claim &taken = claims[open.claimId];
            taken.segmentStart = -1;
        }
        open.claimId = id;
        open.owner = node;
        c.segmentStart = open.startSeq;
    }
    claims.insert(id, c);
    return id;
}

// Claims hold the start number rather than a pointer, because segments leave the deque as they are
// judged. The number is unique, as each busy 1 has its own.
BusyRule::Segment *BusyRule::segmentOf(Channel &ch, qint64 startSeq)
{
    for (Segment &segment : ch.segments)
        if (segment.started && segment.startSeq == startSeq)
            return &segment;
    return nullptr;
}

void BusyRule::moveFailed(qint64 at, int claimId, int after, const QString &line)
{
    settle(at, false);
    // Looked up only after settle(), which may judge the move and remove its claim.
    const auto it = claims.find(claimId);
    if (it == claims.end()) {
        // Its move was judged already, or lost with a connection.
        nodeHistory.push_back(Item{++seq, at, Type::Note, line + QStringLiteral(" (no move open)")});
        return;
    }
    Channel &ch = channel(it->channel);
    remember(ch, Type::Failure, at,
             QStringLiteral("%1 got %2%3")
                 .arg(it->node, line,
                      after < 0 ? QString()
                                : QStringLiteral(" (after %1 events of its move)").arg(after)));
    Failure failure{at, after, seq, line};
    Segment *segment = it->segmentStart < 0 ? nullptr : segmentOf(ch, it->segmentStart);
    if (!segment) {
        // Without a known count, an answer that came before the busy 1 is placed ahead of the
        // move's first event.
        if (failure.after < 0)
            failure.after = 0;
        it->failures.append(failure);
        return;
    }
    // Here the best estimate is the number of events the observer has seen so far: after two
    // events it becomes 2, and the answer is judged behind both.
    if (failure.after < 0)
        failure.after = int(segment->events.size());
    segment->failures.append(failure);
}

void BusyRule::note(qint64 at, const QString &name, const QString &text)
{
    settle(at, false);
    if (name.isEmpty()) {
        nodeHistory.push_back(Item{++seq, at, Type::Note, text});
        if (nodeHistory.size() > kNodeHistory)
            nodeHistory.pop_front();
        return;
    }
    remember(channel(name), Type::Note, at, text);
}

void BusyRule::lossBegan(qint64 at, const QString &why)
{
    // Comes before the test so that a further loss still shows in the context, though only the
    // first of overlapping losses enters lossReasons. note() also settles, so moves already due
    // are judged before the loop below exempts the rest.
    note(at, QString(), QStringLiteral("-- lines may be lost: %1").arg(why));
    if (inLoss)
        return;
    inLoss = true;
    lossReasons << QStringLiteral("%1 s: %2").arg(seconds(at), why);
    for (auto &entry : channels)
        for (Segment &segment : entry.second.segments)
            segment.exempt = true;
    // Their busy 1 may never come now.
    for (auto it = claims.begin(); it != claims.end();) {
        if (it->segmentStart < 0)
            it = claims.erase(it);
        else
            ++it;
    }
}

void BusyRule::lossEnded(qint64 at)
{
    if (!inLoss)
        return;
    // Segments that exist now stay exempt. Judging resumes for a channel with its first busy 1
    // after this point.
    inLoss = false;
    note(at, QString(), QStringLiteral("-- nothing lost from here on"));
}

void BusyRule::finish(qint64 at)
{
    settle(at, true);
}

// Works from the oldest segment on and stops at the first that is not due, so moves are judged in
// order. The wait counts from the closing busy 1: closed at 10000, a segment is judged by the
// first call at 13000 or later. An open segment is judged only when all is set.
void BusyRule::settle(qint64 now, bool all)
{
    for (auto &entry : channels) {
        Channel &ch = entry.second;
        while (!ch.segments.empty()) {
            const Segment &front = ch.segments.front();
            const bool closed = front.closedAt >= 0;
            const bool due = closed ? all || now - front.closedAt >= kSettleMs : all;
            if (!due)
                break;
            // front refers into the deque, so the segment must be judged before it is popped.
            judge(entry.first, ch, front);
            ch.segments.pop_front();
        }
        if (all && ch.segments.empty()) {
            // The channel goes on from an unknown state, should more lines come.
            Segment unknown;
            unknown.exempt = true;
            ch.segments.push_back(unknown);
        }
    }
}

void BusyRule::judge(const QString &name, Channel &ch, const Segment &segment)
{
    // Done for exempt segments too. From now on an error answer for this claim finds no move and
    // goes to the node's history.
    if (segment.claimId >= 0)
        claims.remove(segment.claimId);
    // The idle stretch before a channel's first busy 1 is no move and enters neither tally.
    if (segment.exempt) {
        if (segment.started)
            ++exempted;
        return;
    }
    if (segment.started)
        ++judged;

    QList<Failure> failures = segment.failures;
    // Puts the answers in the order of their place among the events; those with the same place
    // keep the order in which they were added.
    std::stable_sort(failures.begin(), failures.end(),
                     [](const Failure &a, const Failure &b) { return a.after < b.after; });
    const int eventCount = int(segment.events.size());
    enum class State { Idle, Moving, Ended };
    State state = segment.started ? State::Moving : State::Idle;
    qint64 endedAt = -1;
    int positionsAfter = 0;
    // Each kind is reported once per segment at most, so a single move with ten stray positions
    // adds one breach, not nine.
    bool reported[kKinds] = {};
    const auto breach = [&](Kind kind, qint64 at, const QString &what) {
        if (reported[int(kind)])
            return;
        reported[int(kind)] = true;
        record(kind, name, ch, segment, at, what);
    };
    // The first end finishes the move. Any later one, such as a busy 0 followed by an error
    // answer, is a breach and leaves the time of the first end as it was.
    const auto end = [&](qint64 at, const QString &how) {
        if (state == State::Moving) {
            state = State::Ended;
            endedAt = at;
        } else if (state == State::Ended) {
            breach(Kind::EndWithoutMove, at,
                   QStringLiteral("%1 at %2 s, after the move announced at %3 s had ended at %4 s")
                       .arg(how, seconds(at), seconds(segment.startAt), seconds(endedAt)));
        } else {
            breach(Kind::EndWithoutMove, at,
                   QStringLiteral("%1 at %2 s with no busy 1 before it").arg(how, seconds(at)));
        }
    };
    // Applies the answers that belong before the event at index. One with after 2 waits until
    // index 2, when events 0 and 1 have been replayed. next moves on, so no answer is applied
    // twice.
    const auto failuresAt = [&](qsizetype &next, int index) {
        while (next < failures.size() && failures.at(next).after <= index) {
            end(failures.at(next).at, QStringLiteral("error answer \"%1\"").arg(failures.at(next).line));
            ++next;
        }
    };

    qsizetype nextFailure = 0;
    for (int i = 0; i < eventCount; ++i) {
        failuresAt(nextFailure, i);
        const Event &event = segment.events.at(i);
        if (event.type == Type::BusyOff) {
            end(event.at, QStringLiteral("busy 0"));
            continue;
        }
        // Positions during a move are unlimited. After the end the first is allowed and the second
        // is the breach: busy 1, position, busy 0, position, position fails at the last one. In
        // the idle state even the first is a breach.
        if (state == State::Moving)
            continue;
        ++positionsAfter;
        if (state == State::Idle)
            breach(Kind::PositionAfterEnd, event.at,
                   QStringLiteral("position event at %1 s with no busy 1 before it")
                       .arg(seconds(event.at)));
        else if (positionsAfter == 2)
            breach(Kind::PositionAfterEnd, event.at,
                   QStringLiteral("a second position event at %1 s after the move announced at "
                                  "%2 s had ended at %3 s")
                       .arg(seconds(event.at), seconds(segment.startAt), seconds(endedAt)));
    }
    // Answers placed after the last event but before the closing busy 1 have to be applied first,
    // or a move that ended by error would look unended below.
    failuresAt(nextFailure, eventCount);
    if (segment.closedByBusy && state == State::Moving) {
        // Whatever is left has a count above eventCount, so its node had already seen the next
        // busy 1 when the answer came.
        const bool lateError = nextFailure < failures.size();
        breach(Kind::BusyAgain, segment.closedAt,
               QStringLiteral("busy 1 at %1 s while the move announced at %2 s%3 had not ended%4")
                   .arg(seconds(segment.closedAt), seconds(segment.startAt),
                        segment.owner.isEmpty() ? QString()
                                                : QStringLiteral(" (by %1)").arg(segment.owner),
                        lateError ? QStringLiteral("; its error answer came only after it")
                                  : QString()));
        return;
    }
    // Error answers that came after the next busy 1, or at the end; a move still under way at
    // the end is the business of the tally of moves never ended.
    failuresAt(nextFailure, std::numeric_limits<int>::max());
}

// The context is rendered now, while the history still holds the lines; later items push them out.
// The totals and times cover every breach, the details at most 100 of each kind.
void BusyRule::record(Kind kind, const QString &name, const Channel &ch, const Segment &segment,
                      qint64 at, const QString &what)
{
    ++total;
    ++byKind[int(kind)];
    times.append(at);
    // More than are shown: moves are judged in the order they closed, not quite in time.
    QList<Breach> &first = kept[int(kind)];
    if (first.size() < 5 * kKeptBreaches)
        first.append(Breach{kind, name, at, what, contextOf(ch, segment)});
}

// The share is (20 + 3 - 1) / 3 = 7. With 40 breaches of one kind, 2 of another and none of the
// third, 7 + 2 are chosen first and the 11 earliest of the rest fill up the 20.
QList<BusyRule::Breach> BusyRule::breaches() const
{
    // An even share of each kind first, then the earliest of whatever is left.
    const qsizetype share = (kKeptBreaches + kKinds - 1) / kKinds;
    const auto earlier = [](const Breach &a, const Breach &b) { return a.at < b.at; };
    QList<Breach> chosen;
    QList<Breach> rest;
    for (QList<Breach> first : kept) {
        std::stable_sort(first.begin(), first.end(), earlier);
        chosen += first.mid(0, share);
        rest += first.mid(share);
    }
    std::stable_sort(rest.begin(), rest.end(), earlier);
    // The lower bound of 0 matters: three full shares make 21, and mid() would take a length of -1
    // as everything to the end.
    chosen += rest.mid(0, std::max<qsizetype>(0, kKeptBreaches - chosen.size()));
    // Drops the one too many that three full shares give, before the sort by time mixes the kinds.
    chosen = chosen.mid(0, kKeptBreaches);
    std::stable_sort(chosen.begin(), chosen.end(), earlier);
    return chosen;
}

// The channel's lines from just before the move's busy 1 to just after the line that closed
// it, with the node's own lines of that time between them.
QStringList BusyRule::contextOf(const Channel &ch, const Segment &segment) const
{
    const auto render = [](const Item &item) {
        return QStringLiteral("%1 s  %2").arg(seconds(item.at), item.text);
    };
    qsizetype first = 0;
    while (first < qsizetype(ch.history.size()) && ch.history[first].seq < segment.startSeq)
        ++first;
    // Worked out before first steps back, since that step can also reach 0 while the busy 1 is
    // still in the history.
    const bool cut = first == 0 && !ch.history.empty() && ch.history.front().seq > segment.startSeq;
    first = std::max<qsizetype>(0, first - kLinesBefore);
    qsizetype last = first;
    int after = 0;
    while (last < qsizetype(ch.history.size())) {
        // Once the closing line has passed, three more items are taken. A segment still open has
        // closedSeq 0 and runs to the end of the history.
        if (segment.closedSeq > 0 && ch.history[last].seq > segment.closedSeq && ++after > kLinesAfter)
            break;
        ++last;
    }
    QList<Item> items(ch.history.begin() + first, ch.history.begin() + last);
    if (!items.isEmpty()) {
        // Both histories ascend by sequence number, so one pass merges them. Node items outside
        // the chosen range are left out.
        const qint64 from = items.front().seq;
        const qint64 to = items.back().seq;
        QList<Item> merged;
        qsizetype i = 0;
        for (const Item &nodeItem : nodeHistory) {
            if (nodeItem.seq < from || nodeItem.seq > to)
                continue;
            while (i < items.size() && items.at(i).seq < nodeItem.seq)
                merged.append(items.at(i++));
            Item marked = nodeItem;
            marked.text = QStringLiteral("[node] ") + nodeItem.text;
            merged.append(marked);
        }
        while (i < items.size())
            merged.append(items.at(i++));
        items = merged;
    }

    QStringList lines;
    if (cut)
        lines << QStringLiteral("(earlier lines no longer kept)");
    for (qsizetype i = 0; i < items.size();) {
        qsizetype run = i;
        while (run < items.size() && items.at(run).type == Type::Position)
            ++run;
        // Ten position events in a row become the first, "8 more" and the last.
        if (run - i > kPositionRun) {
            lines << render(items.at(i));
            lines << QStringLiteral("   ... %1 more position events ...").arg(run - i - 2);
            lines << render(items.at(run - 1));
            i = run;
            continue;
        }
        lines << render(items.at(i));
        ++i;
    }
    // Of 40 lines the first 16 and last 16 stay, with a line between them that counts the 8
    // dropped.
    if (lines.size() > kMostLines) {
        const qsizetype dropped = lines.size() - kMostLines;
        lines = lines.mid(0, kMostLines / 2) + QStringList{QStringLiteral("   ... %1 lines ...").arg(dropped)}
            + lines.mid(lines.size() - kMostLines / 2);
    }
    return lines;
}
