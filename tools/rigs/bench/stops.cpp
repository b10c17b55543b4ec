// Stops under load, after reconnections and with answer lines lost, on a controller that
// takes its time over each command.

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

// A simulator that takes its time over each command, its output read as it comes.
std::unique_ptr<OutputReader> Bench::StartSlowSimulator()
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
double Bench::MeasureCommandTime()
{
    auto direct = ConnectWhenUp(slowPort, slowSim, "aries-sim --latency");
    std::vector<double> trips;
    for (int i = 0; i < 30; ++i)
        trips.push_back(RoundTrip(*direct, "\x02RDP2\r\n", "C\tRDP2\t") / 1000.0);
    return BenchReport::Percentile(trips, 0.5);
}

void Bench::SetPercentiles(BenchReport &report, const std::string &key,
                           const std::vector<double> &samples)
{
    // No samples: the figure stays missing, and the run says so.
    if (samples.empty())
        return;
    report.Set(key + "_median_ms", BenchReport::Percentile(samples, 0.5));
    report.Set(key + "_p99_ms", BenchReport::Percentile(samples, 0.99));
}

std::string Bench::Counts(const StopsUnderLoad::Samples &samples)
{
    return std::to_string(samples.stops) + " stops (" + std::to_string(samples.stopErrors)
        + " answered Er:, " + std::to_string(samples.stopsNeverWritten)
        + " answered with no STP seen), " + std::to_string(samples.getValues) + " GetValue ("
        + std::to_string(samples.getValueErrors) + " answered Er:), "
        + std::to_string(samples.unanswered) + " never answered";
}

// Quorvant, started anew on the controller at port, once it serves.
void Bench::ServeOn(uint16_t port)
{
    WriteConfig(port);
    const auto started = Clock::now();
    StartQuorvant();
    WaitServing(started);
}

StopsUnderLoad::Settings Bench::StopSettings(double seconds, int reconnections) const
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
void Bench::MeasureStopsUnderLoad()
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
void Bench::MeasureLostAnswers()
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
