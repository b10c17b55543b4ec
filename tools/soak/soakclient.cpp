#include "soakclient.h"

#include "starslineclient.h"

#include <algorithm>

using namespace Soak;

namespace {

// For the notes: 12340 ms becomes "12.3".
QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1);
}

} // namespace

SoakClient::SoakClient(const QString &node, const QStringList &keys, Tally &tally,
                       const QElapsedTimer &clock, bool observer, QObject *parent)
    : QObject(parent)
    , nodeName(node)
    , keys(keys)
    , tally(tally)
    , clock(clock)
    , observer(observer)
{
}

void SoakClient::join(quint16 port)
{
    // Deleted later, not at once, because join() may be running in a slot that the old connection
    // called.
    if (line)
        line->deleteLater();
    line = new StarsLineClient(nodeName, keys, this);
    connect(line, &StarsLineClient::admitted, this, &SoakClient::admitted);
    connect(line, &StarsLineClient::refused, this, &SoakClient::refused);
    connect(line, &StarsLineClient::disconnected, this, &SoakClient::disconnected);
    connect(line, &StarsLineClient::lineReceived, this, &SoakClient::handleLine);
    line->connectToServer(QStringLiteral("127.0.0.1"), port);
}

bool SoakClient::isAdmitted() const
{
    return line && line->isAdmitted();
}

bool SoakClient::hasPendingMoves() const
{
    return !collected.isEmpty()
        || std::any_of(pending.cbegin(), pending.cend(),
                       [](const Request &r) { return isMoveWord(r.word); });
}

// Needs a join() first, as the line is used unchecked. The request is kept with its text and time
// filled in, since the notes quote both and handleEvent() orders by the time.
void SoakClient::send(Request request)
{
    const QString to = request.axis < 0 ? kNode : kNode + u'.' + channelOf(request.axis);
    request.line = QStringLiteral("%1>%2 %3").arg(nodeName, to, request.word);
    if (!request.args.isEmpty())
        request.line += u' ' + request.args;
    request.sentAt = now();
    ++tally.sent;
    if (!request.linksUp)
        ++tally.sentWhileDown;
    line->sendLine(request.line);
    pending.insert(request.word, request);
}

void SoakClient::sendCollected(Request request)
{
    send(request);
    // Taken back out of pending because that copy has the line and time that send() filled in. It
    // also frees the word, so that the next move can be collected before the run is started.
    collected.append(pending.take(request.word));
}

// An axis is held from the sending of a move until the move is over, through all three places it
// can be in. Other requests to the axis, such as queries, do not hold it.
bool SoakClient::holdsAxis(int axis) const
{
    const auto onAxis = [axis](const auto &item) { return item.axis == axis; };
    return std::any_of(moves.cbegin(), moves.cend(), onAxis)
        || std::any_of(collected.cbegin(), collected.cend(), onAxis)
        || std::any_of(pending.cbegin(), pending.cend(), [axis](const Request &r) {
               return isMoveWord(r.word) && r.axis == axis;
           });
}

bool SoakClient::hasOpenMove(const QString &word) const
{
    return std::any_of(moves.cbegin(), moves.cend(), [&](const Move &m) { return m.word == word; });
}

bool SoakClient::hasContestedMove(const QString &word) const
{
    return std::any_of(moves.cbegin(), moves.cend(),
                       [&](const Move &m) { return m.word == word && m.contested; });
}

bool SoakClient::hasOpenGroup() const
{
    return hasOpenMove(QStringLiteral("SyncRun"));
}

void SoakClient::giveUpAsLost()
{
    tally.lost += int(pending.size() + collected.size());
    tally.movesLost += int(moves.size());
    pending.clear();
    collected.clear();
    moves.clear();
    groupStarting = false;
    // From here on, an answer or move error that fits nothing counts as a late line instead of an
    // unplaced one: its request may have just been dropped here.
    settling = true;
}

void SoakClient::finish()
{
    QList<Request> waiting = pending.values();
    waiting += collected;
    for (const Request &request : std::as_const(waiting)) {
        if (request.linksUp)
            ++tally.neverAnsweredUp;
        else
            ++tally.neverAnsweredDown;
        tally.note(QStringLiteral("never answered: %1 (sent at %2 s, %3)")
                       .arg(request.line, seconds(request.sentAt),
                            request.linksUp ? QStringLiteral("both links up")
                                            : QStringLiteral("a link down")));
    }
    for (const Move &move : std::as_const(moves)) {
        ++tally.movesNeverEnded;
        tally.note(QStringLiteral("never ended: %1 of %2 by %3 (started at %4 s)")
                       .arg(move.word, channelOf(move.axis), nodeName, seconds(move.startedAt)));
    }
    pending.clear();
    collected.clear();
    moves.clear();
}

// Lines come as "from>to text": events to System, answers and error messages to this node.
void SoakClient::handleLine(const QString &text)
{
    // "Quorvant.A7>System _ChangedIsBusy 1" gives from "Quorvant.A7", to "System" and body
    // "_ChangedIsBusy 1". Without a blank the whole line is the head and the body stays empty.
    const qsizetype blank = text.indexOf(u' ');
    const QString head = blank < 0 ? text : text.left(blank);
    const QString body = blank < 0 ? QString() : text.mid(blank + 1);
    const qsizetype arrow = head.indexOf(u'>');
    if (arrow < 0) {
        unplaced(text);
        return;
    }
    const QString from = head.left(arrow);
    const QString to = head.mid(arrow + 1);

    if (to == QLatin1String("System")) {
        handleEvent(from, body, text);
        return;
    }
    // Any line but an event ends the series of a run's busy events. This has to come before
    // handleAnswer(), which opens the series again when the line is the run's own Ok.
    groupStarting = false;
    if (to != nodeName) {
        unplaced(text);
        return;
    }
    if (from == QLatin1String("System")) {
        handleStandIn(body, text);
        return;
    }
    int axis = -1;
    if (from != kNode) {
        // "Quorvant.A7" gives 7. "Quorvant.A07" and "Quorvant.A33" give -1, being no configured
        // channels, and the line is unplaced.
        axis = from.startsWith(kNode + u'.') ? axisOf(from.mid(kNode.size() + 1)) : -1;
        if (axis < 0) {
            unplaced(text);
            return;
        }
    }
    if (!body.startsWith(u'@')) {
        unplaced(text);
        return;
    }
    const QString word = body.mid(1).section(u' ', 0, 0);
    // A move that was answered at once and then failed: the error comes from the node, with
    // nothing after "Er:".
    if (axis < 0 && body == QStringLiteral("@%1 Er:").arg(word)
        && (isMoveWord(word) || word == QLatin1String("SyncRun"))) {
        // Only the bare form ends up here; an error with more text is taken as the answer to a
        // waiting request.
        failMoves(word, text);
        return;
    }
    handleAnswer(word, axis, body, text);
}

void SoakClient::handleEvent(const QString &from, const QString &text, const QString &line)
{
    const int axis = from.startsWith(kNode + u'.') ? axisOf(from.mid(kNode.size() + 1)) : -1;
    if (axis < 0) {
        unplaced(line);
        return;
    }
    if (text == QLatin1String("_ChangedIsBusy 1")) {
        // A single move's event comes right before its answer; the oldest request on the
        // axis is the one the program took first.
        Request *first = nullptr;
        // SetValue and SetValueREL can both be waiting on one axis. If they were sent at 100 and
        // 140 ms, the first busy 1 marks the one from 100, and the next busy 1 the other.
        for (Request &request : pending) {
            if (isMoveWord(request.word) && request.axis == axis && !request.busySeen
                && (!first || request.sentAt < first->sentAt))
                first = &request;
        }
        if (groupStarting) {
            // With known axes, the members must start in the order they were collected: for 4 and
            // 9, a busy 1 of 4 leaves 9 expected, and that of 9 closes the series. With unknown
            // axes, a busy 1 counts as a member's unless a single move of this node is waiting on
            // that axis.
            const bool member = groupKnown ? groupAxes.value(0, -1) == axis : !first;
            if (member) {
                if (groupKnown)
                    groupAxes.removeFirst();
                groupStarting = !groupKnown || !groupAxes.isEmpty();
                moves.append(Move{QStringLiteral("SyncRun"), axis, now(), false});
                ++tally.movesStarted;
                return;
            }
            if (groupKnown)
                tally.note(QStringLiteral("%1: the run started %2 where %3 was collected")
                               .arg(nodeName, channelOf(axis), channelOf(groupAxes.value(0))));
            // The event may still belong to a single move, so it goes on to the check below.
            groupStarting = false;
        }
        if (first)
            first->busySeen = true;
        // Otherwise the move is another node's.
        return;
    }
    groupStarting = false;
    if (text == QLatin1String("_ChangedIsBusy 0")) {
        endMove(axis);
        return;
    }
    if (text.startsWith(QLatin1String("_ChangedValue "))) {
        // An event that reaches several clients would otherwise be counted once for each.
        if (observer)
            ++tally.positions;
        bool ok = false;
        const qint64 value = text.section(u' ', 1).toLongLong(&ok);
        if (ok)
            emit position(axis, value);
        return;
    }
    unplaced(line);
}

// The stand-in answers for the program while it has not joined: the barrier's Stop expects it.
void SoakClient::handleStandIn(const QString &text, const QString &line)
{
    const QString notJoined = QStringLiteral("Er: Node [%1] is not connected").arg(kNode);
    if (!text.startsWith(notJoined)) {
        unplaced(line);
        return;
    }
    // The refusal does not say which request it is for, so only a waiting barrier Stop is ended by
    // it. Any other request stays in pending.
    const auto stop = pending.constFind(QStringLiteral("Stop"));
    if (stop != pending.cend() && stop->barrier) {
        ++tally.refusedByStandIn;
        handleAnswer(QStringLiteral("Stop"), -1, text, line);
        return;
    }
    ++tally.lateLines;
    emit standInRefusal(line);
}

void SoakClient::handleAnswer(const QString &word, int axis, const QString &text,
                              const QString &line)
{
    // For a move sent to axis 7, an answer from A7 fits and one from A8 does not; one from the
    // node itself fits only if it holds "Er:".
    const auto it = pending.constFind(word);
    const bool error = text.contains(QLatin1String("Er:"));
    // An answer names the channel the request was sent to; errors about the controller come
    // from the node whatever the request named; the stand-in's refusals from nobody.
    const bool fits = it != pending.cend()
        && (axis == it->axis || (axis < 0 && error));
    if (!fits) {
        if (settling)
            ++tally.lateLines;
        else
            unplaced(line);
        return;
    }
    // Copied because removing the entry invalidates the iterator. It is removed before answered()
    // is emitted, so that a receiver can send the same word again at once.
    const Request request = *it;
    pending.remove(word);
    if (error)
        ++tally.answeredWithError;
    else
        ++tally.answered;

    if (isMoveWord(word) && !error)
        startMove(request, text);
    // The run's Ok also answers its collected moves: with three of them, answered grows by four in
    // all. After an error they stay collected.
    if (word == QLatin1String("SyncRun") && text == QLatin1String("@SyncRun Ok:")) {
        groupAxes.clear();
        for (const Request &move : std::as_const(collected))
            groupAxes << move.axis;
        // A recovery run was sent without knowing what the controller had collected, so this
        // node's list cannot tell which axes will start.
        groupKnown = !request.recovery;
        groupStarting = groupKnown ? !groupAxes.isEmpty() : true;
        tally.answered += int(collected.size());
        collected.clear();
    }
    emit answered(request, text);
}

void SoakClient::startMove(const Request &request, const QString &text)
{
    // A move with value 120 expects "@SetValue 120 Ok:". Any other text without an error is noted,
    // but the move still counts as started.
    if (text != QStringLiteral("@%1 %2 Ok:").arg(request.word).arg(request.value))
        tally.note(QStringLiteral("odd answer to %1: %2").arg(request.line, text));
    if (!request.busySeen) {
        ++tally.movesWithoutBusyEvent;
        tally.note(QStringLiteral("no _ChangedIsBusy 1 before the answer to %1").arg(request.line));
    }
    moves.append(Move{request.word, request.axis, now(), request.contested});
    ++tally.movesStarted;
}

// The end of the oldest of this node's moves on the axis; an end of another node's move
// finds none.
void SoakClient::endMove(int axis)
{
    // Moves are appended as they start, so the first match is the oldest.
    const auto it = std::find_if(moves.begin(), moves.end(),
                                 [axis](const Move &m) { return m.axis == axis; });
    if (it == moves.end())
        return;
    moves.erase(it);
    ++tally.movesEnded;
}

// A single move's error ends the oldest open move of its word: it is the only one unless the
// controller was lost, which fails them all. A run's error ends all its members.
void SoakClient::failMoves(const QString &word, const QString &line)
{
    const bool run = word == QLatin1String("SyncRun");
    int ended = 0;
    for (auto it = moves.begin(); it != moves.end();) {
        if (it->word != word) {
            ++it;
            continue;
        }
        it = moves.erase(it);
        ++ended;
        if (!run)
            break;
    }
    // No open move has this word, which is expected only after a loss has cleared the list.
    if (ended == 0) {
        if (settling)
            ++tally.lateLines;
        else
            unplaced(line);
        return;
    }
    tally.movesFailed += ended;
}

void SoakClient::unplaced(const QString &line)
{
    ++tally.unplaced;
    // The count above goes on even when the tally has its 30 samples and keeps no more.
    tally.note(QStringLiteral("%1 at %2 s: %3 fits nothing").arg(nodeName, seconds(now()), line));
}
