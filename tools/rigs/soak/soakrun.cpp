#include "soakrun.h"

#include "soakclient.h"
#include "soaktraffic.h"
#include "watchedprocess.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTextStream>
#include <QTimer>

#include <algorithm>

using namespace Soak;
using namespace std::chrono_literals;
using Stage = SoakState::Stage;

namespace {

// How long a killed program stays down before it is started again.
constexpr std::chrono::milliseconds kDownTime = 1500ms;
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
constexpr qint64 kMaxGrowthKiB = 5 * 1024;
// At the end, the longest wait for the last answers and the ends of the last moves.
constexpr std::chrono::milliseconds kDrainLimit = 60s;
constexpr std::chrono::milliseconds kStartLimit = 30s;
// Seconds the program may wait for a controller answer, and for a lost Stars server.
constexpr int kAriesTimeout = 2;
constexpr int kStarsReconnect = 1;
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

QString megabytes(qint64 kib)
{
    return kib < 0 ? QStringLiteral("?") : QString::number(double(kib) / 1024.0, 'f', 1) + " MB";
}

QString minutes(std::chrono::milliseconds duration)
{
    if (duration < 1min)
        return QStringLiteral("%1 s").arg(duration.count() / 1000.0);
    return QStringLiteral("%1 min").arg(duration.count() / 60000.0);
}

quint16 portAfterColon(const QString &line)
{
    return quint16(line.section(u':', -1).trimmed().toUInt());
}

bool isStandInRefusal(const QString &text)
{
    return text.startsWith(QStringLiteral("Er: Node [%1]").arg(kNode));
}

} // namespace

SoakRun::SoakRun(const Settings &settings, QObject *parent)
    : QObject(parent)
    , settings(settings)
{
    state.clock.start();
}

SoakRun::~SoakRun() = default;

void SoakRun::start()
{
    if (!prepareFolder()) {
        fail(QStringLiteral("cannot write the run folder"));
        return;
    }
    const QString path = folder->path();
    simulator = new WatchedProcess(settings.ariesSim, path + QStringLiteral("/aries-sim.log"), this);
    standIn = new WatchedProcess(settings.starsServer, path + QStringLiteral("/stars-server.log"),
                               this);
    program = new WatchedProcess(settings.quorvant, path + QStringLiteral("/quorvant.log"), this);
    connect(simulator, &WatchedProcess::lineOut, this, &SoakRun::onSimulatorLine);
    connect(standIn, &WatchedProcess::lineOut, this, &SoakRun::onStandInLine);
    connect(program, &WatchedProcess::lineOut, this, &SoakRun::onProgramLine);
    restartWhenDied(simulator, QStringLiteral("aries-sim"), simulatorPort,
                    [this] { startSimulator(simulatorPort, simulatorLatencyMs); });
    restartWhenDied(standIn, QStringLiteral("stars-server"), standInPort,
                    [this] { startStandIn(standInPort); });
    // The program must not end but when the run ends it.
    connect(program, &WatchedProcess::died, this, [this](const QString &how) {
        programDeath = QStringLiteral("quorvant %1 at %2 s")
                           .arg(how)
                           .arg((state.clock.elapsed() - state.runStart) / 1000.0, 0, 'f', 1);
        finishRun();
    });

    for (const QString &node :
         {QStringLiteral("term1"), QStringLiteral("term2"), QStringLiteral("observer")}) {
        const bool watching = node == QLatin1String("observer");
        auto *client = new SoakClient(node, keys, state.tally, state.clock, watching, this);
        if (watching)
            state.observer = client;
        else
            state.clients << client;
        connect(client, &SoakClient::admitted, this, [this, client] { traffic->admitted(client); });
        connect(client, &SoakClient::refused, this, [this, client] { rejoin(client); });
        connect(client, &SoakClient::disconnected, this, [this, client] {
            if (state.stage == Stage::Done)
                return;
            if (!plannedStarsLoss)
                ++state.unplannedStarsLosses;
            starsLost(QStringLiteral("%1's connection to the stand-in closed").arg(client->node()),
                      plannedStarsLoss ? nullptr : client);
            rejoin(client);
        });
        connect(client, &SoakClient::answered, this,
                [this, client](const Request &request, const QString &text) {
                    onAnswered(client, request, text);
                });
        connect(client, &SoakClient::standInRefusal, this, [this](const QString &line) {
            ++state.unplannedStarsLosses;
            starsLost(QStringLiteral("the stand-in refused: %1").arg(line));
        });
        connect(client, &SoakClient::busyEvent, this, [this, client](int axis, bool busy) {
            onRestartBusyEvent(client, axis, busy);
        });
        if (watching)
            connect(client, &SoakClient::position, this,
                    [this](int axis, qint64 value) { traffic->setPosition(axis, value); });
    }
    traffic = new SoakTraffic(state, this);
    connect(traffic, &SoakTraffic::barrierDone, this, [this] {
        if (plannedStarsLoss) {
            plannedStarsLoss = false;
            ++standInSurvived;
        }
        if (state.stage == Stage::Starting)
            beginRunning();
    });

    QTimer::singleShot(kStartLimit, this, [this] {
        if (state.stage == Stage::Starting)
            fail(QStringLiteral("the three programs did not come up within %1")
                     .arg(minutes(kStartLimit)));
    });
    QTextStream(stdout) << "soak: " << minutes(settings.duration) << ", programs' output in "
                        << folder->path() << Qt::endl;
    if (!startSimulator(0, 0))
        fail(QStringLiteral("cannot start %1").arg(settings.ariesSim));
}

// A helper that ends by itself is started again on its port; one that cannot listen yet ends
// at once, and has no port to be started on.
void SoakRun::restartWhenDied(WatchedProcess *helper, const QString &name, const quint16 &port,
                              const std::function<void()> &restart)
{
    connect(helper, &WatchedProcess::died, this, [this, name, &port, restart](const QString &how) {
        if (port == 0) {
            fail(QStringLiteral("%1 %2").arg(name, how));
            return;
        }
        QTimer::singleShot(SoakState::kRetryPause, this, [this, restart] {
            if (state.stage != Stage::Done)
                restart();
        });
    });
}

bool SoakRun::startStandIn(quint16 port)
{
    return standIn->start({QStringLiteral("--port"), QString::number(port),
                           QStringLiteral("--keys"), keyPath});
}

bool SoakRun::startSimulator(quint16 port, int latencyMs)
{
    simulatorLatencyMs = latencyMs;
    lives.append(SimulatorLife{state.clock.elapsed(), latencyMs, state.tally.sent,
                               state.tally.movesStarted, state.unplannedControllerLosses});
    return simulator->start({QStringLiteral("--port"), QString::number(port),
                             QStringLiteral("--latency"), QString::number(latencyMs)});
}

// The traffic waits while the restart prepares.
void SoakRun::setRestartStage(Restart stage)
{
    restartStage = stage;
    traffic->setPaused(stage == Restart::Preparing);
}

bool SoakRun::prepareFolder()
{
    folder = std::make_unique<QTemporaryDir>(QDir::tempPath()
                                             + QStringLiteral("/quorvant-soak-XXXXXX"));
    if (!folder->isValid())
        return false;
    folder->setAutoRemove(false);
    // Keys made up for this run only; the stand-in and all four nodes share them.
    for (int i = 0; i < 4; ++i)
        keys << QString::number(QRandomGenerator::system()->generate64(), 36);
    keyPath = folder->filePath(QStringLiteral("Quorvant.key"));
    QFile key(keyPath);
    if (!key.open(QIODevice::WriteOnly))
        return false;
    key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    key.write(keys.join(u'\n').toUtf8() + '\n');
    return true;
}

void SoakRun::writeConfiguration()
{
    QFile file(folder->filePath(QStringLiteral("ARIES.cfg")));
    file.open(QIODevice::WriteOnly | QIODevice::Text);
    QTextStream cfg(&file);
    cfg << "TITLE_NAME      Soak\n"
        << "ARIES_IP        127.0.0.1\n"
        << "ARIES_PORT      " << simulatorPort << '\n'
        << "ARIES_TIMEOUT   " << kAriesTimeout << '\n'
        << "STARS_IP        127.0.0.1\n"
        << "STARS_PORT      " << standInPort << '\n'
        << "STARS_RECONNECT " << kStarsReconnect << '\n'
        << "NAME_ON_STARS   " << kNode << '\n'
        << "KEY_FILE_NAME   Quorvant\n";
    for (int axis = 0; axis < kAxisCount; ++axis)
        cfg << "AX_NAME_" << axis << "  " << channelOf(axis) << '\n';
}

// The simulator shows every answer it sends: after the program's restart, its answers to the
// new program's status reads tell which axes it found moving.
void SoakRun::onSimulatorLine(const QString &line)
{
    if (line.startsWith(QLatin1String("< C\tSTR"))) {
        const QStringList tokens = line.mid(2).split(u'\t');
        bool ok = false;
        const int axis = tokens.value(1).mid(3).toInt(&ok);
        if (tokens.size() != 3 || !ok || axis < 0 || axis >= kAxisCount)
            return;
        if (restart && restart->isStarted() && restartStage != Restart::Back)
            restart->statusRead(axis, tokens.at(2) != QLatin1String("0"));
        if (awaitingReads) {
            readAgain.insert(axis);
            // Every answer the program gets from here on comes after these in its link.
            if (readAgain.size() == kAxisCount) {
                awaitingReads = false;
                fencing = QSet<SoakClient *>(state.clients.cbegin(), state.clients.cend());
                for (SoakClient *client : std::as_const(state.clients))
                    sendFence(client);
            }
        }
        return;
    }
    if (!line.startsWith(QLatin1String("aries-sim listening on ")) || simulatorPort != 0)
        return;
    simulatorPort = portAfterColon(line);
    if (!startStandIn(0))
        fail(QStringLiteral("cannot start %1").arg(settings.starsServer));
}

void SoakRun::onStandInLine(const QString &line)
{
    if (!line.startsWith(QLatin1String("stars-server: listening on ")) || standInPort != 0)
        return;
    standInPort = portAfterColon(line);
    writeConfiguration();
    // Its state lines on standard error even though that is no terminal.
    program->setEnvironment({{"QT_QPA_PLATFORM", "offscreen"}, {"QT_FORCE_STDERR_LOGGING", "1"}});
    program->setWorkingDirectory(folder->path());
    if (!program->start({})) {
        fail(QStringLiteral("cannot start %1").arg(settings.quorvant));
        return;
    }
    state.programUp = true;
    for (SoakClient *client : state.nodes())
        client->join(standInPort);
    traffic->beginBarrier();
}

// The program's state lines tell when the controller is connected, when the program is
// admitted again after its restart, and show losses that this run did not cause.
void SoakRun::onProgramLine(const QString &line)
{
    if (state.stage == Stage::Done)
        return;
    if (line == QLatin1String("Controller connected")) {
        state.controllerUp = true;
        if (plannedControllerLoss) {
            plannedControllerLoss = false;
            ++simulatorSurvived;
        }
        return;
    }
    if (restartStage == Restart::Starting
        && line.startsWith(QLatin1String("Connected to Stars Server"))) {
        restart->admitted(state.clock.elapsed());
        state.programUp = true;
        return;
    }
    const bool controllerLost = line.startsWith(QLatin1String("Controller connection lost"))
        || line.startsWith(QLatin1String("Cannot connect to the controller"));
    if (controllerLost) {
        const bool wasUp = state.controllerUp;
        state.controllerUp = false;
        if (!plannedControllerLoss && wasUp && state.stage != Stage::Starting) {
            ++state.unplannedControllerLosses;
            state.tally.note(QStringLiteral("unplanned at %1 s: %2")
                           .arg((state.clock.elapsed() - state.runStart) / 1000.0, 0, 'f', 1)
                           .arg(line));
            // Axes the program gave up on may still move in the simulator: stop them all.
            traffic->beginBarrier();
        }
        return;
    }
    if (line.startsWith(QLatin1String("No connection to Stars Server")) && !plannedStarsLoss
        && state.stage != Stage::Starting) {
        ++state.unplannedStarsLosses;
        state.tally.note(QStringLiteral("unplanned at %1 s: %2")
                       .arg((state.clock.elapsed() - state.runStart) / 1000.0, 0, 'f', 1)
                       .arg(line));
        starsLost(QStringLiteral("the program: %1").arg(line));
    }
}

void SoakRun::rejoin(SoakClient *client)
{
    if (state.stage == Stage::Done || rejoining.contains(client))
        return;
    rejoining.insert(client);
    QTimer::singleShot(SoakState::kRetryPause, this, [this, client] {
        rejoining.remove(client);
        if (state.stage != Stage::Done && !client->isAdmitted())
            client->join(standInPort);
    });
}

void SoakRun::beginRunning()
{
    state.stage = Stage::Running;
    state.runStart = state.clock.elapsed();
    traffic->start();
    scheduleRestarts();
    QTimer::singleShot(baselineAt, this, &SoakRun::takeBaseline);

    auto *sampler = new QTimer(this);
    connect(sampler, &QTimer::timeout, this, [this] {
        residentPeak = std::max(residentPeak, program->residentKiB());
        mostMoving = std::max(mostMoving, state.clients.at(0)->openMoves()
                                              + state.clients.at(1)->openMoves());
    });
    sampler->start(250ms);
    if (settings.duration >= 2min) {
        auto *progress = new QTimer(this);
        connect(progress, &QTimer::timeout, this, [this] {
            if (state.stage != Stage::Running)
                return;
            QTextStream(stdout) << "soak: "
                                << qRound((state.clock.elapsed() - state.runStart) / 60000.0)
                                << " min, "
                                << state.tally.sent << " requests, " << state.tally.movesStarted
                                << " moves, resident " << megabytes(program->residentKiB())
                                << Qt::endl;
        });
        progress->start(1min);
    }
    QTimer::singleShot(settings.duration, this, &SoakRun::beginDraining);
}

// The simulator every couple of minutes and the stand-in once, in between, the program once
// early on; a short run still sees one of each.
void SoakRun::scheduleRestarts()
{
    const auto duration = settings.duration;
    QList<std::chrono::milliseconds> simulatorKills;
    std::chrono::milliseconds standInKill;
    std::chrono::milliseconds programRestart;
    if (duration >= 2 * kRestartInterval) {
        for (auto at = kRestartInterval; at <= duration - kQuietEnd; at += kRestartInterval)
            simulatorKills << at;
        standInKill = (duration / 2 / kRestartInterval) * kRestartInterval + kRestartInterval / 2;
        programRestart = kProgramRestartAt;
        baselineAt = programRestart + kBaselineAfterRestart;
    } else {
        programRestart = duration / 5;
        simulatorKills << duration / 2;
        standInKill = duration * 3 / 4;
        baselineAt = duration * 2 / 5;
    }
    for (const auto at : std::as_const(simulatorKills))
        QTimer::singleShot(at, this, &SoakRun::killSimulator);
    QTimer::singleShot(standInKill, this, &SoakRun::killStandIn);
    QTimer::singleShot(programRestart, this, &SoakRun::restartProgram);
}

// The size that the end is compared with, taken from the program that runs to the end.
void SoakRun::takeBaseline()
{
    if (state.stage != Stage::Running && state.stage != Stage::Draining)
        return;
    if (restartStage != Restart::Back || programRestarts == 0) {
        QTimer::singleShot(500ms, this, &SoakRun::takeBaseline);
        return;
    }
    residentAtBaseline = program->residentKiB();
    baselineTakenAt = state.clock.elapsed() - state.runStart;
}

void SoakRun::onAnswered(SoakClient *client, const Request &request, const QString &text)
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
                restart->served(state.clock.elapsed());
                ++programSurvived;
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
    traffic->answered(client, request, text);
}

void SoakRun::starsLost(const QString &why, SoakClient *only)
{
    // The moves given up with the loss cannot show whether they would have ended.
    if (awaitingReads || !fencing.isEmpty()) {
        lives.last().unchecked = QStringLiteral("a Stars connection was lost first");
        awaitingReads = false;
        fencing.clear();
    }
    traffic->starsLost(why, only);
}

// Once in a run the program is stopped as a service manager stops it, while axes move, and
// started again in the same folder; the simulator goes on, and so do its moves. Before that,
// each node sends two long moves, so that some axes certainly still move when the new program
// reads their status, and the traffic waits for the answers that the program owes.
void SoakRun::restartProgram()
{
    if (state.stage != Stage::Running || restartStage != Restart::None)
        return;
    if (traffic->isSettling() || state.simulatorDown || state.standInDown
        || traffic->isCollecting() || traffic->isCollectionUnknown() || !state.linksUp()
        || awaitingReads || !fencing.isEmpty()) {
        QTimer::singleShot(200ms, this, &SoakRun::restartProgram);
        return;
    }
    setRestartStage(Restart::Preparing);
    longMoveAxes.clear();
    for (SoakClient *client : std::as_const(state.clients))
        for (const QString &word : {QStringLiteral("SetValue"), QStringLiteral("SetValueREL")})
            sendLongMove(client, word);
    stopProgramWhenAnswered(state.clock.elapsed() + kAnswersBeforeStop.count());
}

void SoakRun::sendLongMove(SoakClient *client, const QString &word)
{
    if (client->isPending(word))
        return;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int axis = SoakTraffic::roll(kAxisCount);
        if (state.clients.at(0)->holdsAxis(axis) || state.clients.at(1)->holdsAxis(axis))
            continue;
        Request request = traffic->moveRequest(word, axis);
        const bool back = traffic->position(axis) > 0;
        request.value = word == QLatin1String("SetValue") ? (back ? -kLongTarget : kLongTarget)
                                                          : (back ? -kLongDistance : kLongDistance);
        request.args = QString::number(request.value);
        request.longMove = true;
        client->send(request);
        return;
    }
}

void SoakRun::stopProgramWhenAnswered(qint64 deadline)
{
    if (state.stage != Stage::Running) {
        setRestartStage(Restart::None);
        return;
    }
    const bool owed = std::any_of(state.clients.cbegin(), state.clients.cend(),
                                  [](const SoakClient *c) { return c->hasPending(); });
    if (owed && state.clock.elapsed() < deadline) {
        QTimer::singleShot(20ms, this, [this, deadline] { stopProgramWhenAnswered(deadline); });
        return;
    }
    stopProgram();
}

void SoakRun::stopProgram()
{
    const qint64 now = state.clock.elapsed();
    QSet<int> moving;
    int open = 0;
    for (SoakClient *client : std::as_const(state.clients)) {
        for (const int axis : client->movingAxes())
            moving.insert(axis);
        open += client->openMoves();
    }
    restart = std::make_unique<RestartCheck>(now, moving, longMoveAxes & moving,
                                             QStringList{state.clients.at(0)->node(),
                                                         state.clients.at(1)->node(),
                                                         state.observer->node()},
                                             open);
    traffic->leaveAlone(restart.get());
    ++programRestarts;
    // What the program that dies owes can never come; its moves cannot end as it saw them.
    for (SoakClient *c : state.nodes())
        c->rule().lossBegan(now, QStringLiteral("the program restarted by the run"));
    for (SoakClient *client : std::as_const(state.clients)) {
        client->giveUpAsLost(true);
        client->expectRefusals(true);
    }
    state.programUp = false;
    state.controllerUp = false;
    program->stop();
    restart->stopped(state.clock.elapsed());
    QTimer::singleShot(kQuietAfterStop, this, [this] {
        if (restartStage == Restart::Preparing)
            setRestartStage(Restart::Down);
    });
    QTimer::singleShot(kDownTime, this, &SoakRun::startProgramAgain);
}

void SoakRun::startProgramAgain()
{
    if (state.stage == Stage::Done)
        return;
    // Nothing of the old program is on its way any more.
    setRestartStage(Restart::Starting);
    restart->started(state.clock.elapsed());
    for (SoakClient *c : state.nodes())
        c->rule().lossEnded(state.clock.elapsed());
    for (SoakClient *client : std::as_const(state.clients))
        client->setSettled();
    if (!program->start({}))
        fail(QStringLiteral("cannot start %1 again").arg(settings.quorvant));
}

// Busy events of the axes that the restart follows: the announcement of an axis found moving,
// and its end.
void SoakRun::onRestartBusyEvent(SoakClient *client, int axis, bool busy)
{
    if (!restart || !restart->isStarted())
        return;
    restart->busyEvent(client->node(), axis, busy);
    if (busy && !client->isObserver())
        tryBusyCheck(client);
}

// A SetValue to an axis the node has seen announced moving, and not yet ended, must be
// refused with Er: Busy; one is enough, a few are tried when the axis ends meanwhile.
void SoakRun::tryBusyCheck(SoakClient *client)
{
    if (!restart || !restart->isStarted() || restart->busyCheckDone() || busyCheckInFlight
        || busyChecksSent >= kMostBusyChecks || client->isObserver()
        || state.stage != Stage::Running || client->isPending(QStringLiteral("SetValue")))
        return;
    const QList<int> announced = restart->announcedMoving(client->node());
    if (announced.isEmpty())
        return;
    Request request = traffic->moveRequest(QStringLiteral("SetValue"),
                                           announced.at(SoakTraffic::roll(int(announced.size()))));
    request.busyCheck = true;
    busyCheckInFlight = true;
    ++busyChecksSent;
    client->send(request);
}

void SoakRun::onBusyChecked(SoakClient *client, const Request &request, const QString &text)
{
    busyCheckInFlight = false;
    RestartCheck::Answer answer = RestartCheck::Answer::Moot;
    if (text == QStringLiteral("@SetValue %1 Er: Busy").arg(request.value))
        answer = RestartCheck::Answer::Refused;
    else if (!text.contains(QLatin1String("Er:")) && !request.endedMeanwhile)
        answer = RestartCheck::Answer::Accepted;
    restart->busyChecked(client->node(), request.axis, answer, text);
    if (!restart->busyCheckDone())
        for (SoakClient *c : std::as_const(state.clients))
            tryBusyCheck(c);
}

// The controller's restart cuts off the moves under way: each fails to its requester and
// stays busy until the program, connected again, finds its axis idle. Once the simulator has
// answered the status read of every axis, an IsBusy of each node is answered after all those
// ends, and no move from before should be open any more.
void SoakRun::sendFence(SoakClient *client)
{
    if (!fencing.contains(client) || state.stage == Stage::Done)
        return;
    if (client->isPending(QStringLiteral("IsBusy")) || !client->isAdmitted()) {
        QTimer::singleShot(50ms, this, [this, client] { sendFence(client); });
        return;
    }
    Request request;
    request.word = QStringLiteral("IsBusy");
    request.axis = SoakTraffic::roll(kAxisCount);
    request.linksUp = state.linksUp();
    request.fence = true;
    client->send(request);
}

void SoakRun::onFence(SoakClient *client, const QString &text)
{
    if (!fencing.remove(client))
        return;
    SimulatorLife &life = lives.last();
    // Only the controller's answer comes after what it answered before.
    if (!text.startsWith(QLatin1String("@IsBusy ")) || text.contains(QLatin1String("Er:"))) {
        life.unchecked = QStringLiteral("the IsBusy after the status reads was answered %1").arg(text);
        fencing.clear();
        return;
    }
    const QStringList owed = client->movesOwedAnEnd(life.killedAt);
    for (const QString &move : owed)
        state.tally.note(QStringLiteral("no busy 0 after the controller's restart: %1").arg(move));
    life.owedAnEnd = std::max(life.owedAnEnd, 0) + int(owed.size());
}

void SoakRun::killSimulator()
{
    if (state.stage != Stage::Running)
        return;
    if (traffic->isSettling() || state.simulatorDown || state.standInDown || restartUnderWay()
        || awaitingReads || !fencing.isEmpty()) {
        QTimer::singleShot(500ms, this, &SoakRun::killSimulator);
        return;
    }
    ++simulatorRestarts;
    plannedControllerLoss = true;
    state.controllerUp = false;
    state.simulatorDown = true;
    simulator->kill();
    killedAt = state.clock.elapsed();
    openAtKill = state.clients.at(0)->openMoves() + state.clients.at(1)->openMoves();
    QTimer::singleShot(kDownTime, this, [this] {
        state.simulatorDown = false;
        if (state.stage == Stage::Done)
            return;
        startSimulator(simulatorPort, simulatorLatencyMs == 0 ? kSlowLatencyMs : 0);
        lives.last().killedAt = killedAt;
        lives.last().openAtKill = openAtKill;
        awaitingReads = true;
        readAgain.clear();
    });
}

void SoakRun::killStandIn()
{
    if (state.stage != Stage::Running)
        return;
    // Not while a standby collects: its state would be left unknown.
    if (traffic->isSettling() || state.simulatorDown || state.standInDown
        || traffic->isCollecting() || restartUnderWay() || awaitingReads || !fencing.isEmpty()) {
        QTimer::singleShot(200ms, this, &SoakRun::killStandIn);
        return;
    }
    ++standInRestarts;
    plannedStarsLoss = true;
    state.standInDown = true;
    standIn->kill();
    starsLost(QStringLiteral("stand-in killed by the run"));
    QTimer::singleShot(kDownTime, this, [this] {
        state.standInDown = false;
        if (state.stage != Stage::Done)
            startStandIn(standInPort);
    });
}

void SoakRun::beginDraining()
{
    if (state.stage != Stage::Running)
        return;
    state.stage = Stage::Draining;
    QTimer::singleShot(kDrainLimit, this, &SoakRun::finishRun);
    checkDrained();
}

// The end waits for the last answers, for the ends of the nodes' own moves, and for the end of
// every move any node has seen announced, such as those found moving after the restart.
void SoakRun::checkDrained()
{
    if (state.stage != Stage::Draining)
        return;
    const QList<SoakClient *> all = state.nodes();
    const bool quiet = std::all_of(all.cbegin(), all.cend(), [](const SoakClient *c) {
        return c->isQuiet() && c->rule().movesUnderWay() == 0;
    });
    if (quiet && !traffic->isSettling() && !traffic->isCollecting() && !restartUnderWay()) {
        finishRun();
        return;
    }
    QTimer::singleShot(100ms, this, &SoakRun::checkDrained);
}

void SoakRun::fail(const QString &why)
{
    if (startFailure.isEmpty())
        startFailure = why;
    finishRun();
}

void SoakRun::finishRun()
{
    if (state.stage == Stage::Done)
        return;
    const bool ran = state.stage != Stage::Starting;
    state.stage = Stage::Done;
    if (traffic)
        traffic->stop();
    if (program)
        residentAtEnd = program->residentKiB();
    for (SoakClient *client : state.nodes()) {
        client->finish();
        client->rule().finish(state.clock.elapsed());
    }
    for (WatchedProcess *process : {program, standIn, simulator})
        if (process)
            process->stop();

    int status = 2;
    if (ran && startFailure.isEmpty())
        status = report();
    else
        QTextStream(stderr) << "soak: " << (startFailure.isEmpty() ? programDeath : startFailure)
                            << Qt::endl;
    if (folder) {
        if (status == 0 && !settings.keepFolder)
            folder->remove();
        else
            QTextStream(stdout) << "soak: logs and configuration kept in " << folder->path()
                                << Qt::endl;
    }
    emit finished(status);
}

int SoakRun::report()
{
    QTextStream out(stdout);
    struct Row
    {
        const char *label;
        qint64 value;
        QString note;
    };
    const auto section = [&out](const char *title, std::initializer_list<Row> rows) {
        out << title << '\n';
        for (const Row &row : rows)
            out << "  " << QString::fromUtf8(row.label).leftJustified(44, u' ')
                << QString::number(row.value).rightJustified(8)
                << (row.note.isEmpty() ? QString() : "  " + row.note) << '\n';
    };
    const qint64 growth = residentAtBaseline < 0 || residentAtEnd < 0
        ? 0
        : residentAtEnd - residentAtBaseline;

    out << "\nsoak: " << minutes(settings.duration) << ", " << kAxisCount << " axes, "
        << state.clients.size() << " client nodes and an observer\n";
    section("requests", {
        {"sent", state.tally.sent,
         QStringLiteral("(%1 while a link was down)").arg(state.tally.sentWhileDown)},
        {"answered", state.tally.answered},
        {"answered with an error", state.tally.answeredWithError,
         QStringLiteral("(%1 by the stand-in while the program was away)")
             .arg(state.tally.refusedByStandIn)},
        {"lost with a Stars connection or the restart", state.tally.lost},
        {"never answered, sent with all links up", state.tally.neverAnsweredUp},
        {"never answered, sent with a link down", state.tally.neverAnsweredDown},
    });
    section("the nodes' own moves (_ChangedIsBusy 1)", {
        {"started", state.tally.movesStarted},
        {"ended by _ChangedIsBusy 0", state.tally.movesEnded},
        {"open when a Stars connection was lost", state.tally.movesLost},
        {"open when the program was restarted", state.tally.movesCut},
        {"never ended", state.tally.movesNeverEnded},
        {"failed (an error answer), counted apart", state.tally.movesFailed},
        {"answered without _ChangedIsBusy 1 before", state.tally.movesWithoutBusyEvent},
    });
    section("other", {
        {"standby runs started", state.tally.standbyRuns},
        {"Standby refused with no run under way", state.tally.standbyRefused},
        {"most axes moving at once", mostMoving},
        {"position events (seen by the observer)", state.tally.positions},
        {"answers to requests given up as lost", state.tally.lateLines},
        {"lines that fit no request or move", state.tally.unplaced},
        {"controller losses not caused by the run", state.unplannedControllerLosses},
        {"Stars losses not caused by the run", state.unplannedStarsLosses},
    });
    out << "simulator lives (seconds since the soak started; traffic from "
        << QString::number(state.runStart / 1000.0, 'f', 1) << " s)\n";
    for (const QString &line : lifeLines())
        out << "  " << line << '\n';
    out << "restarts survived: simulator " << simulatorSurvived << " of " << simulatorRestarts
        << ", stand-in " << standInSurvived << " of " << standInRestarts << ", program "
        << programSurvived << " of " << programRestarts << '\n';
    out << "resident size of quorvant: " << megabytes(residentAtBaseline) << " at "
        << (baselineTakenAt < 0 ? QStringLiteral("?")
                                : QString::number(baselineTakenAt / 1000.0, 'f', 1) + " s")
        << ", " << megabytes(residentAtEnd) << " at the end (peak " << megabytes(residentPeak)
        << ")\n";
    if (!state.tally.samples.isEmpty()) {
        out << "details:\n";
        for (const QString &sample : std::as_const(state.tally.samples))
            out << "  " << sample << '\n';
    }
    reportRestart(out);
    reportBusyRule(out);

    QStringList faults;
    if (!programDeath.isEmpty())
        faults << programDeath;
    if (state.tally.neverAnsweredUp > 0)
        faults << QStringLiteral("%1 requests never answered").arg(state.tally.neverAnsweredUp);
    if (state.tally.movesNeverEnded > 0)
        faults << QStringLiteral("%1 moves never ended").arg(state.tally.movesNeverEnded);
    for (const SoakClient *c : state.nodes()) {
        const BusyRule &rule = c->rule();
        if (rule.breachCount() > 0)
            faults << QStringLiteral("%1 breaches of the busy-event rule on %2")
                          .arg(rule.breachCount())
                          .arg(c->node());
        if (rule.movesNeverEnded() > 0)
            faults << QStringLiteral("%1 moves without _ChangedIsBusy 0 on %2")
                          .arg(rule.movesNeverEnded())
                          .arg(c->node());
    }
    for (const SimulatorLife &life : std::as_const(lives)) {
        if (life.owedAnEnd > 0)
            faults << QStringLiteral("%1 moves without _ChangedIsBusy 0 after the controller's "
                                     "restart at %2 s")
                          .arg(life.owedAnEnd)
                          .arg(life.killedAt / 1000.0, 0, 'f', 1);
        else if (life.killedAt >= 0 && life.owedAnEnd < 0 && life.unchecked.isEmpty())
            faults << QStringLiteral("the program did not read every axis again after the "
                                     "controller's restart at %1 s")
                          .arg(life.killedAt / 1000.0, 0, 'f', 1);
    }
    if (programRestarts == 0)
        faults << QStringLiteral("the program was never restarted");
    else if (programDeath.isEmpty())
        faults << restart->faults();
    if (growth > kMaxGrowthKiB)
        faults << QStringLiteral("resident size grew by %1").arg(megabytes(growth));
    // A dead program has no size and comes back from nothing; its death says it all.
    if (programDeath.isEmpty() && (residentAtBaseline < 0 || residentAtEnd < 0))
        faults << QStringLiteral("resident size unknown");
    if (programDeath.isEmpty()
        && (simulatorSurvived < simulatorRestarts || standInSurvived < standInRestarts
            || programSurvived < programRestarts))
        faults << QStringLiteral("the program did not come back after every restart");
    out << (faults.isEmpty() ? QStringLiteral("soak: passed")
                             : QStringLiteral("soak: FAILED: ") + faults.join(QStringLiteral("; ")))
        << Qt::endl;
    return faults.isEmpty() ? 0 : 1;
}

QStringList SoakRun::lifeLines() const
{
    QStringList lines;
    const qint64 end = state.clock.elapsed();
    QList<qint64> breaches;
    for (const SoakClient *c : state.nodes())
        breaches += c->rule().breachTimes();
    for (qsizetype i = 0; i < lives.size(); ++i) {
        const SimulatorLife &life = lives.at(i);
        const bool last = i + 1 == lives.size();
        const qint64 to = last ? end : lives.at(i + 1).from;
        const int sent = (last ? state.tally.sent : lives.at(i + 1).sentBefore) - life.sentBefore;
        const int moves =
            (last ? state.tally.movesStarted : lives.at(i + 1).movesBefore) - life.movesBefore;
        const int losses = (last ? state.unplannedControllerLosses
                                 : lives.at(i + 1).controllerLossesBefore)
            - life.controllerLossesBefore;
        const auto inLife = [&](qint64 at) { return at >= life.from && (last || at < to); };
        const int breachCount = int(std::count_if(breaches.cbegin(), breaches.cend(), inLife));
        lines << QStringLiteral("%1. --latency %2 from %3 s to %4 s: %5 requests, %6 moves, "
                                "%7 busy-event breaches, %8 controller losses not caused by the run")
                     .arg(i + 1)
                     .arg(life.latencyMs)
                     .arg(life.from / 1000.0, 0, 'f', 1)
                     .arg(to / 1000.0, 0, 'f', 1)
                     .arg(sent)
                     .arg(moves)
                     .arg(breachCount)
                     .arg(losses);
        if (life.killedAt < 0)
            continue;
        if (life.owedAnEnd >= 0)
            lines << QStringLiteral("   after the kill, with %1 of the nodes' moves open: %2 moves "
                                    "still without _ChangedIsBusy 0 once every axis had been read "
                                    "again")
                         .arg(life.openAtKill)
                         .arg(life.owedAnEnd);
        else
            lines << QStringLiteral("   the ends of the moves cut off were not checked: %1")
                         .arg(life.unchecked.isEmpty()
                                  ? QStringLiteral("the program did not read every axis again")
                                  : life.unchecked);
    }
    return lines;
}

void SoakRun::reportRestart(QTextStream &out) const
{
    out << "program restart (SIGTERM, started again in the same folder "
        << minutes(kDownTime) << " later; the simulator and its moves went on)\n";
    if (!restart) {
        out << "  none: the run never had the links up and nothing collecting to restart it\n";
        return;
    }
    for (const QString &line : restart->report())
        out << "  " << line << '\n';
}

void SoakRun::reportBusyRule(QTextStream &out) const
{
    const QList<SoakClient *> all = state.nodes();
    int total = 0;
    for (const SoakClient *c : all)
        total += c->rule().breachCount();
    out << "busy-event rule, on each node's own lines (events in the order it received them, its "
           "own error\n  answers among them)\n";
    out << "  busy-event rule: " << total << " breaches\n";
    out << "    " << QString().leftJustified(52, u' ');
    for (const SoakClient *c : all)
        out << c->node().rightJustified(9);
    out << '\n';
    const auto row = [&](const QString &label, const std::function<int(const BusyRule &)> &value) {
        out << "    " << label.leftJustified(52, u' ');
        for (const SoakClient *c : all)
            out << QString::number(value(c->rule())).rightJustified(9);
        out << '\n';
    };
    for (const auto kind : {BusyRule::Kind::BusyAgain, BusyRule::Kind::EndWithoutMove,
                            BusyRule::Kind::PositionAfterEnd, BusyRule::Kind::ErrorAfterEnd})
        row(BusyRule::describe(kind), [kind](const BusyRule &r) { return r.breachCount(kind); });
    row(QStringLiteral("moves judged"), [](const BusyRule &r) { return r.movesJudged(); });
    row(QStringLiteral("moves not judged, around a loss"),
        [](const BusyRule &r) { return r.movesNotJudged(); });
    row(QStringLiteral("moves without busy 0 by the end"),
        [](const BusyRule &r) { return r.movesNeverEnded(); });
    // What was lost with a connection, or with the program, cannot be told from a breach.
    for (const SoakClient *c : all) {
        const QStringList &losses = c->rule().losses();
        if (losses.isEmpty())
            continue;
        out << "  not judged on " << c->node()
            << ": moves under way from each loss to the Stop that settled everything (or to the\n"
               "  new program's start):\n";
        for (const QString &loss : losses)
            out << "    " << loss << '\n';
    }
    // The first breaches of each node, the same fault seen by several nodes included.
    const int shown = std::max(3, BusyRule::kKeptBreaches / int(all.size()));
    for (const SoakClient *c : all) {
        const BusyRule &rule = c->rule();
        const QList<BusyRule::Breach> breaches = rule.breaches(shown);
        if (breaches.isEmpty())
            continue;
        out << "  the first breaches on " << c->node() << ", " << breaches.size() << " of "
            << rule.breachCount() << ", in the order they happened:\n";
        for (const BusyRule::Breach &breach : breaches) {
            out << "  " << breach.node << ": " << breach.channel << ": " << breach.what << '\n';
            for (const QString &line : breach.context)
                out << "      " << line << '\n';
        }
    }
}
