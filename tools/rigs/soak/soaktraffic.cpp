#include "soaktraffic.h"

#include "restartcheck.h"
#include "soakclient.h"
#include "soakstate.h"

#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>

using namespace Soak;
using namespace std::chrono_literals;
using Stage = SoakState::Stage;

namespace {

// The pause before a client sends its next request.
constexpr int kMinPauseMs = 20;
constexpr int kMaxPauseMs = 120;

int between(int low, int high)
{
    return low + SoakTraffic::roll(high - low + 1);
}

QString moveWord()
{
    return SoakTraffic::roll(2) == 0 ? QStringLiteral("SetValue") : QStringLiteral("SetValueREL");
}

} // namespace

SoakTraffic::SoakTraffic(SoakState &run, QObject *parent)
    : QObject(parent)
    , run(run)
{
    for (SoakClient *client : std::as_const(run.clients)) {
        auto *ticker = new QTimer(this);
        ticker->setSingleShot(true);
        connect(ticker, &QTimer::timeout, this, [this, client] { tick(client); });
        tickers << ticker;
    }
}

int SoakTraffic::roll(int bound)
{
    return int(QRandomGenerator::global()->bounded(bound));
}

void SoakTraffic::admitted(SoakClient *client)
{
    tryBarrierStop(client);
    checkBarrierDone();
}

void SoakTraffic::start()
{
    for (int i = 0; i < run.clients.size(); ++i) {
        tickers.at(i)->start(between(kMinPauseMs, kMaxPauseMs));
    }
}

void SoakTraffic::stop()
{
    for (QTimer *ticker : std::as_const(tickers))
        ticker->stop();
}

void SoakTraffic::tick(SoakClient *client)
{
    if (run.stage == Stage::Running)
        tickers.at(run.clients.indexOf(client))->start(between(kMinPauseMs, kMaxPauseMs));
    if (run.stage != Stage::Running || barrier || paused || !client->isAdmitted())
        return;

    const int choice = roll(100);
    if (choice < 25)
        sendQuery(client);
    else if (choice < 65)
        sendMove(client);
    else if (choice < 73)
        sendSpeed(client, false);
    else if (choice < 77)
        sendSpeed(client, true);
    else if (choice < 86)
        sendStop(client);
    else if (choice < 90)
        send(client, QStringLiteral("Remote"), roll(kAxisCount));
    else if (choice < 95)
        startStandby(client);
    else
        sendQuery(client);
}

void SoakTraffic::send(SoakClient *client, const QString &word, int axis, const QString &args,
                       int value)
{
    if (client->isPending(word))
        return;
    Request request;
    request.word = word;
    request.axis = axis;
    request.args = args;
    request.value = value;
    request.linksUp = run.linksUp();
    client->send(request);
}

void SoakTraffic::sendQuery(SoakClient *client)
{
    static const QStringList words{QStringLiteral("GetValue"), QStringLiteral("GetValue"),
                                   QStringLiteral("IsBusy"), QStringLiteral("GetSpeedSelected")};
    send(client, words.at(roll(int(words.size()))), roll(kAxisCount));
}

void SoakTraffic::sendSpeed(SoakClient *client, bool write)
{
    static const QStringList select{QStringLiteral("SpeedHigh"), QStringLiteral("SpeedMiddle"),
                                    QStringLiteral("SpeedLow")};
    static const QStringList set{QStringLiteral("SetHighSpeed"), QStringLiteral("SetMiddleSpeed"),
                                 QStringLiteral("SetLowSpeed")};
    const int slot = roll(3);
    if (write)
        send(client, set.at(slot), roll(kAxisCount), QString::number(between(2000, 8000)));
    else
        send(client, select.at(slot), roll(kAxisCount));
}

void SoakTraffic::sendStop(SoakClient *client)
{
    // A Stop to the whole node belongs to the barrier; the traffic stops single axes.
    const QString word = roll(3) == 0 ? QStringLiteral("StopEmergency") : QStringLiteral("Stop");
    send(client, word, roll(kAxisCount));
}

// A target or distance that keeps the axis moving back and forth around 0 for a few seconds
// (the simulator's slots run at 1000 to 10000 steps a second).
Request SoakTraffic::moveRequest(const QString &word, int axis) const
{
    Request request;
    request.word = word;
    request.axis = axis;
    if (word == QLatin1String("SetValue")) {
        request.value = between(-10000, 10000);
    } else {
        const int distance = between(1000, 6000);
        request.value = lastPosition[axis] > 0 ? -distance : distance;
    }
    request.args = QString::number(request.value);
    request.linksUp = run.linksUp();
    return request;
}

bool SoakTraffic::restartHolds(int axis) const
{
    if (!restart)
        return false;
    const QList<SoakClient *> all = run.nodes();
    return std::any_of(all.cbegin(), all.cend(),
                       [&](const SoakClient *c) { return restart->holds(c->node(), axis); });
}

// Moves follow two rules that keep every end of a move placeable: an axis that the other node
// holds is left alone, and a node sends a move for an axis it already holds only while it has
// no other open move of that word, and none of that word after it while that one is open. An
// axis that the program's restart follows is left alone too.
void SoakTraffic::sendMove(SoakClient *client)
{
    if (phase != Phase::Idle)
        return;
    const QString word = moveWord();
    if (client->isPending(word) || client->hasContestedMove(word))
        return;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int axis = roll(kAxisCount);
        if (other(client)->holdsAxis(axis) || restartHolds(axis))
            continue;
        const bool contested = client->holdsAxis(axis);
        if (contested && client->hasOpenMove(word))
            continue;
        Request request = moveRequest(word, axis);
        request.contested = contested;
        client->send(request);
        return;
    }
}

SoakClient *SoakTraffic::other(SoakClient *client) const
{
    return client == run.clients.at(0) ? run.clients.at(1) : run.clients.at(0);
}

// A standby run: Standby, up to four moves collected, SyncRun. While it collects, only its
// owner sends moves, so that what the controller collects is known.
void SoakTraffic::startStandby(SoakClient *client)
{
    const bool forced = phaseUnknown;
    if (!forced
        && (phase != Phase::Idle || run.clients.at(0)->hasOpenGroup()
            || run.clients.at(1)->hasOpenGroup() || other(client)->hasPendingMoves()
            || !run.programUp))
        return;
    if (client->isPending(QStringLiteral("Standby"))
        || client->isPending(QStringLiteral("SyncRun")))
        return;
    phaseUnknown = false;
    phase = Phase::AwaitStandby;
    owner = client;
    Request request;
    request.word = QStringLiteral("Standby");
    request.linksUp = run.linksUp();
    // After a lost connection a refusal is no surprise: the collection may still be open.
    request.recovery = forced;
    client->send(request);
}

void SoakTraffic::collectMoves(bool atLeastOne)
{
    int count = between(1, 4);
    const int odd = roll(20);
    if (odd == 0)
        count = 5; // the fifth is refused
    else if (odd == 1 && !atLeastOne)
        count = 0; // SyncRun refuses an empty collection, which stays open
    int sent = 0;
    // An axis collected twice makes the controller refuse the run after two busy 1 for it, as
    // the request reference shows, which the busy-event rule would count against the program.
    QSet<int> taken;
    const auto free = [&](int axis) {
        return !taken.contains(axis) && !other(owner)->holdsAxis(axis) && !restartHolds(axis);
    };
    for (int i = 0; i < count; ++i) {
        int axis = roll(kAxisCount);
        for (int attempt = 0; attempt < 10 && !free(axis); ++attempt)
            axis = roll(kAxisCount);
        const QString word = moveWord();
        if (!free(axis) || owner->isPending(word))
            continue;
        taken.insert(axis);
        const Request request = moveRequest(word, axis);
        if (sent < 4)
            owner->sendCollected(request);
        else
            owner->send(request); // answered: Too Many Standby Axes
        ++sent;
    }
    phase = Phase::AwaitSyncRun;
    send(owner, QStringLiteral("SyncRun"), -1);
}

void SoakTraffic::onPhaseAnswer(const Request &request, const QString &text)
{
    if (request.word == QLatin1String("Standby")) {
        if (text == QLatin1String("@Standby Ok:")) {
            phase = Phase::Collecting;
            collectMoves(false);
            return;
        }
        // The controller is collecting already, or running: a SyncRun finds out which.
        if (text == QLatin1String("@Standby Er: in Standby/SyncRun")) {
            if (!request.recovery) // no run was under way as far as the nodes know
                ++run.tally.standbyRefused;
        } else {
            run.tally.note(QStringLiteral("odd answer to %1: %2").arg(request.line, text));
        }
        phase = Phase::AwaitSyncRun;
        Request syncRun;
        syncRun.word = QStringLiteral("SyncRun");
        syncRun.linksUp = run.linksUp();
        syncRun.recovery = true; // what it starts, if anything, is not known here
        owner->send(syncRun);
        return;
    }
    if (text == QLatin1String("@SyncRun Ok:")) {
        ++run.tally.standbyRuns;
        phase = Phase::Idle;
    } else if (text.startsWith(QLatin1String("@SyncRun Er: Number of Standby axes (0)"))) {
        phase = Phase::Collecting;
        collectMoves(true);
    } else {
        if (text != QLatin1String("@SyncRun Er: Has not Standby "))
            run.tally.note(QStringLiteral("odd answer to %1: %2").arg(request.line, text));
        phase = Phase::Idle;
    }
}

void SoakTraffic::answered(SoakClient *client, const Request &request, const QString &text)
{
    if (request.barrier) {
        if (request.round != barrierRound) {
            tryBarrierStop(client);
            return;
        }
        if (text == QLatin1String("@Stop Ok:")) {
            settled.insert(client);
            checkBarrierDone();
        } else {
            // Refused by the stand-in while the program has not joined yet, or by the program
            // while the controller is away: asked again.
            QTimer::singleShot(SoakState::kRetryPause, this,
                               [this, client] { tryBarrierStop(client); });
        }
        return;
    }
    if (barrier && request.word == QLatin1String("Stop"))
        tryBarrierStop(client);
    if (client == owner
        && (request.word == QLatin1String("Standby") || request.word == QLatin1String("SyncRun")))
        onPhaseAnswer(request, text);
}

// After a loss every node that sends sends a Stop to the whole controller until it is answered
// Ok:. The program answers in order, so whatever it still owed from before has come by then,
// and no axis moves any more: once the observer is back too, the traffic starts again from a
// known state.
void SoakTraffic::beginBarrier()
{
    barrier = true;
    ++barrierRound;
    settled.clear();
    for (SoakClient *client : std::as_const(run.clients))
        tryBarrierStop(client);
}

void SoakTraffic::tryBarrierStop(SoakClient *client)
{
    if (!barrier || client->isObserver() || settled.contains(client) || !client->isAdmitted()
        || run.standInDown || client->isPending(QStringLiteral("Stop"))
        || run.stage == Stage::Done)
        return;
    Request request;
    request.word = QStringLiteral("Stop");
    request.linksUp = run.linksUp();
    request.barrier = true;
    request.round = barrierRound;
    client->send(request);
}

void SoakTraffic::checkBarrierDone()
{
    if (!barrier || settled.size() < run.clients.size() || !run.observer->isAdmitted())
        return;
    barrier = false;
    run.starsUp = true;
    // Whatever was owed from before a loss has come by now.
    for (SoakClient *c : run.nodes())
        c->rule().lossEnded(run.clock.elapsed());
    for (SoakClient *c : std::as_const(run.clients))
        c->setSettled();
    emit barrierDone();
    if (phaseUnknown)
        startStandby(run.clients.at(0));
}

// Answers on their way may have been lost: what waits for one is given up, and so are moves,
// whose ends may have been lost too; the busy-event rule of each node that may have lost lines
// does not judge the moves around it.
void SoakTraffic::starsLost(const QString &why, SoakClient *only)
{
    run.starsUp = false;
    for (SoakClient *c : run.nodes())
        if (!only || c == only)
            c->rule().lossBegan(run.clock.elapsed(), why);
    for (SoakClient *client : std::as_const(run.clients))
        client->giveUpAsLost(false);
    if (phase != Phase::Idle) {
        phaseUnknown = true;
        phase = Phase::Idle;
    }
    beginBarrier();
}
