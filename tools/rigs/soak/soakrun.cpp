#include "soakrun.h"

#include "soakclient.h"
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

// The most the program's resident size may grow from the baseline to the end.
constexpr qint64 kMaxGrowthKiB = 5 * 1024;
// At the end, the longest wait for the last answers and the ends of the last moves.
constexpr std::chrono::milliseconds kDrainLimit = 60s;
constexpr std::chrono::milliseconds kStartLimit = 30s;
// Seconds the program may wait for a controller answer, and for a lost Stars server.
constexpr int kAriesTimeout = 2;
constexpr int kStarsReconnect = 1;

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
                    [this] { startSimulator(simulatorPort, schedule->simulatorLatency()); });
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
            const bool planned = schedule->starsLossPlanned();
            if (!planned)
                ++state.unplannedStarsLosses;
            starsLost(QStringLiteral("%1's connection to the stand-in closed").arg(client->node()),
                      planned ? nullptr : client);
            rejoin(client);
        });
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
        if (watching)
            connect(client, &SoakClient::position, this,
                    [this](int axis, qint64 value) { traffic->setPosition(axis, value); });
    }
    traffic = new SoakTraffic(state, this);
    connect(traffic, &SoakTraffic::barrierDone, this, [this] {
        schedule->starsBack();
        if (state.stage == Stage::Starting)
            beginRunning();
    });
    schedule = new SoakSchedule(state, *traffic, simulator, standIn, program, this);
    connect(schedule, &SoakSchedule::simulatorDue, this,
            [this](int latencyMs) { startSimulator(simulatorPort, latencyMs); });
    connect(schedule, &SoakSchedule::standInDue, this, [this] { startStandIn(standInPort); });
    connect(schedule, &SoakSchedule::starsLost, this,
            [this](const QString &why) { starsLost(why); });
    connect(schedule, &SoakSchedule::programNotStarted, this,
            [this] { fail(QStringLiteral("cannot start %1 again").arg(settings.quorvant)); });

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
    if (line.startsWith(QLatin1String("No connection to Stars Server"))
        && !schedule->starsLossPlanned() && state.stage != Stage::Starting) {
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
    schedule->start(settings.duration);
    QTimer::singleShot(schedule->baselineAt(), this, &SoakRun::takeBaseline);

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

// The size that the end is compared with, taken from the program that runs to the end.
void SoakRun::takeBaseline()
{
    if (state.stage != Stage::Running && state.stage != Stage::Draining)
        return;
    if (!schedule->isProgramBack()) {
        QTimer::singleShot(500ms, this, &SoakRun::takeBaseline);
        return;
    }
    residentAtBaseline = program->residentKiB();
    baselineTakenAt = state.clock.elapsed() - state.runStart;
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
    const SoakSchedule::Restarts &simulatorRestarts = schedule->simulatorRestarts();
    const SoakSchedule::Restarts &standInRestarts = schedule->standInRestarts();
    const SoakSchedule::Restarts &programRestarts = schedule->programRestarts();
    out << "restarts survived: simulator " << simulatorRestarts.survived << " of "
        << simulatorRestarts.made << ", stand-in " << standInRestarts.survived << " of "
        << standInRestarts.made << ", program " << programRestarts.survived << " of "
        << programRestarts.made << '\n';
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
    for (const SoakSchedule::SimulatorLife &life : schedule->lives()) {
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
    if (programRestarts.made == 0)
        faults << QStringLiteral("the program was never restarted");
    else if (programDeath.isEmpty())
        faults << schedule->programRestart()->faults();
    if (growth > kMaxGrowthKiB)
        faults << QStringLiteral("resident size grew by %1").arg(megabytes(growth));
    // A dead program has no size and comes back from nothing; its death says it all.
    if (programDeath.isEmpty() && (residentAtBaseline < 0 || residentAtEnd < 0))
        faults << QStringLiteral("resident size unknown");
    if (programDeath.isEmpty()
        && (simulatorRestarts.survived < simulatorRestarts.made
            || standInRestarts.survived < standInRestarts.made
            || programRestarts.survived < programRestarts.made))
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
    const QList<SoakSchedule::SimulatorLife> &lives = schedule->lives();
    QList<qint64> breaches;
    for (const SoakClient *c : state.nodes())
        breaches += c->rule().breachTimes();
    for (qsizetype i = 0; i < lives.size(); ++i) {
        const SoakSchedule::SimulatorLife &life = lives.at(i);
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
        << minutes(SoakSchedule::kDownTime) << " later; the simulator and its moves went on)\n";
    const RestartCheck *restart = schedule->programRestart();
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
