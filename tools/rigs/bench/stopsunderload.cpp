#include "stopsunderload.h"

#include "lineconnection.h"
#include "outputreader.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

const std::string kProgramNode = "Quorvant";
// Far enough that no axis reaches it while the part runs (3,000 steps a second).
constexpr int kFarTarget = 1000000;
// An axis without an event for this long is taken as standing: its move failed, and a failed
// move's error answer does not say which axis it was.
constexpr auto kStaleAfter = 2s;
// A move refused because the axis was still busy is asked for again after this.
constexpr auto kMoveRetry = 300ms;
// A move request unanswered for this long is given up.
constexpr auto kMoveAnswerLimit = 5s;
// The longest wait for anything the programs should do within a few seconds.
constexpr auto kPatience = 20s;
// The longest wait between two looks at the clock while requests are due.
constexpr int kPollSliceMs = 20;
// GetValue requests a client asking without pause keeps under way at once.
constexpr int kFloodInFlight = 20;

double Ms(StopsUnderLoad::Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

bool StartsWith(const std::string &text, const std::string &head)
{
    return text.compare(0, head.size(), head) == 0;
}

// The axis of a channel named "A<n>" in an address "Quorvant.A<n>"; -1 for anything else.
int AxisOf(const std::string &address, int axisCount)
{
    const std::string head = kProgramNode + ".A";
    if (!StartsWith(address, head) || address.size() == head.size()
        || address.size() > head.size() + 3)
        return -1;
    int axis = 0;
    for (size_t i = head.size(); i < address.size(); ++i) {
        if (address[i] < '0' || address[i] > '9')
            return -1;
        axis = axis * 10 + (address[i] - '0');
    }
    return axis < axisCount ? axis : -1;
}

const char *Name(bool emergency)
{
    return emergency ? "StopEmergency" : "Stop";
}

} // namespace

StopsUnderLoad::StopsUnderLoad(const Settings &settings, LineConnection &stars,
                               std::unique_ptr<OutputReader> simulatorOutput, Restart restart)
    : s(settings)
    , stars(stars)
    , simulator(std::move(simulatorOutput))
    , restart(std::move(restart))
    , axes(static_cast<size_t>(settings.axisCount))
{
}

StopsUnderLoad::~StopsUnderLoad() = default;

int StopsUnderLoad::RandomInt(int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

bool StopsUnderLoad::Run()
{
    // What the simulator printed before, the speed-table reads at start-up among it. Requests
    // of clients go before those reads, so the program may serve before they are done: the
    // measuring starts once they are.
    OutputReader::Line earlier;
    tableReads = 0;
    while (simulator->Take(earlier))
        if (StartsWith(earlier.text, "> RTB"))
            ++tableReads;
    counting = true;
    const int allReads = s.tableReadsPerAxis * s.axisCount;
    Pump(Clock::now() + kPatience, [this, allReads] { return tableReads >= allReads; });
    counting = false;
    if (!failure.empty())
        return false;
    if (s.pollingSeconds > 0 && !PollingPart())
        return false;
    if (!SteadyPart())
        return false;
    for (int round = 0; round < s.reconnections; ++round)
        if (!Reconnection(true))
            return false;
    for (int round = 0; round < s.queryReconnections; ++round)
        if (!Reconnection(false))
            return false;
    return true;
}

// Every axis moves on the slow controller, which cannot read them all ten times a second: the
// position events a moving axis gets, first with no client asking anything, then with one
// asking without pause.
bool StopsUnderLoad::PollingPart()
{
    keepMoving = true;
    Pump(Clock::now() + 5s, [this] { return MovingAxes() == s.axisCount && AllTaken(); });
    if (!failure.empty())
        return false;
    out.quietEventsPerAxis = CountEvents(s.pollingSeconds);
    flooding = true;
    out.floodEventsPerAxis = CountEvents(s.pollingSeconds);
    flooding = false;
    if (!failure.empty())
        return false;
    if (!Pump(Clock::now() + kPatience, [this] { return Quiet(); })) {
        if (!failure.empty())
            return false;
        out.flood.unanswered += static_cast<int>(getValues.size());
        getValues.clear();
    }
    return true;
}

double StopsUnderLoad::CountEvents(double seconds)
{
    positionEvents = 0;
    const auto start = Clock::now();
    Pump(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
         [] { return false; });
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return positionEvents / elapsed / s.axisCount;
}

bool StopsUnderLoad::SteadyPart()
{
    keepMoving = true;
    // The part is about moving axes, so it starts once the controller has taken every move
    // (busy 1 comes when a move is queued, a position once the controller moves it); else the
    // first stops would wait behind 33 moves still on their way. A few axes that will not
    // start do not hold it up.
    Pump(Clock::now() + 5s, [this] { return MovingAxes() == s.axisCount && AllTaken(); });
    if (!failure.empty())
        return false;
    sending = true;
    nextRequest = Clock::now();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(s.steadySeconds));
    Pump(end, [] { return false; });
    sending = false;
    out.steadySecondsRun = std::chrono::duration<double>(Clock::now() - start).count();
    if (!failure.empty())
        return false;
    if (!Pump(Clock::now() + kPatience, [this] { return Quiet(); })) {
        if (!failure.empty())
            return false;
        out.steady.unanswered += static_cast<int>(stops.size() + getValues.size());
        stops.clear();
        getValues.clear();
    }
    return true;
}

// The controller goes away with every axis moving and comes back at once; the program
// connects again by itself and reads every speed table, and the stops go out as soon as the
// first of those reads reaches the new controller (or, without stops, one GetValue after
// another).
bool StopsUnderLoad::Reconnection(bool withStops)
{
    keepMoving = true;
    Pump(Clock::now() + 5s, [this] { return MovingAxes() == s.axisCount; });
    Pump(Clock::now() + 300ms, [] { return false; });
    keepMoving = false;
    // No move may still wait in the program: a stop rightly waits behind a move asked before it.
    Pump(Clock::now() + kPatience, [this] {
        return std::none_of(axes.begin(), axes.end(), [](const Axis &a) { return a.moveAsked; });
    });
    if (!failure.empty())
        return false;

    // The old output ends with its program, and is read no more.
    simulator.reset();
    simulator = restart();
    if (!simulator) {
        failure = "the simulator could not be started again";
        return false;
    }
    // A new controller has nothing moving; the program fails the moves it knew of.
    for (Axis &axis : axes)
        axis.moving = false;
    tableReads = 0;
    counting = true;
    if (!Pump(Clock::now() + kPatience, [this] { return tableReads > 0; })) {
        if (failure.empty())
            failure = "no speed-table read reached the restarted simulator";
        return false;
    }
    if (withStops) {
        SendStop(RandomInt(1, s.axisCount - 1), RandomInt(0, 1) == 1, Part::Reconnected);
        SendGetValue(RandomInt(0, s.axisCount - 1), Part::Reconnected);
        stopsWhileReading = true;
        nextReconnectStop = Clock::time_point::max();
    } else {
        SendGetValue(RandomInt(0, s.axisCount - 1), Part::QueriesReconnected);
        queriesWhileReading = true;
    }
    const int allReads = s.tableReadsPerAxis * s.axisCount;
    const bool settled = Pump(Clock::now() + kPatience, [this, allReads] {
        return tableReads >= allReads && Quiet();
    });
    stopsWhileReading = false;
    queriesWhileReading = false;
    counting = false;
    if (!failure.empty())
        return false;
    if (!settled) {
        SamplesOf(withStops ? Part::Reconnected : Part::QueriesReconnected).unanswered +=
            static_cast<int>(stops.size() + getValues.size());
        stops.clear();
        getValues.clear();
    }
    ++out.reconnections;
    return true;
}

bool StopsUnderLoad::Pump(Clock::time_point deadline, const std::function<bool()> &done)
{
    std::string line;
    for (;;) {
        Tick();
        if (!failure.empty())
            return false;
        if (done())
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const int wait = static_cast<int>(std::min<long long>(left.count() + 1, kPollSliceMs));
        pollfd fds[2] = {{stars.Fd(), POLLIN, 0}, {simulator->WakeFd(), POLLIN, 0}};
        // While requests are due, the clock is looked at every millisecond.
        const int ready = ::poll(fds, 2, sending || stopsWhileReading ? 1 : wait);
        if (ready < 0 && errno != EINTR) {
            failure = "poll failed";
            return false;
        }
        if (fds[1].revents != 0) {
            simulator->Drain();
            OutputReader::Line output;
            while (simulator->Take(output))
                HandleSimulatorLine(output.at, output.text);
            if (simulator->Ended()) {
                failure = "the simulator ended";
                return false;
            }
        }
        if (fds[0].revents != 0) {
            if (!stars.ReadAvailable()) {
                failure = "the Stars connection ended: " + stars.error();
                return false;
            }
            while (stars.TakeLine(line))
                HandleStarsLine(line);
        }
    }
}

// The simulator prints "> " and each command as it arrives, before it takes its time over it.
void StopsUnderLoad::HandleSimulatorLine(Clock::time_point at, const std::string &line)
{
    if (StartsWith(line, "> RTB")) {
        if (counting)
            ++tableReads;
        else
            ++out.unplannedTableReads;
        return;
    }
    if (!StartsWith(line, "> STP"))
        return;
    const size_t slash = line.find('/');
    const int axis = AxisOf(kProgramNode + ".A" + line.substr(5, slash - 5), s.axisCount);
    const auto it = stops.find(axis);
    if (it == stops.end() || it->second.written)
        return;
    it->second.written = true;
    SamplesOf(it->second.part).stopWritten.push_back(Ms(at - it->second.sentAt));
    if (it->second.part == Part::Reconnected)
        nextReconnectStop = Clock::now() + std::chrono::milliseconds(RandomInt(0, 10));
}

void StopsUnderLoad::HandleStarsLine(const std::string &line)
{
    const size_t blank = line.find(' ');
    const size_t arrow = line.find('>');
    if (blank == std::string::npos || arrow == std::string::npos || arrow > blank)
        return;
    const std::string from = line.substr(0, arrow);
    const std::string to = line.substr(arrow + 1, blank - arrow - 1);
    const std::string body = line.substr(blank + 1);
    const int axis = AxisOf(from, s.axisCount);

    if (to == "System") {
        if (axis < 0)
            return;
        Axis &a = axes[static_cast<size_t>(axis)];
        a.lastEvent = Clock::now();
        if (body == "_ChangedIsBusy 1") {
            a.moving = true;
            a.positionSeen = false;
        } else if (body == "_ChangedIsBusy 0") {
            a.moving = false;
        } else if (a.moving && body.rfind("_ChangedValue ", 0) == 0) {
            a.positionSeen = true;
            if (sending)
                ++out.steadyPositionEvents;
            ++positionEvents;
        }
        return;
    }
    if (to != s.node || body.empty() || body[0] != '@')
        return;
    const std::string word = body.substr(1, body.find(' ') - 1);
    const bool error = body.find(" Er:") != std::string::npos;

    if (word == "SetValue") {
        if (axis < 0)
            return; // a move failed: its axis falls silent and is started again
        Axis &a = axes[static_cast<size_t>(axis)];
        a.moveAsked = false;
        if (error)
            a.retryAt = Clock::now() + kMoveRetry;
        return;
    }
    std::map<int, Request> *waiting = nullptr;
    if (word == "Stop" || word == "StopEmergency")
        waiting = &stops;
    else if (word == "GetValue")
        waiting = &getValues;
    else
        return;
    auto it = waiting->end();
    if (axis >= 0) {
        it = waiting->find(axis);
    } else {
        // An error from the node names no channel: the oldest request of that word.
        for (auto candidate = waiting->begin(); candidate != waiting->end(); ++candidate) {
            const bool same = word == "GetValue"
                || (candidate->second.word == Word::StopEmergency) == (word == "StopEmergency");
            if (same && (it == waiting->end() || candidate->second.sentAt < it->second.sentAt))
                it = candidate;
        }
    }
    if (it == waiting->end())
        return;
    const Request request = it->second;
    waiting->erase(it);
    Answered(request, !error);
}

void StopsUnderLoad::Answered(Request request, bool ok)
{
    Samples &samples = SamplesOf(request.part);
    const double ms = Ms(Clock::now() - request.sentAt);
    if (request.word == Word::GetValue) {
        samples.getValue.push_back(ms);
        if (!ok)
            ++samples.getValueErrors;
        return;
    }
    if (!request.written)
        ++samples.stopsNeverWritten;
    if (ok)
        samples.stopAnswered.push_back(ms);
    else
        ++samples.stopErrors;
}

void StopsUnderLoad::Tick()
{
    const auto now = Clock::now();
    if (keepMoving)
        KeepMoving();
    if (sending && now >= nextRequest) {
        SendRandom();
        nextRequest = now + std::chrono::milliseconds(RandomInt(s.minPauseMs, s.maxPauseMs));
    }
    if (stopsWhileReading && now >= nextReconnectStop
        && tableReads < s.tableReadsPerAxis * s.axisCount) {
        nextReconnectStop = Clock::time_point::max();
        for (int attempt = 0; attempt < 10; ++attempt) {
            const int axis = RandomInt(1, s.axisCount - 1);
            if (stops.count(axis) == 0) {
                SendStop(axis, RandomInt(0, 1) == 1, Part::Reconnected);
                break;
            }
        }
    }
    if (queriesWhileReading && getValues.empty()
        && tableReads < s.tableReadsPerAxis * s.axisCount)
        SendGetValue(RandomInt(0, s.axisCount - 1), Part::QueriesReconnected);
    if (flooding) {
        for (int attempt = 0; attempt < 100 && int(getValues.size()) < kFloodInFlight; ++attempt) {
            const int axis = RandomInt(0, s.axisCount - 1);
            if (getValues.count(axis) == 0)
                SendGetValue(axis, Part::Flood);
        }
    }
}

StopsUnderLoad::Samples &StopsUnderLoad::SamplesOf(Part part)
{
    switch (part) {
    case Part::Steady:
        break;
    case Part::Reconnected:
        return out.reconnected;
    case Part::QueriesReconnected:
        return out.queriesReconnected;
    case Part::Flood:
        return out.flood;
    }
    return out.steady;
}

// Stops go to moving axes other than axis 0, whose stop is the whole controller's.
void StopsUnderLoad::SendRandom()
{
    const int choice = RandomInt(0, 2);
    if (choice < 2) {
        std::vector<int> candidates;
        for (int axis = 1; axis < s.axisCount; ++axis)
            if (IsMoving(axis) && stops.count(axis) == 0)
                candidates.push_back(axis);
        if (!candidates.empty()) {
            const int axis =
                candidates[static_cast<size_t>(RandomInt(0, int(candidates.size()) - 1))];
            SendStop(axis, choice == 1, Part::Steady);
            return;
        }
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int axis = RandomInt(0, s.axisCount - 1);
        if (getValues.count(axis) == 0) {
            SendGetValue(axis, Part::Steady);
            return;
        }
    }
}

void StopsUnderLoad::SendStop(int axis, bool emergency, Part part)
{
    Request request{emergency ? Word::StopEmergency : Word::Stop, axis, Clock::now(), false, part};
    stops[axis] = request;
    ++SamplesOf(part).stops;
    Send(s.node + ">" + kProgramNode + ".A" + std::to_string(axis) + " " + Name(emergency));
}

void StopsUnderLoad::SendGetValue(int axis, Part part)
{
    getValues[axis] = Request{Word::GetValue, axis, Clock::now(), false, part};
    ++SamplesOf(part).getValues;
    Send(s.node + ">" + kProgramNode + ".A" + std::to_string(axis) + " GetValue");
}

void StopsUnderLoad::KeepMoving()
{
    const auto now = Clock::now();
    for (int axis = 0; axis < s.axisCount; ++axis) {
        Axis &a = axes[static_cast<size_t>(axis)];
        if (a.moveAsked && now - a.askedAt < kMoveAnswerLimit)
            continue;
        a.moveAsked = false;
        if (IsMoving(axis) || now < a.retryAt)
            continue;
        a.moveAsked = true;
        a.askedAt = now;
        a.forward = !a.forward;
        ++out.movesStarted;
        Send(s.node + ">" + kProgramNode + ".A" + std::to_string(axis) + " SetValue "
             + std::to_string(a.forward ? kFarTarget : -kFarTarget));
    }
}

bool StopsUnderLoad::Send(const std::string &line)
{
    if (!stars.Send(line + "\n")) {
        failure = "the Stars connection ended: " + stars.error();
        return false;
    }
    return true;
}

bool StopsUnderLoad::IsMoving(int axis) const
{
    const Axis &a = axes[static_cast<size_t>(axis)];
    return a.moving && Clock::now() - a.lastEvent < kStaleAfter;
}

bool StopsUnderLoad::AllTaken() const
{
    return std::all_of(axes.begin(), axes.end(), [](const Axis &a) { return a.positionSeen; });
}

int StopsUnderLoad::MovingAxes() const
{
    int moving = 0;
    for (int axis = 0; axis < s.axisCount; ++axis)
        moving += IsMoving(axis) ? 1 : 0;
    return moving;
}

bool StopsUnderLoad::Quiet() const
{
    return stops.empty() && getValues.empty();
}
