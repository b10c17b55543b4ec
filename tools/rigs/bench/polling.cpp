// Polling: what 33 moving axes cost, and the position events that reach a client.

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

// Starts relative moves of the given axes that last about seconds; returns once every
// move was accepted.
void Bench::StartMoves(const std::vector<int> &axes, double seconds, EventCount &events)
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

void Bench::WaitIdle(EventCount &events, int wanted)
{
    std::string line;
    while (events.idle < wanted) {
        if (!stars->ReadLine(line, kAnswerTimeoutMs))
            Fail("moves did not end");
        events.Take(line);
    }
}

void Bench::MeasurePolling()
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
