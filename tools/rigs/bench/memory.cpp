// Memory: the resident size after a warm-up and after a long run.

#include "bench.h"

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

// Requests of the long run: mostly answered by quorvant itself, every twentieth through
// the controller, so that the log keeps filling.
std::string Bench::MixedRequest(int i)
{
    const std::string axis = std::to_string(i % kAxisCount);
    return kNode + ">Quorvant.A" + axis + (i % 20 == 0 ? " GetValue\n" : " GetSpeedSelected\n");
}

// A round: a few axes move (and are polled) while a burst of requests goes through.
void Bench::MemoryRound(int round, int requests)
{
    std::vector<int> axes;
    for (int i = 0; i < 8; ++i)
        axes.push_back((round * 8 + i) % kAxisCount);
    EventCount events;
    StartMoves(axes, s.roundMoves, events);
    Burst(requests, 256, MixedRequest, [&](const std::string &line) { events.Take(line); });
    WaitIdle(events, static_cast<int>(axes.size()));
}

void Bench::MeasureMemory()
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
