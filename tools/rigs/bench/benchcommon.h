#pragma once

// What the benchmark's parts share: its settings, the figures' constants, and small helpers
// for processes, ports and text.

#include "childprocess.h"
#include "lineconnection.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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


double Micros(Clock::duration d);

double Seconds(Clock::duration d);

void Say(const std::string &text);

// The work folder when the benchmark made it, removed after a run that produced its table.
extern std::string madeWorkFolder;

void RemoveWorkFolder();

// Says what went wrong and ends the run; the programs' logs stay in the work folder.
[[noreturn]] void Fail(const std::string &text);

std::string Join(const std::vector<std::string> &parts, const std::string &separator);

void Interrupted(int);

bool StartsWith(const std::string &text, const std::string &head);

// A port that was free a moment ago; the programs under test take their port as an option.
uint16_t FreePort();

// Connects once the program behind port listens.
std::unique_ptr<LineConnection> ConnectWhenUp(uint16_t port, ChildProcess &program,
                                               const std::string &name);

std::string RandomKeyFile(const std::string &folder);

std::string MachineDescription();
