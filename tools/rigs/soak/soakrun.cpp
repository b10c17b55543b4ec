#include "soakrun.h"

#include "soakclient.h"
#include "soakreport.h"
#include "soakschedule.h"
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

// At the end, the longest wait for the last answers and the ends of the last moves.
constexpr std::chrono::milliseconds kDrainLimit = 60s;
// Covers the whole way from start() to the end of the first barrier, not each program by itself.
constexpr std::chrono::milliseconds kStartLimit = 30s;
// Seconds the program may wait for a controller answer, and for a lost Stars server.
constexpr int kAriesTimeout = 2;
constexpr int kStarsReconnect = 1;

// Takes what follows the last colon, so a line ending in ":40123" gives 40123. Text that is no
// number gives 0, which the callers' port fields hold as "not known yet".
quint16 portAfterColon(const QString &line)
{
    return quint16(line.section(u':', -1).trimmed().toUInt());
}

} // namespace

SoakRun::SoakRun(const Settings &settings, QObject *parent)
    : QObject(parent)
    , settings(settings)
    , report(state, settings.duration)
{
    // The clock runs from construction, so times shown to the user have state.runStart taken off.
    // The report keeps a reference to state, which the class declares before it.
    state.clock.start();
}

SoakRun::~SoakRun() = default;

// The order matters: the folder gives the log paths and the keys, the nodes take the keys, and the
// schedule takes the traffic and the three processes. Only then can signals be connected and the
// first process started.
void SoakRun::start()
{
    if (!prepareFolder()) {
        fail(QStringLiteral("cannot write the run folder"));
        return;
    }
    addPrograms();
    addNodes();
    traffic = new SoakTraffic(state, this);
    schedule = new SoakSchedule(state, *traffic, simulator, standIn, program, this);
    connectNodes();
    connectParts();

    QTimer::singleShot(kStartLimit, this, [this] {
        if (state.stage == Stage::Starting)
            fail(QStringLiteral("the three programs did not come up within %1")
                     .arg(SoakReport::minutes(kStartLimit)));
    });
    QTextStream(stdout) << "soak: " << SoakReport::minutes(settings.duration)
                        << ", programs' output in " << folder->path() << Qt::endl;
    // Port 0 leaves the choice of port to the system; onSimulatorLine() reads the chosen one. Only
    // the simulator is started here, the rest follow from its output.
    if (!startSimulator(0, 0))
        fail(QStringLiteral("cannot start %1").arg(settings.ariesSim));
}

void SoakRun::addPrograms()
{
    const QString path = folder->path();
    simulator = new WatchedProcess(settings.ariesSim, path + QStringLiteral("/aries-sim.log"), this);
    standIn = new WatchedProcess(settings.starsServer, path + QStringLiteral("/stars-server.log"),
                               this);
    program = new WatchedProcess(settings.quorvant, path + QStringLiteral("/quorvant.log"), this);
    connect(simulator, &WatchedProcess::lineOut, this, &SoakRun::onSimulatorLine);
    connect(standIn, &WatchedProcess::lineOut, this, &SoakRun::onStandInLine);
    connect(program, &WatchedProcess::lineOut, this, &SoakRun::onProgramLine);
    // The schedule is still null and both ports are 0 at this point. The lambdas capture this and
    // so read the values that hold when a helper is restarted.
    restartWhenDied(simulator, QStringLiteral("aries-sim"), simulatorPort,
                    [this] { startSimulator(simulatorPort, schedule->simulatorLatency()); });
    restartWhenDied(standIn, QStringLiteral("stars-server"), standInPort,
                    [this] { startStandIn(standInPort); });
    // The program must not end but when the run ends it.
    connect(program, &WatchedProcess::died, this, [this](const QString &how) {
        // Kept apart from startFailure: a death after the run began still gets the full report,
        // while one during start-up ends with status 2. With runStart at 4000 ms and the clock at
        // 65500 ms, it reads "at 61.5 s".
        programDeath = QStringLiteral("quorvant %1 at %2 s")
                           .arg(how)
                           .arg((state.clock.elapsed() - state.runStart) / 1000.0, 0, 'f', 1);
        finishRun();
    });
}

void SoakRun::addNodes()
{
    // The two terms send requests, and beginRunning() reads clients 0 and 1 by index, so both must
    // be there. The observer is kept out of state.clients.
    for (const QString &node :
         {QStringLiteral("term1"), QStringLiteral("term2"), QStringLiteral("observer")}) {
        const bool watching = node == QLatin1String("observer");
        auto *client = new SoakClient(node, keys, state.tally, state.clock, watching, this);
        if (watching)
            state.observer = client;
        else
            state.clients << client;
    }
}

void SoakRun::connectNodes()
{
    for (SoakClient *client : state.nodes()) {
        connect(client, &SoakClient::admitted, this, [this, client] { traffic->admitted(client); });
        connect(client, &SoakClient::refused, this, [this, client] { rejoin(client); });
        connect(client, &SoakClient::disconnected, this, [this, client] {
            // finishRun() sets Done before it finishes the nodes, so connections closed by the
            // shutdown are not counted as losses.
            if (state.stage == Stage::Done)
                return;
            const bool planned = schedule->starsLossPlanned();
            if (!planned)
                ++state.unplannedStarsLosses;
            // A planned loss is reported for every node, an unplanned one for this node alone.
            starsLost(QStringLiteral("%1's connection to the stand-in closed").arg(client->node()),
                      planned ? nullptr : client);
            rejoin(client);
        });
        // One slot for both fixes the order: the schedule sees each answer before the traffic
        // does.
        connect(client, &SoakClient::answered, this,
                [this, client](const Request &request, const QString &text) {
                    schedule->answered(client, request, text);
                    traffic->answered(client, request, text);
                });
        connect(client, &SoakClient::standInRefusal, this, [this](const QString &line) {
            ++state.unplannedStarsLosses;
            starsLost(QStringLiteral("the stand-in refused: %1").arg(line));
        });
        connect(client, &SoakClient::busyEvent, this, [this, client](int axis, bool busy) {
            schedule->busyEvent(client, axis, busy);
        });
    }
    connect(state.observer, &SoakClient::position, traffic, &SoakTraffic::setPosition);
}

void SoakRun::connectParts()
{
    // The barrier ends more than once in a run: the first time starts the run, later ones only
    // tell the schedule that Stars is back.
    connect(traffic, &SoakTraffic::barrierDone, this, [this] {
        schedule->starsBack();
        if (state.stage == Stage::Starting)
            beginRunning();
    });
    connect(schedule, &SoakSchedule::simulatorDue, this,
            [this](int latencyMs) { startSimulator(simulatorPort, latencyMs); });
    connect(schedule, &SoakSchedule::standInDue, this, [this] { startStandIn(standInPort); });
    connect(schedule, &SoakSchedule::starsLost, this,
            [this](const QString &why) { starsLost(why); });
    connect(schedule, &SoakSchedule::programNotStarted, this,
            [this] { fail(QStringLiteral("cannot start %1 again").arg(settings.quorvant)); });
}

// A helper that ends by itself is started again on its port; one that cannot listen yet ends
// at once, and has no port to be started on.
void SoakRun::restartWhenDied(WatchedProcess *helper, const QString &name, const quint16 &port,
                              const std::function<void()> &restart)
{
    // The port is captured by reference, so its value at the time of death counts. It must
    // therefore be a field of this object, not a temporary.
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
    // After the first start the same port is passed again, since the configuration is written only
    // once and the program goes on looking there.
    return standIn->start({QStringLiteral("--port"), QString::number(port),
                           QStringLiteral("--keys"), keyPath});
}

bool SoakRun::startSimulator(quint16 port, int latencyMs)
{
    // The schedule hears of each start, first or later, before the process runs, so it must exist
    // before the first call.
    schedule->simulatorStarting(latencyMs);
    return simulator->start({QStringLiteral("--port"), QString::number(port),
                             QStringLiteral("--latency"), QString::number(latencyMs)});
}

bool SoakRun::prepareFolder()
{
    folder = std::make_unique<QTemporaryDir>(QDir::tempPath()
                                             + QStringLiteral("/quorvant-soak-XXXXXX"));
    if (!folder->isValid())
        return false;
    // The logs must outlast this object; finishRun() removes the folder itself when the run passed
    // and keepFolder is off.
    folder->setAutoRemove(false);
    // Keys made up for this run only; the stand-in and all four nodes share them.
    for (int i = 0; i < 4; ++i)
        keys << QString::number(QRandomGenerator::system()->generate64(), 36);
    keyPath = folder->filePath(QStringLiteral("Quorvant.key"));
    QFile key(keyPath);
    if (!key.open(QIODevice::WriteOnly))
        return false;
    // Done after open(), which creates the file, and before the keys are written, so that they
    // land in a file limited to its owner.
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
    // A line of "< C", a tab, "STR1", a tab and "1" splits into "C", "STR1" and "1": axis 1,
    // moving. Any last field but "0" counts as moving; a wrong number of fields or an axis out of
    // range is dropped.
    if (line.startsWith(QLatin1String("< C\tSTR"))) {
        const QStringList tokens = line.mid(2).split(u'\t');
        bool ok = false;
        const int axis = tokens.value(1).mid(3).toInt(&ok);
        if (tokens.size() != 3 || !ok || axis < 0 || axis >= kAxisCount)
            return;
        schedule->statusAnswered(axis, tokens.at(2) != QLatin1String("0"));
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
    // When this barrier ends, the run leaves Starting.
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
        schedule->controllerBack();
        return;
    }
    if (schedule->isProgramStarting()
        && line.startsWith(QLatin1String("Connected to Stars Server"))) {
        schedule->programAdmitted();
        return;
    }
    const bool controllerLost = line.startsWith(QLatin1String("Controller connection lost"))
        || line.startsWith(QLatin1String("Cannot connect to the controller"));
    if (controllerLost) {
        // Read before it is cleared, so that one outage counts once: a "connection lost" line
        // finds true and is counted, the "Cannot connect" lines after it find false.
        const bool wasUp = state.controllerUp;
        state.controllerUp = false;
        if (!schedule->controllerLossPlanned() && wasUp && state.stage != Stage::Starting) {
            ++state.unplannedControllerLosses;
            state.tally.note(QStringLiteral("unplanned at %1 s: %2")
                           .arg((state.clock.elapsed() - state.runStart) / 1000.0, 0, 'f', 1)
                           .arg(line));
            // Axes the program gave up on may still move in the simulator: stop them all.
            traffic->beginBarrier();
        }
        return;
    }
    // One outage can add several to the count, as each node's closed connection adds its own.
    if (line.startsWith(QLatin1String("No connection to Stars Server"))
        && !schedule->starsLossPlanned() && state.stage != Stage::Starting) {
        ++state.unplannedStarsLosses;
        state.tally.note(QStringLiteral("unplanned at %1 s: %2")
                       .arg((state.clock.elapsed() - state.runStart) / 1000.0, 0, 'f', 1)
                       .arg(line));
        starsLost(QStringLiteral("the program: %1").arg(line));
    }
}

// A node may be both refused and disconnected; the set keeps it to one waiting timer. The state is
// checked again after the pause, as the node may have been admitted or the run ended meanwhile.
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
    // Zero for all the times reported; set before the traffic and the schedule start.
    state.runStart = state.clock.elapsed();
    traffic->start();
    schedule->start(settings.duration);
    QTimer::singleShot(schedule->baselineAt(), this, &SoakRun::takeBaseline);

    auto *sampler = new QTimer(this);
    connect(sampler, &QTimer::timeout, this, [this] {
        report.sample(program->residentKiB(),
                      state.clients.at(0)->openMoves() + state.clients.at(1)->openMoves());
    });
    sampler->start(250ms);
    if (settings.duration >= 2min) {
        auto *progress = new QTimer(this);
        connect(progress, &QTimer::timeout, this, [this] {
            if (state.stage != Stage::Running)
                return;
            report.printProgress(program->residentKiB());
        });
        progress->start(1min);
    }
    QTimer::singleShot(settings.duration, this, &SoakRun::beginDraining);
}

// The size that the end is compared with, taken from the program that runs to the end.
void SoakRun::takeBaseline()
{
    if (state.stage != Stage::Running && state.stage != Stage::Draining)
        return;
    // While the program is being restarted this asks again every half second. If the run ends
    // first, the report's baseline stays at -1.
    if (!schedule->isProgramBack()) {
        QTimer::singleShot(500ms, this, &SoakRun::takeBaseline);
        return;
    }
    report.takeBaseline(program->residentKiB());
}

void SoakRun::starsLost(const QString &why, SoakClient *only)
{
    schedule->onStarsLost();
    traffic->starsLost(why, only);
}

void SoakRun::beginDraining()
{
    if (state.stage != Stage::Running)
        return;
    state.stage = Stage::Draining;
    // Ends the run even if something never settles. If checkDrained() finishes sooner, this later
    // call finds Done and returns.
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
    if (quiet && !traffic->isSettling() && !traffic->isCollecting() && !schedule->isUnderWay()) {
        finishRun();
        return;
    }
    // Polls rather than waits on signals, because the conditions lie in several objects and must
    // all hold at the same moment.
    QTimer::singleShot(100ms, this, &SoakRun::checkDrained);
}

void SoakRun::fail(const QString &why)
{
    // The first reason is kept, as later failures may only follow from it. A reason set in mid-run
    // also gives status 2 instead of a report.
    if (startFailure.isEmpty())
        startFailure = why;
    finishRun();
}

void SoakRun::finishRun()
{
    if (state.stage == Stage::Done)
        return;
    // Must be read before the stage is overwritten.
    const bool ran = state.stage != Stage::Starting;
    state.stage = Stage::Done;
    if (traffic)
        traffic->stop();
    // The size is read while the program has not yet been stopped. The pointers are tested because
    // a failure in prepareFolder() comes here before anything is created.
    if (program)
        report.takeEnd(program->residentKiB());
    for (SoakClient *client : state.nodes()) {
        client->finish();
        client->rule().finish(state.clock.elapsed());
    }
    // The program goes first, so that it does not see its servers vanish.
    for (WatchedProcess *process : {program, standIn, simulator})
        if (process)
            process->stop();

    int status = 2;
    if (ran && startFailure.isEmpty())
        status = report.print(*schedule, programDeath);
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
    // Sent once, thanks to the Done check above. It can come from within start() when the folder
    // or the simulator fails, so connect to it before calling start().
    emit finished(status);
}

