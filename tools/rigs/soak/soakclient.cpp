#include "soakclient.h"

#include "starslineclient.h"

#include <algorithm>

using namespace Soak;

namespace {

QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1);
}

// Moves that ended with busy 0 kept for an error answer that comes after it.
constexpr qsizetype kEndedKept = 16;

} // namespace

SoakClient::SoakClient(const QString &node, const QStringList &keys, Tally &tally,
                       const QElapsedTimer &clock, bool observer, QObject *parent)
    : QObject(parent)
    , nodeName(node)
    , keys(keys)
    , tally(tally)
    , clock(clock)
    , observer(observer)
    , checker(node)
{
}

void SoakClient::join(quint16 port)
{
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
    checker.note(now(), request.axis < 0 ? QString() : addressOf(request.axis), request.line);
    pending.insert(request.word, request);
}

void SoakClient::sendCollected(Request request)
{
    send(request);
    collected.append(pending.take(request.word));
}

bool SoakClient::holdsAxis(int axis) const
{
    const auto onAxis = [axis](const auto &item) { return item.axis == axis; };
    return std::any_of(moves.cbegin(), moves.cend(), onAxis)
        || std::any_of(collected.cbegin(), collected.cend(), onAxis) || groupLater.contains(axis)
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

QList<int> SoakClient::movingAxes() const
{
    QList<int> axes;
    for (const Move &move : moves)
        axes << move.axis;
    return axes;
}

QStringList SoakClient::movesOwedAnEnd(qint64 before) const
{
    QStringList owed;
    for (const Move &move : moves)
        if (move.failed || move.startedAt < before)
            owed << QStringLiteral("%1 of %2 by %3 (started at %4 s%5)")
                        .arg(move.word, channelOf(move.axis), nodeName, seconds(move.startedAt),
                             move.failed ? QStringLiteral(", its error answer came") : QString());
    return owed;
}

void SoakClient::giveUpAsLost(bool restart)
{
    tally.lost += int(pending.size() + collected.size());
    (restart ? tally.movesCut : tally.movesLost) += int(moves.size());
    pending.clear();
    collected.clear();
    moves.clear();
    ended.clear();
    groupStarting = false;
    groupLater.clear();
    lastBusyOn = -1;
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
                            request.linksUp ? QStringLiteral("all links up")
                                            : QStringLiteral("a link down")));
    }
    for (const Move &move : std::as_const(moves)) {
        ++tally.movesNeverEnded;
        tally.note(QStringLiteral("never ended: %1 of %2 by %3 (started at %4 s%5)")
                       .arg(move.word, channelOf(move.axis), nodeName, seconds(move.startedAt),
                            move.failed ? QStringLiteral(", its error answer came")
                                        : QString()));
    }
    pending.clear();
    collected.clear();
    moves.clear();
}

// Lines come as "from>to text": events to System, answers and error messages to this node.
void SoakClient::handleLine(const QString &text)
{
    busyBefore = lastBusyOn;
    lastBusyOn = -1;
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
    // nothing after "Er:" when the controller refused it, or with the reason the program found.
    // A SyncRun sent to the node has refusals of its own that are answers.
    const QString failed = QStringLiteral("@%1 Er:").arg(word);
    const bool failure = body == failed
        || body == failed + QLatin1String(" controller not connected")
        || body == failed + QLatin1String(" no answer from the controller");
    if (axis < 0 && failure && (isMoveWord(word) || word == QLatin1String("SyncRun"))) {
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
    if (text.startsWith(QLatin1String("_ChangedIsBusy "))
        || text.startsWith(QLatin1String("_ChangedValue "))) {
        ++axisEvents[axis];
        checker.event(now(), line);
    }
    if (text == QLatin1String("_ChangedIsBusy 1")) {
        emit busyEvent(axis, true);
        // A member that joins the run once its earlier move has ended.
        const auto onAxis = [axis](const Move &m) { return m.axis == axis; };
        if (groupLater.contains(axis) && std::none_of(moves.cbegin(), moves.cend(), onAxis)) {
            groupLater.removeOne(axis);
            moves.append(Move{QStringLiteral("SyncRun"), axis, now(), false, claimMove(axis),
                              axisEvents[axis]});
            ++tally.movesStarted;
            return;
        }
        if (groupStarting) {
            const bool member = groupKnown ? groupAxes.value(0, -1) == axis
                                           : !holdsAxis(axis);
            if (member) {
                if (groupKnown)
                    groupAxes.removeFirst();
                groupStarting = !groupKnown || !groupAxes.isEmpty();
                moves.append(Move{QStringLiteral("SyncRun"), axis, now(), false, claimMove(axis),
                                  axisEvents[axis]});
                ++tally.movesStarted;
                return;
            }
            if (groupKnown)
                tally.note(QStringLiteral("%1: the run started %2 where %3 was collected")
                               .arg(nodeName, channelOf(axis), channelOf(groupAxes.value(0))));
            groupStarting = false;
        }
        // This node's single move if its answer comes next; another node's, or an axis found
        // moving, otherwise.
        lastBusyOn = axis;
        return;
    }
    groupStarting = false;
    if (text == QLatin1String("_ChangedIsBusy 0")) {
        for (Request &request : pending)
            if (request.busyCheck && request.axis == axis)
                request.endedMeanwhile = true;
        endMove(axis);
        emit busyEvent(axis, false);
        return;
    }
    if (text.startsWith(QLatin1String("_ChangedValue "))) {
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

// The stand-in answers for the program while it has not joined: the barrier's Stop expects
// it, and so does every request while the run has the program away.
void SoakClient::handleStandIn(const QString &text, const QString &line)
{
    checker.note(now(), QString(), line);
    const QString notJoined = QStringLiteral("Er: Node [%1] is not connected").arg(kNode);
    if (!text.startsWith(notJoined)) {
        unplaced(line);
        return;
    }
    // The stand-in refuses each line as it comes: the oldest request is the one refused.
    const Request *oldest = nullptr;
    if (refusalsExpected) {
        for (const Request &request : std::as_const(pending))
            if (!oldest || request.sentAt < oldest->sentAt)
                oldest = &request;
    } else if (const auto stop = pending.constFind(QStringLiteral("Stop"));
               stop != pending.cend() && stop->barrier) {
        oldest = &*stop;
    }
    if (oldest) {
        ++tally.refusedByStandIn;
        handleAnswer(oldest->word, -1, text, line);
        return;
    }
    ++tally.lateLines;
    emit standInRefusal(line);
}

void SoakClient::handleAnswer(const QString &word, int axis, const QString &text,
                              const QString &line)
{
    checker.note(now(), axis < 0 ? QString() : addressOf(axis), line);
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
    const Request request = *it;
    pending.remove(word);
    if (error)
        ++tally.answeredWithError;
    else
        ++tally.answered;

    if (isMoveWord(word) && !error)
        startMove(request, text);
    // A new collection means the run before it is over, with or without the members it
    // never took over.
    if (word == QLatin1String("Standby") && text == QLatin1String("@Standby Ok:"))
        groupLater.clear();
    if (word == QLatin1String("SyncRun") && text == QLatin1String("@SyncRun Ok:")) {
        groupAxes.clear();
        groupLater.clear();
        // An axis is announced once, however often it was collected; one still busy in this
        // node's earlier move later, when that move has ended.
        for (const Request &move : std::as_const(collected)) {
            if (groupAxes.contains(move.axis) || groupLater.contains(move.axis))
                continue;
            const bool busy = std::any_of(moves.cbegin(), moves.cend(),
                                          [&](const Move &m) { return m.axis == move.axis; });
            (busy ? groupLater : groupAxes) << move.axis;
        }
        groupKnown = !request.recovery;
        groupStarting = groupKnown ? !groupAxes.isEmpty() : true;
        tally.answered += int(collected.size());
        collected.clear();
    }
    emit answered(request, text);
}

void SoakClient::startMove(const Request &request, const QString &text)
{
    if (text != QStringLiteral("@%1 %2 Ok:").arg(request.word).arg(request.value))
        tally.note(QStringLiteral("odd answer to %1: %2").arg(request.line, text));
    const bool busySeen = busyBefore == request.axis;
    if (!busySeen) {
        ++tally.movesWithoutBusyEvent;
        tally.note(QStringLiteral("no _ChangedIsBusy 1 right before the answer to %1")
                       .arg(request.line));
    }
    moves.append(Move{request.word, request.axis, now(), request.contested,
                      busySeen ? claimMove(request.axis) : -1,
                      busySeen ? axisEvents[request.axis] : -1});
    ++tally.movesStarted;
}

// The end of the oldest of this node's moves on the axis; an end of another node's move
// finds none.
void SoakClient::endMove(int axis)
{
    const auto it = std::find_if(moves.begin(), moves.end(),
                                 [axis](const Move &m) { return m.axis == axis; });
    if (it == moves.end())
        return;
    const bool runMember = it->word == QLatin1String("SyncRun");
    if (!it->failed) {
        ended.append(Ended{it->word, it->axis, it->claim});
        if (ended.size() > kEndedKept)
            ended.removeFirst();
    }
    moves.erase(it);
    ++tally.movesEnded;
    // The run is over once its last member has ended: a member not taken over by then never is.
    if (runMember && !hasOpenGroup())
        groupLater.clear();
}

int SoakClient::claimMove(int axis)
{
    return checker.claim(now(), addressOf(axis));
}

// The open move of the word that a single move's error belongs to, among those that have not
// failed yet: a move that the controller refuses fails right after it started, before its
// first position came, so the newest such move, or else the newest of the word. A lost
// controller fails every move, each with a line of its own, so there the order does not matter.
int SoakClient::pickFailedMove(const QString &word) const
{
    int newest = -1;
    for (int i = int(moves.size()) - 1; i >= 0; --i) {
        const Move &move = moves.at(i);
        if (move.word != word || move.failed)
            continue;
        if (newest < 0)
            newest = i;
        if (move.eventsAtStart >= 0 && axisEvents[move.axis] == move.eventsAtStart)
            return i;
    }
    return newest;
}

// A single move's error marks one open move of its word as failed, a run's error all its
// members; each still waits for its busy 0. An error with no such move open belongs to the
// newest move of its word that has ended already, which the busy-event rule counts against it.
void SoakClient::failMoves(const QString &word, const QString &line)
{
    QList<int> claims;
    if (word == QLatin1String("SyncRun")) {
        for (Move &move : moves) {
            if (move.word == word && !move.failed) {
                move.failed = true;
                claims << move.claim;
            }
        }
    } else if (const int index = pickFailedMove(word); index >= 0) {
        moves[index].failed = true;
        claims << moves.at(index).claim;
    }
    const bool run = word == QLatin1String("SyncRun");
    // A run refused before any of its members was announced.
    if (claims.isEmpty() && run && !groupLater.isEmpty()) {
        checker.note(now(), QString(), line);
        groupLater.clear();
        return;
    }
    if (run)
        groupLater.clear();
    if (claims.isEmpty()) {
        const auto late = std::find_if(ended.crbegin(), ended.crend(),
                                       [&](const Ended &e) { return e.word == word; });
        if (late != ended.crend()) {
            claims << late->claim;
            tally.note(QStringLiteral("%1 at %2 s: %3 came after the busy 0 of %4")
                           .arg(nodeName, seconds(now()), line, channelOf(late->axis)));
            ended.erase(std::next(late).base());
        }
    }
    if (claims.isEmpty()) {
        checker.note(now(), QString(), line);
        if (settling)
            ++tally.lateLines;
        else
            unplaced(line);
        return;
    }
    for (const int claim : std::as_const(claims))
        checker.moveFailed(now(), claim, line);
    tally.movesFailed += int(claims.size());
}

void SoakClient::unplaced(const QString &line)
{
    ++tally.unplaced;
    tally.note(QStringLiteral("%1 at %2 s: %3 fits nothing").arg(nodeName, seconds(now()), line));
}
