#include "benchreport.h"
#include "childprocess.h"
#include "lineconnection.h"
#include "outputreader.h"
#include "starskeys.h"
#include "stopsunderload.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Drives the real quorvant between the project's controller simulator and Stars server
// stand-in, as separate processes on loopback, and measures what it adds to a round trip,
// what it costs in CPU and memory, how long it takes to start, and how soon its stops reach a
// controller that takes its time over each command; scripts/bench runs it.
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kAxisCount = 33;
// The simulator's speed of slot 4, the slot Quorvant selects for every axis at start.
constexpr int kMiddleSpeed = 3000;
// How long to wait for anything the programs should do at once.
constexpr int kAnswerTimeoutMs = 20000;
// What each command takes on the slow controller of the stops under load, as on a real one.
constexpr int kCommandTimeMs = 3;
// Requests through the controller under way at once in a burst, below the 100 that the
// program lets wait for it.
constexpr int kRemoteWindow = 64;
const std::string kNode = "bench";
const std::string kFloor = "Floor";

struct Settings
{
    std::string binDir;
    std::string quorvant;
    std::string ariesSim;
    std::string starsServer;
    std::string floorNode;
    std::string controllerRelay;
    std::string xvfb = "Xvfb";
    std::string json;
    std::string work;
    std::string label;
    std::vector<std::string> modes{"offscreen", "xvfb"};
    int roundTrips = 2000;
    int localBurst = 100000;
    int remoteBurst = 20000;
    int pollSeconds = 10;
    int warmup = 40000;
    int longRun = 1000000;
    int starts = 5;
    int rounds = 10;          // of the long run, each with axes moving
    double roundMoves = 1.0;  // seconds the axes of a round move
    double stopSeconds = 20;  // of stops under load on a steady controller
    int reconnections = 6;    // each followed by stops while the speed tables are read
    double lostSeconds = 20;  // of stops under load with answer lines lost on the way
    double pollingSeconds = 5; // of each polling window on the slow controller
};

// One answer in this many to a command that is not a move is lost on the way to quorvant.
constexpr int kLoseOneIn = 20;

double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void Say(const std::string &text)
{
    std::fprintf(stderr, "bench: %s\n", text.c_str());
}

// The work folder when the benchmark made it, removed after a run that produced its table.
std::string madeWorkFolder;

void RemoveWorkFolder()
{
    if (!madeWorkFolder.empty())
        std::system(("rm -rf '" + madeWorkFolder + "'").c_str());
}

std::string Join(const std::vector<std::string> &parts, const std::string &separator)
{
    std::string joined;
    for (const std::string &part : parts)
        joined += (joined.empty() ? "" : separator) + part;
    return joined;
}

// The programs' logs stay in the work folder for a look at what went wrong.
[[noreturn]] void Fail(const std::string &text)
{
    std::fprintf(stderr, "bench: FAILED: %s\n", text.c_str());
    // No program the run started may outlive it.
    ChildProcess::StopAll();
    std::exit(1);
}

void Interrupted(int)
{
    ChildProcess::TerminateAll();
    ::_exit(130);
}

bool StartsWith(const std::string &text, const std::string &head)
{
    return text.compare(0, head.size(), head) == 0;
}

// A port that was free a moment ago; the programs under test take their port as an option.
uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        Fail("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// Connects once the program behind port listens.
std::unique_ptr<LineConnection> ConnectWhenUp(uint16_t port, ChildProcess &program,
                                               const std::string &name)
{
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        auto connection = std::make_unique<LineConnection>();
        if (connection->Connect(port))
            return connection;
        if (!program.Running())
            Fail(name + " ended at start");
        std::this_thread::sleep_for(10ms);
    }
    Fail(name + " does not listen on port " + std::to_string(port));
}

std::string RandomKeyFile(const std::string &folder)
{
    std::random_device device;
    std::ostringstream keys;
    for (int i = 0; i < 5; ++i) {
        char key[40];
        std::snprintf(key, sizeof key, "%08x%08x", device(), device());
        keys << key << '\n';
    }
    const std::string path = folder + "/Quorvant.key";
    std::ofstream(path) << keys.str();
    ::chmod(path.c_str(), 0600);
    return path;
}

std::string MachineDescription()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model = "unknown CPU";
    while (std::getline(cpuinfo, line)) {
        if (StartsWith(line, "model name")) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname system{};
    ::uname(&system);
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores, Linux "
        + system.release;
}

// The peers, the floor node and the benchmark's own connections for one way of running
// quorvant; quorvant itself is started and stopped by the measurements.
class Bench
{
public:
    Bench(const Settings &settings, const std::string &mode, BenchReport &report)
        : s(settings)
        , mode(mode)
        , report(report)
        , folder(settings.work + "/" + mode)
    {
    }

    void Run()
    {
        ::mkdir(folder.c_str(), 0700);
        keyFile = RandomKeyFile(folder);
        keys = StarsKeys::readFile(keyFile);
        if (mode == "xvfb")
            StartDisplay();
        StartPeers();
        WriteConfig();

        Say(mode + ": start-up");
        MeasureStartup();
        Say(mode + ": round trips");
        MeasureRoundTrips();
        Say(mode + ": CPU per request");
        MeasureCpuPerRequest();
        Say(mode + ": polling");
        MeasurePolling();
        Say(mode + ": memory");
        MeasureMemory();
        Say(mode + ": stops under load");
        MeasureStopsUnderLoad();
        Say(mode + ": stops with answer lines lost");
        MeasureLostAnswers();

        quorvant.Stop();
        slowSim.Stop();
        relay.Stop();
        floor.Stop();
        server.Stop();
        sim.Stop();
        display.Stop();
    }

private:
    void StartDisplay()
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            Fail("no pipe");
        // The server writes its display number once it takes connections.
        if (!display.Start(s.xvfb,
                           {"-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
                            "1280x1024x24", "-nolisten", "tcp"},
                           std::string(), {}, std::string(), folder + "/xvfb.log", pipeFds[1]))
            Fail("cannot start " + s.xvfb);
        ::close(pipeFds[1]);
        std::string number;
        char c = 0;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipeFds[0]);
        if (number.empty())
            Fail("Xvfb did not start; see " + folder + "/xvfb.log");
        displayName = ":" + number;
    }

    void StartPeers()
    {
        simPort = FreePort();
        starsPort = FreePort();
        if (!sim.Start(s.ariesSim, {"--port", std::to_string(simPort)}, std::string(), {},
                       std::string(), folder + "/aries-sim.log"))
            Fail("cannot start " + s.ariesSim);
        if (!server.Start(s.starsServer,
                          {"--port", std::to_string(starsPort), "--keys", keyFile},
                          std::string(), {}, std::string(), folder + "/stars-server.log"))
            Fail("cannot start " + s.starsServer);
        controller = ConnectWhenUp(simPort, sim, "aries-sim");
        stars = ConnectWhenUp(starsPort, server, "stars-server");
        if (!stars->JoinStars(kNode, keys, kAnswerTimeoutMs))
            Fail("bench node not admitted: " + stars->error());
        if (!floor.Start(s.floorNode,
                         {"--port", std::to_string(starsPort), "--keys", keyFile, "--node", kFloor},
                         std::string(), {}, std::string(), folder + "/floor-node.log"))
            Fail("cannot start " + s.floorNode);
        // The floor node answers once it is admitted.
        const auto deadline = Clock::now() + 10s;
        for (;;) {
            stars->Send(kNode + ">" + kFloor + " GetValue\n");
            std::string line;
            if (!stars->ReadLine(line, kAnswerTimeoutMs))
                Fail("stars-server went silent");
            if (StartsWith(line, kFloor + ">" + kNode + " @GetValue"))
                break;
            if (Clock::now() > deadline)
                Fail("floor-node not admitted; see " + folder);
            std::this_thread::sleep_for(5ms);
        }
    }

    void WriteConfig() { WriteConfig(simPort); }

    void WriteConfig(uint16_t controllerPort)
    {
        std::ofstream cfg(folder + "/ARIES.cfg");
        cfg << "TITLE_NAME Bench\nARIES_IP 127.0.0.1\nARIES_PORT " << controllerPort
            << "\nSTARS_IP 127.0.0.1\nSTARS_PORT " << starsPort << '\n';
        for (int axis = 0; axis < kAxisCount; ++axis)
            cfg << "AX_NAME_" << axis << " A" << axis << '\n';
    }

    void StartQuorvant()
    {
        std::vector<std::pair<std::string, std::string>> env;
        if (mode == "xvfb") {
            env = {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", displayName}, {"WAYLAND_DISPLAY", ""}};
        } else {
            env = {{"QT_QPA_PLATFORM", "offscreen"}};
        }
        if (!quorvant.Start(s.quorvant, {}, folder, env, std::string(), folder + "/quorvant.log"))
            Fail("cannot start " + s.quorvant);
        // For attaching a profiler to the run.
        Say(mode + ": quorvant runs as process " + std::to_string(quorvant.Pid()));
    }

    // Stops quorvant and waits until the server has let its node go, so that the next one
    // can join under the same name.
    void StopQuorvant()
    {
        quorvant.Stop();
        const std::string probe = kNode + ">Quorvant.A2 GetValue\n";
        const std::string gone = "System>" + kNode + " Er:";
        const auto deadline = Clock::now() + 30s;
        std::string line;
        stars->Send(probe);
        while (Clock::now() < deadline) {
            // A request that reached the ended process gets no answer: it is sent again.
            if (!stars->ReadLine(line, 250)) {
                stars->Send(probe);
                continue;
            }
            if (StartsWith(line, gone))
                return;
        }
        Fail("the server keeps the node of a stopped quorvant");
    }

    // Returns once a request is answered through the controller: it reached quorvant, so the
    // key exchange is done and the controller link serves.
    void WaitServing(Clock::time_point started)
    {
        if (!Serving(started, 30s))
            Fail("quorvant not ready after 30 s; see " + folder);
    }

    // The same, false when quorvant does not serve within patience.
    bool Serving(Clock::time_point started, std::chrono::seconds patience)
    {
        const std::string request = kNode + ">Quorvant.A2 GetValue\n";
        const std::string answer = "Quorvant.A2>" + kNode + " @GetValue";
        const std::string refusal = "System>" + kNode + " Er:";
        stars->Send(request);
        for (;;) {
            if (!quorvant.Running())
                Fail("quorvant ended at start; see " + folder + "/quorvant.log");
            if (Clock::now() - started > patience)
                return false;
            std::string line;
            // A request that reaches quorvant together with the server's verdict is
            // dropped with it, so one that stays unanswered for a while is sent again.
            if (!stars->ReadLine(line, 250)) {
                stars->Send(request);
                continue;
            }
            if (StartsWith(line, answer))
                return true;
            if (StartsWith(line, refusal)) {
                std::this_thread::sleep_for(2ms);
                stars->Send(request);
            }
        }
    }

    // Start-up ends when WaitServing returns.
    void MeasureStartup()
    {
        std::vector<double> times;
        for (int run = 0; run < s.starts; ++run) {
            if (run > 0)
                StopQuorvant();
            const auto started = Clock::now();
            StartQuorvant();
            WaitServing(started);
            times.push_back(Seconds(Clock::now() - started) * 1000.0);
            // Requests sent again may still be answered; a last one on another axis comes
            // back after all of them.
            RoundTrip(*stars, kNode + ">Quorvant.A5 GetValue\n", "Quorvant.A5>" + kNode + " @GetValue");
        }
        report.Set("startup_median_ms", BenchReport::Percentile(times, 0.5));
        report.Set("startup_max_ms", *std::max_element(times.begin(), times.end()));
    }

    // Sends one line and waits for the line that starts with answer, skipping others.
    double RoundTrip(LineConnection &connection, const std::string &request,
                     const std::string &answer)
    {
        const auto sent = Clock::now();
        if (!connection.Send(request))
            Fail("connection lost: " + connection.error());
        std::string line;
        do {
            if (!connection.ReadLine(line, kAnswerTimeoutMs))
                Fail("no answer to " + request);
        } while (!StartsWith(line, answer));
        return Micros(Clock::now() - sent);
    }

    // The three round trips are taken in turn, so that any drift of the machine hits all
    // three alike.
    void MeasureRoundTrips()
    {
        const std::string viaQuorvant = kNode + ">Quorvant.A2 GetValue\n";
        const std::string viaAnswer = "Quorvant.A2>" + kNode + " @GetValue ";
        const std::string toFloor = kNode + ">" + kFloor + " GetValue\n";
        const std::string floorAnswer = kFloor + ">" + kNode + " @GetValue ";
        const std::string direct = "\x02RDP2\r\n";
        const std::string directAnswer = "C\tRDP2\t";
        std::vector<double> quorvantTrips;
        std::vector<double> floorTrips;
        std::vector<double> controllerTrips;
        const int warm = std::min(200, s.roundTrips);
        for (int i = -warm; i < s.roundTrips; ++i) {
            const double q = RoundTrip(*stars, viaQuorvant, viaAnswer);
            const double f = RoundTrip(*stars, toFloor, floorAnswer);
            const double c = RoundTrip(*controller, direct, directAnswer);
            if (i < 0)
                continue;
            quorvantTrips.push_back(q);
            floorTrips.push_back(f);
            controllerTrips.push_back(c);
        }
        const double q50 = BenchReport::Percentile(quorvantTrips, 0.5);
        const double q99 = BenchReport::Percentile(quorvantTrips, 0.99);
        const double f50 = BenchReport::Percentile(floorTrips, 0.5);
        const double f99 = BenchReport::Percentile(floorTrips, 0.99);
        const double c50 = BenchReport::Percentile(controllerTrips, 0.5);
        const double c99 = BenchReport::Percentile(controllerTrips, 0.99);
        report.Set("getvalue_rtt_median_us", q50);
        report.Set("getvalue_rtt_p99_us", q99);
        report.Set("stars_hop_rtt_median_us", f50);
        report.Set("stars_hop_rtt_p99_us", f99);
        report.Set("controller_rtt_median_us", c50);
        report.Set("controller_rtt_p99_us", c99);
        report.Set("overhead_ratio_median", q50 / (f50 + c50));
        report.Set("overhead_ratio_p99", q99 / (f99 + c99));
    }

    // Keeps up to window requests under way until count answers from quorvant have come;
    // every other line goes to others. Of them, at most kRemoteWindow may need the controller
    // (those whose request word is GetValue): the program refuses what does not fit its
    // queue, and a benchmark measures requests that are served. Returns the time from the
    // first request to the last answer.
    Clock::duration Burst(int count, int window, const std::function<std::string(int)> &request,
                          const std::function<void(const std::string &)> &others = nullptr)
    {
        const auto started = Clock::now();
        const std::string answerFrom = ">" + kNode + " @";
        const std::string remoteAnswer = " @GetValue ";
        int sent = 0;
        int answered = 0;
        int remoteInFlight = 0;
        std::string next;
        std::string out;
        std::string line;
        while (answered < count) {
            while (sent < count && sent - answered < window) {
                if (next.empty())
                    next = request(sent);
                const bool remote = next.find(" GetValue") != std::string::npos;
                if (remote && remoteInFlight >= kRemoteWindow)
                    break;
                remoteInFlight += remote ? 1 : 0;
                out += next;
                next.clear();
                ++sent;
            }
            if (!out.empty()) {
                if (!stars->Send(out))
                    Fail("connection lost: " + stars->error());
                out.clear();
            }
            if (!stars->WaitReadable(kAnswerTimeoutMs) || !stars->ReadAvailable())
                Fail("burst stalled after " + std::to_string(answered) + " answers");
            while (stars->TakeLine(line)) {
                if (StartsWith(line, "Quorvant.") && line.find(answerFrom) != std::string::npos) {
                    if (line.find(" Er:") != std::string::npos)
                        Fail("error answer in a burst: " + line);
                    if (line.find(remoteAnswer) != std::string::npos)
                        --remoteInFlight;
                    ++answered;
                } else if (others) {
                    others(line);
                }
            }
        }
        return Clock::now() - started;
    }

    // Deferred work (a log written later) belongs to the requests that caused it.
    void Settle()
    {
        std::this_thread::sleep_for(300ms);
        std::string line;
        stars->ReadAvailable();
        while (stars->TakeLine(line)) {
        }
    }

    void CpuBurst(const std::string &word, int count, int window, const std::string &prefix)
    {
        Settle();
        const double cpuBefore = quorvant.CpuSeconds();
        const std::string request = kNode + ">Quorvant.A3 " + word + "\n";
        const auto took = Burst(count, window, [&](int) { return request; });
        Settle();
        const double cpu = quorvant.CpuSeconds() - cpuBefore;
        report.Set(prefix + "_cpu_us_per_request", cpu * 1e6 / count);
        report.Set(prefix + "_requests_per_s", count / Seconds(took));
    }

    void MeasureCpuPerRequest()
    {
        CpuBurst("GetSpeedSelected", s.localBurst, 256, "local");
        CpuBurst("GetValue", s.remoteBurst, 64, "remote");
    }

    // Counts the lines in the window that begin with the events' source and end as wanted.
    struct EventCount
    {
        int changedValue = 0;
        int idle = 0;
        void Take(const std::string &line)
        {
            if (line.find(">System _ChangedValue ") != std::string::npos)
                ++changedValue;
            else if (line.find(">System _ChangedIsBusy 0") != std::string::npos)
                ++idle;
        }
    };

    // Starts relative moves of the given axes that last about seconds; returns once every
    // move was accepted.
    void StartMoves(const std::vector<int> &axes, double seconds, EventCount &events)
    {
        const int distance = static_cast<int>(kMiddleSpeed * seconds);
        std::string out;
        for (const int axis : axes)
            out += kNode + ">Quorvant.A" + std::to_string(axis) + " SetValueREL "
                + std::to_string(distance) + "\n";
        if (!stars->Send(out))
            Fail("connection lost: " + stars->error());
        size_t accepted = 0;
        std::string line;
        while (accepted < axes.size()) {
            if (!stars->ReadLine(line, kAnswerTimeoutMs))
                Fail("moves not accepted");
            if (line.find(">" + kNode + " @SetValueREL") != std::string::npos) {
                if (line.find(" Ok:") == std::string::npos)
                    Fail("move refused: " + line);
                ++accepted;
            } else {
                events.Take(line);
            }
        }
    }

    void WaitIdle(EventCount &events, int wanted)
    {
        std::string line;
        while (events.idle < wanted) {
            if (!stars->ReadLine(line, kAnswerTimeoutMs))
                Fail("moves did not end");
            events.Take(line);
        }
    }

    void MeasurePolling()
    {
        Settle();
        std::vector<int> all;
        for (int axis = 0; axis < kAxisCount; ++axis)
            all.push_back(axis);
        EventCount events;
        StartMoves(all, s.pollSeconds + 2.0, events);
        // Quorvant sends one queued move per answer that comes in, so the moves start within
        // a few polls of each other; the window opens once all of them run.
        const auto open = Clock::now() + 1s;
        std::string line;
        while (Clock::now() < open) {
            if (stars->ReadLine(line, 50))
                events.Take(line);
        }
        const double cpuBefore = quorvant.CpuSeconds();
        const auto started = Clock::now();
        const auto close = started + std::chrono::seconds(s.pollSeconds);
        EventCount window;
        for (auto now = started; now < close; now = Clock::now()) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(close - now).count());
            if (stars->ReadLine(line, std::max(1, left)))
                window.Take(line);
        }
        const double elapsed = Seconds(Clock::now() - started);
        const double cpu = quorvant.CpuSeconds() - cpuBefore;
        events.idle += window.idle;
        if (window.idle > 0)
            Fail("moves ended inside the polling window");
        report.Set("polling_cpu_percent", cpu * 100.0 / elapsed);
        report.Set("position_events_per_s", window.changedValue / elapsed);
        WaitIdle(events, kAxisCount);
    }

    // Requests of the long run: mostly answered by quorvant itself, every twentieth through
    // the controller, so that the log keeps filling.
    static std::string MixedRequest(int i)
    {
        const std::string axis = std::to_string(i % kAxisCount);
        return kNode + ">Quorvant.A" + axis + (i % 20 == 0 ? " GetValue\n" : " GetSpeedSelected\n");
    }

    // A round: a few axes move (and are polled) while a burst of requests goes through.
    void MemoryRound(int round, int requests)
    {
        std::vector<int> axes;
        for (int i = 0; i < 8; ++i)
            axes.push_back((round * 8 + i) % kAxisCount);
        EventCount events;
        StartMoves(axes, s.roundMoves, events);
        Burst(requests, 256, MixedRequest, [&](const std::string &line) { events.Take(line); });
        WaitIdle(events, static_cast<int>(axes.size()));
    }

    void MeasureMemory()
    {
        const std::string getValue = kNode + ">Quorvant.A4 GetValue\n";
        // Warm-up runs the log through its limit several times over, so that what grows
        // afterwards is neither the log nor what fills along with it.
        Burst(s.warmup, 64, [&](int) { return getValue; });
        MemoryRound(0, s.warmup);
        Settle();
        const long warm = quorvant.ResidentKiB();
        for (int round = 0; round < s.rounds; ++round)
            MemoryRound(round + 1, s.longRun / s.rounds);
        Settle();
        const long after = quorvant.ResidentKiB();
        report.Set("rss_warm_kib", static_cast<double>(warm));
        report.Set("rss_after_kib", static_cast<double>(after));
        report.Set("rss_growth_kib", static_cast<double>(after - warm));
    }

    // A simulator that takes its time over each command, its output read as it comes.
    std::unique_ptr<OutputReader> StartSlowSimulator()
    {
        auto output = slowSim.StartReading(
            s.ariesSim,
            {"--port", std::to_string(slowPort), "--latency", std::to_string(kCommandTimeMs)},
            std::string(), {}, slowLog, folder + "/aries-sim-slow.err");
        if (!output)
            Fail("cannot start " + s.ariesSim);
        OutputReader::Line line;
        if (!output->Wait(line, kAnswerTimeoutMs)
            || line.text.find("listening") == std::string::npos)
            Fail("the slow simulator did not start; see " + folder + "/aries-sim-slow.err");
        return output;
    }

    // What one command takes on the slow controller, straight from a client of its own.
    double MeasureCommandTime()
    {
        auto direct = ConnectWhenUp(slowPort, slowSim, "aries-sim --latency");
        std::vector<double> trips;
        for (int i = 0; i < 30; ++i)
            trips.push_back(RoundTrip(*direct, "\x02RDP2\r\n", "C\tRDP2\t") / 1000.0);
        return BenchReport::Percentile(trips, 0.5);
    }

    static void SetPercentiles(BenchReport &report, const std::string &key,
                               const std::vector<double> &samples)
    {
        // No samples: the figure stays missing, and the run says so.
        if (samples.empty())
            return;
        report.Set(key + "_median_ms", BenchReport::Percentile(samples, 0.5));
        report.Set(key + "_p99_ms", BenchReport::Percentile(samples, 0.99));
    }

    static std::string Counts(const StopsUnderLoad::Samples &samples)
    {
        return std::to_string(samples.stops) + " stops (" + std::to_string(samples.stopErrors)
            + " answered Er:, " + std::to_string(samples.stopsNeverWritten)
            + " answered with no STP seen), " + std::to_string(samples.getValues) + " GetValue ("
            + std::to_string(samples.getValueErrors) + " answered Er:), "
            + std::to_string(samples.unanswered) + " never answered";
    }

    // Quorvant, started anew on the controller at port, once it serves.
    void ServeOn(uint16_t port)
    {
        WriteConfig(port);
        const auto started = Clock::now();
        StartQuorvant();
        WaitServing(started);
    }

    StopsUnderLoad::Settings StopSettings(double seconds, int reconnections) const
    {
        StopsUnderLoad::Settings settings;
        settings.node = kNode;
        settings.axisCount = kAxisCount;
        settings.steadySeconds = seconds;
        settings.reconnections = reconnections;
        return settings;
    }

    // Quorvant again, now on a controller that takes its time over each command, with every
    // axis moving, and stops at random; then reconnections with stops at once after them.
    void MeasureStopsUnderLoad()
    {
        StopQuorvant();
        slowPort = FreePort();
        slowLog.open(folder + "/aries-sim-slow.log", std::ios::app);
        std::unique_ptr<OutputReader> output = StartSlowSimulator();
        report.Set("command_time_ms", MeasureCommandTime());
        ServeOn(slowPort);
        StopsUnderLoad::Settings settings = StopSettings(s.stopSeconds, s.reconnections);
        settings.queryReconnections = s.reconnections;
        settings.pollingSeconds = s.pollingSeconds;
        const auto restart = [this]() -> std::unique_ptr<OutputReader> {
            slowSim.Stop();
            return StartSlowSimulator();
        };
        StopsUnderLoad part(settings, *stars, std::move(output), restart);
        if (!part.Run())
            Fail("stops under load: " + part.error() + "; see " + folder);
        const StopsUnderLoad::Results &results = part.results();
        SetPercentiles(report, "stop_written", results.steady.stopWritten);
        SetPercentiles(report, "stop_answered", results.steady.stopAnswered);
        SetPercentiles(report, "getvalue_under_load", results.steady.getValue);
        SetPercentiles(report, "reconnect_stop_written", results.reconnected.stopWritten);
        SetPercentiles(report, "reconnect_stop_answered", results.reconnected.stopAnswered);
        if (results.steadySecondsRun > 0)
            report.Set("stops_position_events_per_axis_s",
                       results.steadyPositionEvents / results.steadySecondsRun / kAxisCount);
        SetPercentiles(report, "reconnect_getvalue", results.queriesReconnected.getValue);
        SetPercentiles(report, "flood_getvalue", results.flood.getValue);
        if (results.quietEventsPerAxis >= 0)
            report.Set("quiet_events_per_axis_s", results.quietEventsPerAxis);
        if (results.floodEventsPerAxis >= 0)
            report.Set("flood_events_per_axis_s", results.floodEventsPerAxis);
        // In the controller's own unit: what one command takes on it.
        const double commandTime = report.Get("command_time_ms");
        for (const auto &[samples, key] :
             {std::pair{&results.steady.getValue, "getvalue_under_load"},
              std::pair{&results.queriesReconnected.getValue, "reconnect_getvalue"}}) {
            if (samples->empty() || !(commandTime > 0))
                continue;
            report.Set(std::string(key) + "_median_cmd",
                       BenchReport::Percentile(*samples, 0.5) / commandTime);
            report.Set(std::string(key) + "_p99_cmd",
                       BenchReport::Percentile(*samples, 0.99) / commandTime);
        }
        std::vector<std::string> facts{
            "steady: " + Counts(results.steady),
            "after " + std::to_string(results.reconnections) + " reconnections: "
                + Counts(results.reconnected),
            "GetValue alone after as many more: " + Counts(results.queriesReconnected),
            "the client asking without pause: " + Counts(results.flood),
            std::to_string(results.movesStarted) + " moves started"};
        if (results.unplannedTableReads > 0)
            facts.push_back(std::to_string(results.unplannedTableReads)
                            + " speed-table reads in the steady part (quorvant reconnected by"
                              " itself)");
        report.Note(mode + " stops under load", Join(facts, "; "));
        StopQuorvant();
        slowSim.Stop();
    }

    // The same on a link that loses one read answer in twenty on its way, as a serial line or a
    // terminal server may, with the stops that go out meanwhile, and the positions that still
    // reach the client.
    void MeasureLostAnswers()
    {
        slowPort = FreePort();
        std::unique_ptr<OutputReader> output = StartSlowSimulator();
        const uint16_t relayPort = FreePort();
        const std::string relayLog = folder + "/controller-relay.log";
        if (!relay.Start(s.controllerRelay,
                         {"--port", std::to_string(relayPort), "--upstream",
                          std::to_string(slowPort), "--lose-reads", std::to_string(kLoseOneIn)},
                         std::string(), {}, relayLog, folder + "/controller-relay.err"))
            Fail("cannot start " + s.controllerRelay);
        ConnectWhenUp(relayPort, relay, "controller-relay");
        WriteConfig(relayPort);
        const auto started = Clock::now();
        StartQuorvant();
        // A program that takes every lost answer for a lost controller may never get going.
        if (!Serving(started, 60s)) {
            report.Note(mode + " answers lost", "quorvant did not serve through the link within 60 s");
            StopQuorvant();
            relay.Stop();
            slowSim.Stop();
            return;
        }
        StopsUnderLoad part(StopSettings(s.lostSeconds, 0), *stars, std::move(output), nullptr);
        if (!part.Run())
            Fail("stops with answers lost: " + part.error() + "; see " + folder);
        const StopsUnderLoad::Results &results = part.results();
        SetPercentiles(report, "lost_stop_written", results.steady.stopWritten);
        if (!results.steady.stopAnswered.empty())
            report.Set("lost_stop_answered_p99_ms",
                       BenchReport::Percentile(results.steady.stopAnswered, 0.99));
        if (results.steadySecondsRun > 0)
            report.Set("lost_position_events_per_axis_s",
                       results.steadyPositionEvents / results.steadySecondsRun / kAxisCount);
        StopQuorvant();
        relay.Stop();
        slowSim.Stop();
        std::ifstream lostLines(relayLog);
        int lost = 0;
        for (std::string line; std::getline(lostLines, line);)
            if (StartsWith(line, "lost "))
                ++lost;
        report.Note(mode + " answers lost",
                    Counts(results.steady) + "; " + std::to_string(lost)
                        + " answer lines lost on the way");
    }

    const Settings &s;
    const std::string mode;
    BenchReport &report;
    const std::string folder;
    std::ofstream slowLog; // what the slow simulator printed
    std::string keyFile;
    std::vector<std::string> keys;
    std::string displayName;
    uint16_t simPort = 0;
    uint16_t slowPort = 0;
    uint16_t starsPort = 0;
    ChildProcess display;
    ChildProcess sim;
    ChildProcess slowSim;
    ChildProcess relay;
    ChildProcess server;
    ChildProcess floor;
    ChildProcess quorvant;
    std::unique_ptr<LineConnection> controller;
    std::unique_ptr<LineConnection> stars;
};

void Usage(FILE *stream)
{
    std::fputs(
        "usage: quorvant-bench --bin-dir DIR [options]\n"
        "Starts aries-sim, stars-server, floor-node and quorvant from the build folder DIR on\n"
        "loopback and prints one table of figures (see scripts/bench).\n"
        "  --quorvant PATH      the quorvant executable to measure (default DIR/src/quorvant)\n"
        "  --modes LIST         offscreen,xvfb (default both)\n"
        "  --json FILE          also write the figures as JSON\n"
        "  --label TEXT         what is measured, shown under the table\n"
        "  --work DIR           folder for the programs' files and logs (default: a new one\n"
        "                       under $TMPDIR, removed after a run that succeeds)\n"
        "  --round-trips N      round trips of each kind (default 2000)\n"
        "  --local N            GetSpeedSelected burst (default 100000)\n"
        "  --remote N           GetValue burst (default 20000)\n"
        "  --poll-seconds N     polling window (default 10)\n"
        "  --warmup N           GetValue requests before the first resident-size reading\n"
        "                       (default 40000, four times what the log keeps)\n"
        "  --long-run N         requests between the two readings (default 1000000)\n"
        "  --starts N           start-ups to time (default 5)\n"
        "  --stop-seconds N     stops under load on a steady controller (default 20)\n"
        "  --reconnections N    reconnections followed by stops (default 6)\n"
        "  --lost-seconds N     stops under load with 1 read answer in 20 lost (default 20)\n"
        "  --polling-seconds N  each polling window on the slow controller (default 5)\n"
        "  --smoke              a few hundred requests, a second of polling and a few dozen\n"
        "                       stops, to check that every figure is produced\n",
        stream);
}

std::string FullPath(const std::string &path)
{
    char *full = ::realpath(path.c_str(), nullptr);
    if (!full)
        Fail("no such file or folder: " + path);
    std::string result = full;
    std::free(full);
    return result;
}

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

Settings ParseOptions(int argc, char *argv[])
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            Usage(stdout);
            std::exit(0);
        }
        if (option == "--smoke") {
            s.roundTrips = 100;
            s.localBurst = 300;
            s.remoteBurst = 100;
            s.pollSeconds = 1;
            s.warmup = 200;
            s.longRun = 500;
            s.starts = 1;
            s.rounds = 2;
            s.roundMoves = 0.3;
            s.stopSeconds = 2;
            s.reconnections = 1;
            s.lostSeconds = 2;
            s.pollingSeconds = 1;
            continue;
        }
        if (i + 1 >= argc) {
            Usage(stderr);
            std::exit(2);
        }
        const std::string value = argv[++i];
        const auto number = [&] {
            const long n = std::strtol(value.c_str(), nullptr, 10);
            if (n <= 0 || n > 100000000)
                Fail("not a positive number for " + option + ": " + value);
            return static_cast<int>(n);
        };
        if (option == "--bin-dir")
            s.binDir = value;
        else if (option == "--quorvant")
            s.quorvant = value;
        else if (option == "--modes")
            s.modes = Split(value, ',');
        else if (option == "--label")
            s.label = value;
        else if (option == "--json")
            s.json = value;
        else if (option == "--work")
            s.work = value;
        else if (option == "--round-trips")
            s.roundTrips = number();
        else if (option == "--local")
            s.localBurst = number();
        else if (option == "--remote")
            s.remoteBurst = number();
        else if (option == "--poll-seconds")
            s.pollSeconds = number();
        else if (option == "--warmup")
            s.warmup = number();
        else if (option == "--long-run")
            s.longRun = number();
        else if (option == "--starts")
            s.starts = number();
        else if (option == "--stop-seconds")
            s.stopSeconds = number();
        else if (option == "--polling-seconds")
            s.pollingSeconds = number();
        else if (option == "--lost-seconds")
            s.lostSeconds = number();
        else if (option == "--reconnections")
            s.reconnections = number();
        else {
            Usage(stderr);
            std::exit(2);
        }
    }
    if (s.binDir.empty()) {
        Usage(stderr);
        std::exit(2);
    }
    // quorvant runs in a folder of its own, so every program is named by its full path.
    s.binDir = FullPath(s.binDir);
    s.quorvant = s.quorvant.empty() ? s.binDir + "/src/quorvant" : FullPath(s.quorvant);
    s.ariesSim = s.binDir + "/tools/aries-sim/aries-sim";
    s.starsServer = s.binDir + "/tools/stars-server/stars-server";
    s.floorNode = s.binDir + "/tools/bench/floor-node";
    s.controllerRelay = s.binDir + "/tools/controller-relay/controller-relay";
    for (const std::string &mode : s.modes)
        if (mode != "offscreen" && mode != "xvfb")
            Fail("unknown mode " + mode + " (offscreen or xvfb)");
    return s;
}

} // namespace

int main(int argc, char *argv[])
{
    Settings s = ParseOptions(argc, argv);
    std::signal(SIGINT, Interrupted);
    std::signal(SIGTERM, Interrupted);
    if (s.work.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvant-bench.XXXXXX";
        if (!::mkdtemp(pattern.data()))
            Fail("cannot make a work folder");
        s.work = pattern;
        madeWorkFolder = pattern;
    } else if (::mkdir(s.work.c_str(), 0700) != 0 && errno != EEXIST) {
        Fail("cannot make " + s.work);
    }

    BenchReport report;
    report.Note("machine", MachineDescription());
    if (!s.label.empty())
        report.Note("measured", s.label);
    report.Note("requests",
                std::to_string(s.roundTrips) + " round trips of each kind, "
                    + std::to_string(s.localBurst) + " GetSpeedSelected, "
                    + std::to_string(s.remoteBurst) + " GetValue, "
                    + std::to_string(s.pollSeconds) + " s of polling, "
                    + std::to_string(s.longRun) + " requests between the resident sizes, "
                    + std::to_string(s.starts) + " start-ups, "
                    + std::to_string(static_cast<int>(s.stopSeconds))
                    + " s of stops under load, 2 x " + std::to_string(s.reconnections)
                    + " reconnections, " + std::to_string(static_cast<int>(s.pollingSeconds))
                    + " s polling windows and " + std::to_string(static_cast<int>(s.lostSeconds))
                    + " s with 1 read answer in " + std::to_string(kLoseOneIn)
                    + " lost, on aries-sim --latency " + std::to_string(kCommandTimeMs));
    for (const std::string &mode : s.modes) {
        report.AddColumn(mode);
        Bench(s, mode, report).Run();
    }

    const std::string table = report.Table();
    std::fputs(table.c_str(), stdout);
    if (!s.json.empty()) {
        std::ofstream json(s.json);
        json << report.Json();
        if (!json)
            Fail("cannot write " + s.json);
    }
    RemoveWorkFolder();
    if (!report.Complete())
        Fail("some figures are missing");
    return 0;
}
