#include "soakschedule.h"

#include "soakclient.h"
#include "soakstate.h"
#include "soaktraffic.h"
#include "watchedprocess.h"

#include <QTimer>

#include <algorithm>

using namespace Soak;
using namespace std::chrono_literals;
using Stage = SoakState::Stage;

namespace {

// The simulator is restarted this often, the stand-in once, half-way between two of them.
constexpr std::chrono::milliseconds kRestartInterval = 2min;
// The program is restarted once, early, on the first life of the simulator, so that its
// resident size can be followed for most of the run after it.
constexpr std::chrono::milliseconds kProgramRestartAt = kRestartInterval / 4;
// Every other life of the simulator takes this long over each command, one at a time, as a
// real controller does; the others answer at once.
constexpr int kSlowLatencyMs = 3;
// No planned restart this close to the end, so that the end is seen with every link back.
constexpr std::chrono::milliseconds kQuietEnd = 30s;
// The resident size is compared with the one a minute after the program's restart; shorter
// runs take it earlier.
constexpr std::chrono::milliseconds kBaselineAfterRestart = 1min;
// Before the program is stopped, the longest wait for the answers it owes; after it has gone,
// the pause before requests go out again, so that the stand-in has dropped it by then.
constexpr std::chrono::milliseconds kAnswersBeforeStop = 5s;
constexpr std::chrono::milliseconds kQuietAfterStop = 300ms;
// The restart is over this long after the new program first answered: its start-up reads
// are done by then, and the other restarts may go on.
constexpr std::chrono::milliseconds kRestartSettle = 2s;
// Distances of the long moves sent before the program's restart: at the fastest speed of the
// simulator's slots (8000 steps a second) they last 4 s and more, so that they still move when
// the new program reads their status.
constexpr int kLongTarget = 32000;
constexpr int kLongDistance = 40000;
// SetValue requests sent to an axis announced moving, at most, before one is answered Er: Busy.
constexpr int kMostBusyChecks = 8;

bool isStandInRefusal(const QString &text)
{
    return text.startsWith(QStringLiteral("Er: Node [%1]").arg(kNode));
}

} // namespace

SoakSchedule::SoakSchedule(SoakState &run, SoakTraffic &traffic, WatchedProcess *simulator,
                           WatchedProcess *standIn, WatchedProcess *program, QObject *parent)
    : QObject(parent)
    , run(run)
    , traffic(traffic)
    , simulator(simulator)
    , standIn(standIn)
    , program(program)
{
}

// The simulator every couple of minutes and the stand-in once, in between, the program once
// early on; a short run still sees one of each.
void SoakSchedule::start(std::chrono::milliseconds duration)
{
    QList<std::chrono::milliseconds> simulatorKills;
    std::chrono::milliseconds standInKill;
    std::chrono::milliseconds programRestart;
    if (duration >= 2 * kRestartInterval) {
        for (auto at = kRestartInterval; at <= duration - kQuietEnd; at += kRestartInterval)
            simulatorKills << at;
        standInKill = (duration / 2 / kRestartInterval) * kRestartInterval + kRestartInterval / 2;
        programRestart = kProgramRestartAt;
        baseline = programRestart + kBaselineAfterRestart;
    } else {
        programRestart = duration / 5;
        simulatorKills << duration / 2;
        standInKill = duration * 3 / 4;
        baseline = duration * 2 / 5;
    }
    for (const auto at : std::as_const(simulatorKills))
        QTimer::singleShot(at, this, &SoakSchedule::killSimulator);
    QTimer::singleShot(standInKill, this, &SoakSchedule::killStandIn);
    QTimer::singleShot(programRestart, this, &SoakSchedule::restartProgram);
}

void SoakSchedule::simulatorStarting(int latencyMs)
{
    this->latencyMs = latencyMs;
    simulatorLives.append(SimulatorLife{run.clock.elapsed(), latencyMs, run.tally.sent,
                                        run.tally.movesStarted, run.unplannedControllerLosses});
}

// The simulator shows every answer it sends: after the program's restart, its answers to the
// new program's status reads tell which axes it found moving.
void SoakSchedule::statusAnswered(int axis, bool moving)
{
    if (restart && restart->isStarted() && restartStage != Restart::Back)
        restart->statusRead(axis, moving);
    if (awaitingReads) {
        readAgain.insert(axis);
        // Every answer the program gets from here on comes after these in its link.
        if (readAgain.size() == kAxisCount) {
            awaitingReads = false;
            fencing = QSet<SoakClient *>(run.clients.cbegin(), run.clients.cend());
            for (SoakClient *client : std::as_const(run.clients))
                sendFence(client);
        }
    }
}

void SoakSchedule::controllerBack()
{
    if (plannedControllerLoss) {
        plannedControllerLoss = false;
        ++ofSimulator.survived;
    }
}

void SoakSchedule::starsBack()
{
    if (plannedStarsLoss) {
        plannedStarsLoss = false;
        ++ofStandIn.survived;
    }
}

void SoakSchedule::onStarsLost()
{
    // The moves given up with the loss cannot show whether they would have ended.
    if (awaitingReads || !fencing.isEmpty()) {
        simulatorLives.last().unchecked = QStringLiteral("a Stars connection was lost first");
        awaitingReads = false;
        fencing.clear();
    }
}

void SoakSchedule::programAdmitted()
{
    restart->admitted(run.clock.elapsed());
    run.programUp = true;
}

void SoakSchedule::answered(SoakClient *client, const Request &request, const QString &text)
{
    if (restart && restartStage != Restart::None) {
        if (isStandInRefusal(text)) {
            if (restartStage == Restart::Down || restartStage == Restart::Starting)
                restart->refusedWhileDown();
        } else if (restart->isStarted()) {
            // The stand-in refuses a node's requests in order: after the program's first
            // answer to it, it refuses none of the node's earlier ones.
            client->expectRefusals(false);
            if (!restart->isServed()) {
                restart->served(run.clock.elapsed());
                ++ofProgram.survived;
                QTimer::singleShot(kRestartSettle, this, [this] {
                    if (restartStage == Restart::Starting)
                        setRestartStage(Restart::Back);
                });
            }
        }
    }
    if (request.longMove && restartStage == Restart::Preparing
        && text == QStringLiteral("@%1 %2 Ok:").arg(request.word).arg(request.value))
        longMoveAxes.insert(request.axis);
    if (request.fence)
        onFence(client, text);
    if (request.busyCheck)
        onBusyChecked(client, request, text);
    else if (restart && !restart->busyCheckDone())
        tryBusyCheck(client);
}

// The traffic waits while the restart prepares.
void SoakSchedule::setRestartStage(Restart stage)
{
    restartStage = stage;
    traffic.setPaused(stage == Restart::Preparing);
}

bool SoakSchedule::isRecovering() const
{
    return traffic.isSettling() || run.simulatorDown || run.standInDown || awaitingReads
        || !fencing.isEmpty();
}

void SoakSchedule::killSimulator()
{
    if (run.stage != Stage::Running)
        return;
    if (isRecovering() || isUnderWay()) {
        QTimer::singleShot(500ms, this, &SoakSchedule::killSimulator);
        return;
    }
    ++ofSimulator.made;
    plannedControllerLoss = true;
    run.controllerUp = false;
    run.simulatorDown = true;
    simulator->kill();
    killedAt = run.clock.elapsed();
    openAtKill = run.clients.at(0)->openMoves() + run.clients.at(1)->openMoves();
    QTimer::singleShot(kDownTime, this, [this] {
        run.simulatorDown = false;
        if (run.stage == Stage::Done)
            return;
        emit simulatorDue(latencyMs == 0 ? kSlowLatencyMs : 0);
        simulatorLives.last().killedAt = killedAt;
        simulatorLives.last().openAtKill = openAtKill;
        awaitingReads = true;
        readAgain.clear();
    });
}

void SoakSchedule::killStandIn()
{
    if (run.stage != Stage::Running)
        return;
    // Not while a standby collects: its state would be left unknown.
    if (isRecovering() || traffic.isCollecting() || isUnderWay()) {
        QTimer::singleShot(200ms, this, &SoakSchedule::killStandIn);
        return;
    }
    ++ofStandIn.made;
    plannedStarsLoss = true;
    run.standInDown = true;
    standIn->kill();
    emit starsLost(QStringLiteral("stand-in killed by the run"));
    QTimer::singleShot(kDownTime, this, [this] {
        run.standInDown = false;
        if (run.stage != Stage::Done)
            emit standInDue();
    });
}

// Once in a run the program is stopped as a service manager stops it, while axes move, and
// started again in the same folder; the simulator goes on, and so do its moves. Before that,
// each node sends two long moves, so that some axes certainly still move when the new program
// reads their status, and the traffic waits for the answers that the program owes.
void SoakSchedule::restartProgram()
{
    if (run.stage != Stage::Running || restartStage != Restart::None)
        return;
    if (isRecovering() || traffic.isCollecting() || traffic.isCollectionUnknown()
        || !run.linksUp()) {
        QTimer::singleShot(200ms, this, &SoakSchedule::restartProgram);
        return;
    }
    setRestartStage(Restart::Preparing);
    longMoveAxes.clear();
    for (SoakClient *client : std::as_const(run.clients))
        for (const QString &word : {QStringLiteral("SetValue"), QStringLiteral("SetValueREL")})
            sendLongMove(client, word);
    stopProgramWhenAnswered(run.clock.elapsed() + kAnswersBeforeStop.count());
}

void SoakSchedule::sendLongMove(SoakClient *client, const QString &word)
{
    if (client->isPending(word))
        return;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int axis = SoakTraffic::roll(kAxisCount);
        if (run.clients.at(0)->holdsAxis(axis) || run.clients.at(1)->holdsAxis(axis))
            continue;
        Request request = traffic.moveRequest(word, axis);
        const bool back = traffic.position(axis) > 0;
        request.value = word == QLatin1String("SetValue") ? (back ? -kLongTarget : kLongTarget)
                                                          : (back ? -kLongDistance : kLongDistance);
        request.args = QString::number(request.value);
        request.longMove = true;
        client->send(request);
        return;
    }
}

void SoakSchedule::stopProgramWhenAnswered(qint64 deadline)
{
    if (run.stage != Stage::Running) {
        setRestartStage(Restart::None);
        return;
    }
    const bool owed = std::any_of(run.clients.cbegin(), run.clients.cend(),
                                  [](const SoakClient *c) { return c->hasPending(); });
    if (owed && run.clock.elapsed() < deadline) {
        QTimer::singleShot(20ms, this, [this, deadline] { stopProgramWhenAnswered(deadline); });
        return;
    }
    stopProgram();
}

void SoakSchedule::stopProgram()
{
    const qint64 now = run.clock.elapsed();
    QSet<int> moving;
    int open = 0;
    for (SoakClient *client : std::as_const(run.clients)) {
        for (const int axis : client->movingAxes())
            moving.insert(axis);
        open += client->openMoves();
    }
    restart = std::make_unique<RestartCheck>(now, moving, longMoveAxes & moving,
                                             QStringList{run.clients.at(0)->node(),
                                                         run.clients.at(1)->node(),
                                                         run.observer->node()},
                                             open);
    traffic.leaveAlone(restart.get());
    ++ofProgram.made;
    // What the program that dies owes can never come; its moves cannot end as it saw them.
    for (SoakClient *c : run.nodes())
        c->rule().lossBegan(now, QStringLiteral("the program restarted by the run"));
    for (SoakClient *client : std::as_const(run.clients)) {
        client->giveUpAsLost(true);
        client->expectRefusals(true);
    }
    run.programUp = false;
    run.controllerUp = false;
    program->stop();
    restart->stopped(run.clock.elapsed());
    QTimer::singleShot(kQuietAfterStop, this, [this] {
        if (restartStage == Restart::Preparing)
            setRestartStage(Restart::Down);
    });
    QTimer::singleShot(kDownTime, this, &SoakSchedule::startProgramAgain);
}

void SoakSchedule::startProgramAgain()
{
    if (run.stage == Stage::Done)
        return;
    // Nothing of the old program is on its way any more.
    setRestartStage(Restart::Starting);
    restart->started(run.clock.elapsed());
    for (SoakClient *c : run.nodes())
        c->rule().lossEnded(run.clock.elapsed());
    for (SoakClient *client : std::as_const(run.clients))
        client->setSettled();
    if (!program->start({}))
        emit programNotStarted();
}

// Busy events of the axes that the restart follows: the announcement of an axis found moving,
// and its end.
void SoakSchedule::busyEvent(SoakClient *client, int axis, bool busy)
{
    if (!restart || !restart->isStarted())
        return;
    restart->busyEvent(client->node(), axis, busy);
    if (busy && !client->isObserver())
        tryBusyCheck(client);
}

// A SetValue to an axis the node has seen announced moving, and not yet ended, must be
// refused with Er: Busy; one is enough, a few are tried when the axis ends meanwhile.
void SoakSchedule::tryBusyCheck(SoakClient *client)
{
    if (!restart || !restart->isStarted() || restart->busyCheckDone() || busyCheckInFlight
        || busyChecksSent >= kMostBusyChecks || client->isObserver()
        || run.stage != Stage::Running || client->isPending(QStringLiteral("SetValue")))
        return;
    const QList<int> announced = restart->announcedMoving(client->node());
    if (announced.isEmpty())
        return;
    Request request = traffic.moveRequest(QStringLiteral("SetValue"),
                                           announced.at(SoakTraffic::roll(int(announced.size()))));
    request.busyCheck = true;
    busyCheckInFlight = true;
    ++busyChecksSent;
    client->send(request);
}

void SoakSchedule::onBusyChecked(SoakClient *client, const Request &request, const QString &text)
{
    busyCheckInFlight = false;
    RestartCheck::Answer answer = RestartCheck::Answer::Moot;
    if (text == QStringLiteral("@SetValue %1 Er: Busy").arg(request.value))
        answer = RestartCheck::Answer::Refused;
    else if (!text.contains(QLatin1String("Er:")) && !request.endedMeanwhile)
        answer = RestartCheck::Answer::Accepted;
    restart->busyChecked(client->node(), request.axis, answer, text);
    if (!restart->busyCheckDone())
        for (SoakClient *c : std::as_const(run.clients))
            tryBusyCheck(c);
}

// The controller's restart cuts off the moves under way: each fails to its requester and
// stays busy until the program, connected again, finds its axis idle. Once the simulator has
// answered the status read of every axis, an IsBusy of each node is answered after all those
// ends, and no move from before should be open any more.
void SoakSchedule::sendFence(SoakClient *client)
{
    if (!fencing.contains(client) || run.stage == Stage::Done)
        return;
    if (client->isPending(QStringLiteral("IsBusy")) || !client->isAdmitted()) {
        QTimer::singleShot(50ms, this, [this, client] { sendFence(client); });
        return;
    }
    Request request;
    request.word = QStringLiteral("IsBusy");
    request.axis = SoakTraffic::roll(kAxisCount);
    request.linksUp = run.linksUp();
    request.fence = true;
    client->send(request);
}

void SoakSchedule::onFence(SoakClient *client, const QString &text)
{
    if (!fencing.remove(client))
        return;
    SimulatorLife &life = simulatorLives.last();
    // Only the controller's answer comes after what it answered before.
    if (!text.startsWith(QLatin1String("@IsBusy ")) || text.contains(QLatin1String("Er:"))) {
        life.unchecked =
            QStringLiteral("the IsBusy after the status reads was answered %1").arg(text);
        fencing.clear();
        return;
    }
    const QStringList owed = client->movesOwedAnEnd(life.killedAt);
    for (const QString &move : owed)
        run.tally.note(QStringLiteral("no busy 0 after the controller's restart: %1").arg(move));
    life.owedAnEnd = std::max(life.owedAnEnd, 0) + int(owed.size());
}
