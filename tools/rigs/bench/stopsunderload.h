#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

class LineConnection;
class OutputReader;

// The benchmark's "stops under load": every axis moves on a controller that takes its time
// over each command, and a client sends Stop, StopEmergency and GetValue at random, stopping
// moving axes and starting them again. It times each stop from the request to the STP the
// controller receives (the simulator's "> STP" line) and to its Ok: answer, and each GetValue
// to its answer; then the same right after reconnections, while every speed table is still to
// be read. It measures, it does not judge.
class StopsUnderLoad
{
public:
    using Clock = std::chrono::steady_clock;

    struct Settings
    {
        std::string node;             // the client's node name
        int axisCount = 33;
        int tableReadsPerAxis = 12;   // the speed-table reads after a reconnection
        double steadySeconds = 20;
        int reconnections = 6;
        // Reconnections after which only GetValue requests go, one after another, while the
        // speed tables are read.
        int queryReconnections = 0;
        // Seconds of each polling window: no client asking, then one asking without pause.
        double pollingSeconds = 0;
        int minPauseMs = 10;          // between two requests of the steady part
        int maxPauseMs = 70;
    };

    // Times in ms from the request.
    struct Samples
    {
        std::vector<double> stopWritten;
        std::vector<double> stopAnswered; // Ok: answers only
        std::vector<double> getValue;     // any answer
        int stops = 0;
        int stopErrors = 0;
        int stopsNeverWritten = 0;
        int getValues = 0;
        int getValueErrors = 0;
        int unanswered = 0;
    };

    struct Results
    {
        Samples steady;
        Samples reconnected;
        Samples queriesReconnected; // GetValue only, while the speed tables are read
        Samples flood;              // GetValue, the client asking without pause
        // Position events per moving axis and second, with no client asking and with one asking
        // without pause; negative when not measured.
        double quietEventsPerAxis = -1;
        double floodEventsPerAxis = -1;
        int reconnections = 0;
        // Speed-table reads seen in the steady part: the program reconnected by itself.
        int unplannedTableReads = 0;
        int movesStarted = 0;
        // Position events of moving axes while the steady part's requests went, and for how
        // long they went.
        int steadyPositionEvents = 0;
        double steadySecondsRun = 0;
    };

    // Kills the simulator, starts it again on the same port and returns its output.
    using Restart = std::function<std::unique_ptr<OutputReader>()>;

    StopsUnderLoad(const Settings &settings, LineConnection &stars,
                   std::unique_ptr<OutputReader> simulatorOutput, Restart restart);
    ~StopsUnderLoad();

    // False, with the reason in error(), when the programs stopped doing what is measured.
    bool Run();
    const Results &results() const { return out; }
    const std::string &error() const { return failure; }

private:
    enum class Word { Stop, StopEmergency, GetValue };
    // The part a request belongs to, and so the samples it goes to.
    enum class Part { Steady, Reconnected, QueriesReconnected, Flood };
    struct Request
    {
        Word word;
        int axis = 0;
        Clock::time_point sentAt;
        bool written = false;
        Part part = Part::Steady;
    };
    struct Axis
    {
        bool moving = false;        // as its busy events say
        bool positionSeen = false;  // a position event since the move began: the controller took it
        Clock::time_point lastEvent;
        bool moveAsked = false;     // a move request waits for its answer
        Clock::time_point askedAt;
        Clock::time_point retryAt;  // no move request before this
        bool forward = true;
    };

    bool Pump(Clock::time_point deadline, const std::function<bool()> &done);
    void HandleSimulatorLine(Clock::time_point at, const std::string &line);
    void HandleStarsLine(const std::string &line);
    void Answered(Request request, bool ok);
    void Tick();
    void SendRandom();
    void SendStop(int axis, bool emergency, Part part);
    void SendGetValue(int axis, Part part);
    Samples &SamplesOf(Part part);
    bool PollingPart();
    double CountEvents(double seconds);
    void KeepMoving();
    bool Send(const std::string &line);
    bool IsMoving(int axis) const;
    int MovingAxes() const;
    bool AllTaken() const;
    bool Quiet() const;
    bool SteadyPart();
    bool Reconnection(bool withStops);
    int RandomInt(int low, int high);

    Settings s;
    LineConnection &stars;
    std::unique_ptr<OutputReader> simulator;
    Restart restart;
    std::mt19937 random{std::random_device{}()};
    Results out;
    std::string failure;

    std::vector<Axis> axes;
    std::map<int, Request> stops;     // by axis, at most one each
    std::map<int, Request> getValues; // by axis, at most one each
    bool sending = false;             // the steady part's random requests
    bool keepMoving = false;          // start moves again on axes that stand
    Clock::time_point nextRequest;
    // After a reconnection: reads seen at the new simulator, and one stop at a time.
    bool counting = false;
    int tableReads = 0;
    bool stopsWhileReading = false;
    Clock::time_point nextReconnectStop;
    // After a reconnection: one GetValue after another while reads are still to come.
    bool queriesWhileReading = false;
    // The polling windows: GetValue kept in flight, and the position events counted.
    bool flooding = false;
    int positionEvents = 0;
};
