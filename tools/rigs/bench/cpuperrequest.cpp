// CPU per request: the program's time over pipelined bursts.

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

// Keeps up to window requests under way until count answers from quorvant have come;
// every other line goes to others. Of them, at most kRemoteWindow may need the controller
// (those whose request word is GetValue): the program refuses what does not fit its
// queue, and a benchmark measures requests that are served. Returns the time from the
// first request to the last answer.
Clock::duration Bench::Burst(int count, int window, const std::function<std::string(int)> &request,
                      const std::function<void(const std::string &)> &others)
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
void Bench::Settle()
{
    std::this_thread::sleep_for(300ms);
    std::string line;
    stars->ReadAvailable();
    while (stars->TakeLine(line)) {
    }
}

void Bench::CpuBurst(const std::string &word, int count, int window, const std::string &prefix)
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

void Bench::MeasureCpuPerRequest()
{
    CpuBurst("GetSpeedSelected", s.localBurst, 256, "local");
    CpuBurst("GetValue", s.remoteBurst, 64, "remote");
}
