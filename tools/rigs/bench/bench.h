#pragma once

#include "benchcommon.h"
#include "benchreport.h"
#include "outputreader.h"
#include "stopsunderload.h"

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The peers, the floor node and the benchmark's own connections for one way of running
// quorvant; quorvant itself is started and stopped by the measurements.
class Bench
{
public:
    Bench(const Settings &settings, const std::string &mode, BenchReport &report);

    void Run();

private:
    void StartDisplay();

    void StartPeers();

    void WriteConfig() { WriteConfig(simPort); }

    void WriteConfig(uint16_t controllerPort);

    void StartQuorvant();

    // Stops quorvant and waits until the server has let its node go, so that the next one
    // can join under the same name.
    void StopQuorvant();

    // Returns once a request is answered through the controller: it reached quorvant, so the
    // key exchange is done and the controller link serves.
    void WaitServing(Clock::time_point started);

    // The same, false when quorvant does not serve within patience.
    bool Serving(Clock::time_point started, std::chrono::seconds patience);

    // Start-up ends when WaitServing returns.
    void MeasureStartup();

    // Sends one line and waits for the line that starts with answer, skipping others.
    double RoundTrip(LineConnection &connection, const std::string &request,
                     const std::string &answer);

    // The three round trips are taken in turn, so that any drift of the machine hits all
    // three alike.
    void MeasureRoundTrips();

    // Keeps up to window requests under way until count answers from quorvant have come;
    // every other line goes to others. Of them, at most kRemoteWindow may need the controller
    // (those whose request word is GetValue): the program refuses what does not fit its
    // queue, and a benchmark measures requests that are served. Returns the time from the
    // first request to the last answer.
    Clock::duration Burst(int count, int window, const std::function<std::string(int)> &request,
                          const std::function<void(const std::string &)> &others = nullptr);

    // Deferred work (a log written later) belongs to the requests that caused it.
    void Settle();

    void CpuBurst(const std::string &word, int count, int window, const std::string &prefix);

    void MeasureCpuPerRequest();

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
    void StartMoves(const std::vector<int> &axes, double seconds, EventCount &events);

    void WaitIdle(EventCount &events, int wanted);

    void MeasurePolling();

    // Requests of the long run: mostly answered by quorvant itself, every twentieth through
    // the controller, so that the log keeps filling.
    static std::string MixedRequest(int i);

    // A round: a few axes move (and are polled) while a burst of requests goes through.
    void MemoryRound(int round, int requests);

    void MeasureMemory();

    // A simulator that takes its time over each command, its output read as it comes.
    std::unique_ptr<OutputReader> StartSlowSimulator();

    // What one command takes on the slow controller, straight from a client of its own.
    double MeasureCommandTime();

    static void SetPercentiles(BenchReport &report, const std::string &key,
                               const std::vector<double> &samples);

    static std::string Counts(const StopsUnderLoad::Samples &samples);

    // Quorvant, started anew on the controller at port, once it serves.
    void ServeOn(uint16_t port);

    StopsUnderLoad::Settings StopSettings(double seconds, int reconnections) const;

    // Quorvant again, now on a controller that takes its time over each command, with every
    // axis moving, and stops at random; then reconnections with stops at once after them.
    void MeasureStopsUnderLoad();

    // The same on a link that loses one read answer in twenty on its way, as a serial line or a
    // terminal server may, with the stops that go out meanwhile, and the positions that still
    // reach the client.
    void MeasureLostAnswers();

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
