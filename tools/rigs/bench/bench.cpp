// The benchmark's peers and the program under measurement: started, configured, stopped.

#include "bench.h"

#include "starskeys.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

Bench::Bench(const Settings &settings, const std::string &mode, BenchReport &report)
    : s(settings)
    , mode(mode)
    , report(report)
    , folder(settings.work + "/" + mode)
{
}

void Bench::Run()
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

void Bench::StartDisplay()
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

void Bench::StartPeers()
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

void Bench::WriteConfig(uint16_t controllerPort)
{
    std::ofstream cfg(folder + "/ARIES.cfg");
    cfg << "TITLE_NAME Bench\nARIES_IP 127.0.0.1\nARIES_PORT " << controllerPort
        << "\nSTARS_IP 127.0.0.1\nSTARS_PORT " << starsPort << '\n';
    for (int axis = 0; axis < kAxisCount; ++axis)
        cfg << "AX_NAME_" << axis << " A" << axis << '\n';
}

void Bench::StartQuorvant()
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
void Bench::StopQuorvant()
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
void Bench::WaitServing(Clock::time_point started)
{
    if (!Serving(started, 30s))
        Fail("quorvant not ready after 30 s; see " + folder);
}

// The same, false when quorvant does not serve within patience.
bool Bench::Serving(Clock::time_point started, std::chrono::seconds patience)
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
