/*
 * Sorts the lines a node received into a queue of segments per channel, a new one starting at each
 * busy 1, and checks a segment some time after the next busy 1 closed it. The public calls that
 * take a time run settle(), so the caller's times are the only clock and nothing is judged between
 * calls. settle() hands due segments to judge(), which replays them as a small state machine and
 * passes breaches to record() with lines from contextOf(). One counter, seq, numbers channel and
 * node items alike, so the two histories can be merged in order of arrival.
 */
#include "busyrule.h"

#include <algorithm>

namespace {

// Items of a channel kept for the context of a breach, and of the node itself.
constexpr size_t kChannelHistory = 256;
constexpr size_t kNodeHistory = 256;
// Judged moves remembered for an error answer that comes after they were judged.
constexpr size_t kJudgedClaims = 4096;
// Lines of context: those before the move's busy 1, after the line that closed it, and at most.
constexpr int kLinesBefore = 4;
constexpr int kLinesAfter = 3;
constexpr int kMostLines = 32;
// Runs of position events longer than this are shortened in the context.
constexpr int kPositionRun = 3;

// Three decimals keep every millisecond: 1234 gives "1.234".
QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 3);
}

} // namespace

BusyRule::BusyRule(const QString &node)
    : nodeName(node)
{
}

QString BusyRule::describe(Kind kind)
{
    switch (kind) {
    case Kind::BusyAgain:
        return QStringLiteral("busy 1 again before the move's busy 0");
    case Kind::EndWithoutMove:
        return QStringLiteral("busy 0 with no move under way");
    case Kind::PositionAfterEnd:
        return QStringLiteral("position events after busy 0 beyond the final one");
    case Kind::ErrorAfterEnd:
        return QStringLiteral("error answer after its move's busy 0");
    }
    return QString();
}

// Creates the channel on first use with one segment in it, and settle() refills a queue it has
// emptied, so callers may take segments.back() without a check. The std::map keeps the returned
// reference valid when other channels are added.
BusyRule::Channel &BusyRule::channel(const QString &name)
{
    auto it = channels.find(name);
    if (it == channels.end()) {
        it = channels.emplace(name, Channel()).first;
        // Nothing moves before the first busy 1, unless lines are being lost right now.
        Segment idle;
        if (inLoss)
            idle.judgedEvents = idle.judgedFailures = 0;
        it->second.segments.push_back(idle);
    }
    return it->second;
}

// Takes the next seq for the item. event() and moveFailed() read seq right after this call as the
// number of the line just stored, so nothing else may be numbered in between.
void BusyRule::remember(Channel &ch, Type type, qint64 at, const QString &text)
{
    ch.history.push_back(Item{++seq, at, type, text});
    if (ch.history.size() > kChannelHistory)
        ch.history.pop_front();
}

bool BusyRule::event(qint64 at, const QString &line)
{
    // For "Quorvant.Theta>System _ChangedIsBusy 1", head is "Quorvant.Theta>System" and text is
    // "_ChangedIsBusy 1". Cutting the 7 characters of ">System" leaves the channel
    // "Quorvant.Theta".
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

    // Moves due by now are judged before this line joins the history, so it does not show up in
    // their context. Lines turned away above neither advance the clock nor create a channel.
    settle(at, false);
    Channel &ch = channel(name);
    remember(ch, type, at, text);
    if (type != Type::BusyOn) {
        ch.segments.back().events.append(Event{type, at});
        return true;
    }
    // A busy 1 closes the open segment and starts the next under the same time and seq. It goes
    // into the events of neither, so judge() meets only busy 0 and position events there.
    Segment &open = ch.segments.back();
    open.closedByBusy = true;
    open.closedAt = at;
    open.closedSeq = seq;
    Segment next;
    next.started = true;
    next.startAt = at;
    next.startSeq = seq;
    // With both limits at 0 judge() leaves the move out altogether, even when its later lines
    // arrive after lossEnded().
    if (inLoss)
        next.judgedEvents = next.judgedFailures = 0;
    ch.segments.push_back(next);
    return true;
}

// The move is taken from the channel's last segment, so the call has to come before another busy 1
// of that channel. The claim stores startSeq and not a pointer, because segments are popped once
// judged, while a seq is never given out twice.
int BusyRule::claim(qint64 at, const QString &name)
{
    settle(at, false);
    Segment &open = channel(name).segments.back();
    if (!open.started)
        return -1;
    const int id = nextClaim++;
    open.claimId = id;
    claims.insert(id, Claim{name, open.startSeq});
    return id;
}

BusyRule::Segment *BusyRule::segmentOf(Channel &ch, qint64 startSeq)
{
    for (Segment &segment : ch.segments)
        if (segment.started && segment.startSeq == startSeq)
            return &segment;
    return nullptr;
}

// A claim sits in claims until its segment is judged, then in judgedClaims, and in neither once
// keepJudged() has dropped it. settle() has to run before the lookups: it can move the claim from
// one table to the other, which would invalidate the iterators.
void BusyRule::moveFailed(qint64 at, int claimId, const QString &line)
{
    settle(at, false);
    const auto open = claims.constFind(claimId);
    if (open != claims.cend()) {
        Channel &ch = channel(open->channel);
        remember(ch, Type::Failure, at, QStringLiteral("%1 got %2").arg(nodeName, line));
        // The number of events so far fixes the place of the answer: with after = 2 it lies behind
        // the segment's second event and before its third.
        if (Segment *segment = segmentOf(ch, open->segmentStart))
            segment->failures.append(Failure{at, int(segment->events.size()), line});
        return;
    }
    const auto done = judgedClaims.constFind(claimId);
    if (done == judgedClaims.cend() || done->partly || inLoss || done->endedAt < 0) {
        // Lost with a connection, or its move had no busy 0 and was a breach already.
        note(at, QString(), line + QStringLiteral(" (no move open)"));
        return;
    }
    // Its move was judged long ago: the error answer came later still.
    Channel &ch = channel(done->channel);
    // The line must be stored before contextOf() is called: seq, given as both ends, then picks
    // this line and up to four before it.
    remember(ch, Type::Failure, at, QStringLiteral("%1 got %2").arg(nodeName, line));
    record(Kind::ErrorAfterEnd, done->channel, contextOf(ch, seq, seq), at,
           QStringLiteral("error answer \"%1\" at %2 s, after the busy 0 at %3 s of its move "
                          "announced at %4 s")
               .arg(line, seconds(at), seconds(done->endedAt), seconds(done->startAt)));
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
    note(at, QString(), QStringLiteral("-- lines may be lost: %1").arg(why));
    // A further report during the same loss leaves its note but no second reason, and the limits
    // set by the first stay.
    if (inLoss)
        return;
    inLoss = true;
    lossReasons << QStringLiteral("%1 s: %2").arg(seconds(at), why);
    // A move closed by the next busy 1 has had all its lines; the open one may lose the rest.
    for (auto &entry : channels) {
        Segment &open = entry.second.segments.back();
        // A limit from an earlier loss must not be raised, or lines received after that loss would
        // be judged. With 3 events and 1 error answer so far the limits become 3 and 1, and
        // judge() ignores what is appended later.
        if (!open.whole())
            continue;
        open.judgedEvents = int(open.events.size());
        open.judgedFailures = int(open.failures.size());
    }
}

// The limits set during the loss stay, so a channel already known is judged in full again only
// from its next busy 1.
void BusyRule::lossEnded(qint64 at)
{
    if (!inLoss)
        return;
    inLoss = false;
    note(at, QString(), QStringLiteral("-- nothing lost from here on"));
}

void BusyRule::finish(qint64 at)
{
    settle(at, true);
}

// Earlier segments were closed by a busy 1 and get no more events, so only the last one of each
// channel counts. Moves cut by a loss are left out, as their busy 0 may never be seen.
int BusyRule::movesUnderWay() const
{
    int count = 0;
    for (const auto &entry : channels) {
        const Segment &open = entry.second.segments.back();
        const bool ended = std::any_of(open.events.cbegin(), open.events.cend(),
                                       [](const Event &e) { return e.type == Type::BusyOff; });
        if (open.started && open.whole() && !ended)
            ++count;
    }
    return count;
}

// Goes from the oldest segment on and stops at the first that is not due: one closed at 10000 ms
// is due from 13000 ms. An open segment has closedAt -1 and is judged only with all set.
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
            // atEnd is true only for a segment that no busy 1 has closed. front refers into the
            // queue, so it must not be used after the pop.
            judge(entry.first, ch, front, all && !closed);
            ch.segments.pop_front();
        }
        if (all && ch.segments.empty()) {
            // The channel goes on from an unknown state, should more lines come.
            Segment unknown;
            unknown.judgedEvents = unknown.judgedFailures = 0;
            ch.segments.push_back(unknown);
        }
    }
}

// Moves a claim from the open table to the judged one. judgedOrder holds the ids in order of
// judging, so beyond 4096 the oldest is forgotten, and an error answer for it becomes a mere note
// of the node in moveFailed().
void BusyRule::keepJudged(int claimId, const Judged &done)
{
    if (claimId < 0)
        return;
    claims.remove(claimId);
    judgedClaims.insert(claimId, done);
    judgedOrder.push_back(claimId);
    if (judgedOrder.size() > kJudgedClaims) {
        judgedClaims.remove(judgedOrder.front());
        judgedOrder.pop_front();
    }
}

void BusyRule::judge(const QString &name, Channel &ch, const Segment &segment, bool atEnd)
{
    // Nothing of this segment came before the loss. Its claim is still kept, marked as partly
    // judged, so that a late error answer is noted and not counted as a breach.
    if (segment.judgedEvents == 0 && segment.judgedFailures == 0) {
        if (segment.started)
            ++exempted;
        keepJudged(segment.claimId, Judged{name, segment.startAt, -1, true});
        return;
    }

    // Error answers come in order, each placed after the events before it.
    const QList<Failure> failures =
        segment.failures.mid(0, std::min<qsizetype>(segment.failures.size(), segment.judgedFailures));
    const int eventCount = std::min(int(segment.events.size()), segment.judgedEvents);
    enum class State { Idle, Moving, Ended };
    State state = segment.started ? State::Moving : State::Idle;
    qint64 endedAt = -1;
    qint64 failedAt = -1;
    int positionsAfter = 0;
    bool reported[kKinds] = {};
    // Reports each kind once per segment: a run of position events before the first busy 1 makes
    // one breach, not one for each event.
    const auto breach = [&](Kind kind, qint64 at, const QString &what) {
        if (reported[int(kind)])
            return;
        reported[int(kind)] = true;
        record(kind, name, contextOf(ch, segment.startSeq, segment.closedSeq), at, what);
    };
    // Handles the error answers that came before event number index. Take the events busy 0,
    // position and an answer with after = 1: it is passed over at index 0 and handled at index 1,
    // when the state is already Ended, which makes it a breach. next only moves forward, so no
    // answer is handled twice.
    const auto failuresAt = [&](qsizetype &next, int index) {
        for (; next < failures.size() && failures.at(next).after <= index; ++next) {
            const Failure &failure = failures.at(next);
            if (state == State::Ended)
                breach(Kind::ErrorAfterEnd, failure.at,
                       QStringLiteral("error answer \"%1\" at %2 s, after the busy 0 at %3 s of "
                                      "its move announced at %4 s")
                           .arg(failure.line, seconds(failure.at), seconds(endedAt),
                                seconds(segment.startAt)));
            else if (failedAt < 0)
                failedAt = failure.at;
        }
    };

    qsizetype nextFailure = 0;
    for (int i = 0; i < eventCount; ++i) {
        failuresAt(nextFailure, i);
        const Event &event = segment.events.at(i);
        if (event.type == Type::BusyOff) {
            if (state == State::Moving) {
                state = State::Ended;
                endedAt = event.at;
            } else if (state == State::Ended) {
                breach(Kind::EndWithoutMove, event.at,
                       QStringLiteral("busy 0 at %1 s, after the move announced at %2 s had "
                                      "ended at %3 s")
                           .arg(seconds(event.at), seconds(segment.startAt), seconds(endedAt)));
            } else {
                breach(Kind::EndWithoutMove, event.at,
                       QStringLiteral("busy 0 at %1 s with no busy 1 before it")
                           .arg(seconds(event.at)));
            }
            continue;
        }
        if (state == State::Moving)
            continue;
        ++positionsAfter;
        if (state == State::Idle)
            breach(Kind::PositionAfterEnd, event.at,
                   QStringLiteral("position event at %1 s with no busy 1 before it")
                       .arg(seconds(event.at)));
        else if (positionsAfter == 2)
            breach(Kind::PositionAfterEnd, event.at,
                   QStringLiteral("a second position event at %1 s after the busy 0 at %2 s of "
                                  "the move announced at %3 s")
                       .arg(seconds(event.at), seconds(endedAt), seconds(segment.startAt)));
    }
    // Answers that came after the last judged event have after equal to eventCount, which the loop
    // does not reach.
    failuresAt(nextFailure, eventCount);
    // A move whose busy 0 came before a loss has been judged all the same.
    if (segment.started)
        ++(segment.whole() || state == State::Ended ? judged : exempted);
    keepJudged(segment.claimId, Judged{name, segment.startAt, endedAt, !segment.whole()});
    // A cut move without a busy 0 proves nothing, since the busy 0 may be among the lost lines.
    if (state != State::Moving || !segment.whole())
        return;
    if (segment.closedByBusy) {
        breach(Kind::BusyAgain, segment.closedAt,
               QStringLiteral("busy 1 at %1 s while the move announced at %2 s had had no busy 0%3")
                   .arg(seconds(segment.closedAt), seconds(segment.startAt),
                        failedAt < 0 ? QString()
                                     : QStringLiteral(" (its error answer came at %1 s)")
                                           .arg(seconds(failedAt))));
    } else if (atEnd) {
        ++neverEnded;
    }
}

void BusyRule::record(Kind kind, const QString &name, const QStringList &context, qint64 at,
                      const QString &what)
{
    ++total;
    ++byKind[int(kind)];
    times.append(at);
    // More than are shown: moves are judged in the order they closed, not quite in time.
    QList<Breach> &first = kept[int(kind)];
    // That is 100 of each kind; later ones still count in total, byKind and times.
    if (first.size() < 5 * kKeptBreaches)
        first.append(Breach{kind, nodeName, name, at, what, context});
}

// With most = 20 the share is 5 for each of the 4 kinds. If one kind has 30 breaches, another 2
// and the rest none, 5 + 2 are chosen first and the 13 earliest of the remaining 25 fill up the
// list. The loop sorts copies, so kept stays as it was.
QList<BusyRule::Breach> BusyRule::breaches(int most) const
{
    // An even share of each kind first, then the earliest of whatever is left.
    const qsizetype share = (most + kKinds - 1) / kKinds;
    const auto earlier = [](const Breach &a, const Breach &b) { return a.at < b.at; };
    QList<Breach> chosen;
    QList<Breach> rest;
    for (QList<Breach> first : kept) {
        std::stable_sort(first.begin(), first.end(), earlier);
        chosen += first.mid(0, share);
        rest += first.mid(share);
    }
    std::stable_sort(rest.begin(), rest.end(), earlier);
    chosen += rest.mid(0, std::max<qsizetype>(0, most - chosen.size()));
    std::stable_sort(chosen.begin(), chosen.end(), earlier);
    return chosen.mid(0, most);
}

// The channel's lines from just before fromSeq (a move's busy 1) to just after toSeq (the line
// that closed it; 0 while none has), with the node's own lines of that time between them.
QStringList BusyRule::contextOf(const Channel &ch, qint64 fromSeq, qint64 toSeq) const
{
    const auto render = [](const Item &item) {
        return QStringLiteral("%1 s  %2").arg(seconds(item.at), item.text);
    };
    qsizetype first = 0;
    while (first < qsizetype(ch.history.size()) && ch.history[first].seq < fromSeq)
        ++first;
    const bool cut = first == 0 && !ch.history.empty() && ch.history.front().seq > fromSeq;
    first = std::max<qsizetype>(0, first - kLinesBefore);
    qsizetype last = first;
    int after = 0;
    // With toSeq 0 this runs to the end of the history; otherwise it stops at the fourth line
    // after toSeq.
    while (last < qsizetype(ch.history.size())) {
        if (toSeq > 0 && ch.history[last].seq > toSeq && ++after > kLinesAfter)
            break;
        ++last;
    }
    QList<Item> items(ch.history.begin() + first, ch.history.begin() + last);
    if (!items.isEmpty()) {
        const qint64 from = items.front().seq;
        const qint64 to = items.back().seq;
        QList<Item> merged;
        qsizetype i = 0;
        // Merges two lists that are both in order of seq, taking only node items between the first
        // and last channel line chosen. A node item also breaks a run of position events below.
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
        // A run of 5 becomes its first event, "... 3 more position events ..." and its last; a run
        // of 3 is shown in full.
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
    // From 40 lines the first 16 and the last 16 stay, with "... 8 lines ..." between them, so
    // both the start of the move and its end remain visible.
    if (lines.size() > kMostLines) {
        const qsizetype dropped = lines.size() - kMostLines;
        lines = lines.mid(0, kMostLines / 2) + QStringList{QStringLiteral("   ... %1 lines ...").arg(dropped)}
            + lines.mid(lines.size() - kMostLines / 2);
    }
    return lines;
}
