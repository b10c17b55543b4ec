// Drives the real quorvant between the project's controller simulator and Stars server
// stand-in, as separate processes on loopback, and measures what it adds to a round trip,
// what it costs in CPU and memory, how long it takes to start, and how soon its stops reach a
// controller that takes its time over each command; scripts/bench runs it.

#include "bench.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The caller picks the stream and then the exit code: --help prints to stdout and exits 0, a wrong
// command line prints to stderr and exits 2.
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

// Resolves symbolic links and relative parts against the current folder. realpath needs the path
// to exist, so a mistyped folder ends the run here, before any program starts.
std::string FullPath(const std::string &path)
{
    char *full = ::realpath(path.c_str(), nullptr);
    if (!full)
        Fail("no such file or folder: " + path);
    std::string result = full;
    // realpath was given no buffer and allocated one with malloc, so it is released with free once
    // the string holds a copy.
    std::free(full);
    return result;
}

// Empty parts are dropped, so "offscreen,,xvfb," gives the same two parts as "offscreen,xvfb".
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

// Reads the options from left to right, a later one replacing what an earlier one set, and derives
// the program paths only after the last. Help and usage errors exit from in here, so main gets
// only settings that passed the checks.
Settings ParseOptions(int argc, char *argv[])
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            Usage(stdout);
            std::exit(0);
        }
        // Takes no value, so it is handled before the test for a following argument. It overwrites
        // the numbers set so far: "--smoke --starts 3" times three start-ups, "--starts 3 --smoke"
        // only one.
        if (option == "--smoke") {
            s.roundTrips = 100;
            s.localBurst = 300;
            s.remoteBurst = 100;
            s.pollSeconds = 1;
            // MeasureMemory spends this count twice, once as plain GetValue requests and once in
            // its first mixed round, so 400 requests go before the first reading here.
            s.warmup = 200;
            s.longRun = 500;
            s.starts = 1;
            // The rounds and the length of their moves have no option of their own. The long run
            // is divided among the rounds: 500 requests in 2 rounds make 250 each.
            s.rounds = 2;
            s.roundMoves = 0.3;
            s.stopSeconds = 2;
            s.reconnections = 1;
            s.lostSeconds = 2;
            s.pollingSeconds = 1;
            continue;
        }
        // Every option from here on needs a value, so one that ends the command line is a usage
        // error.
        if (i + 1 >= argc) {
            Usage(stderr);
            std::exit(2);
        }
        const std::string value = argv[++i];
        // Called only in the branches of numeric options, so a path or label is never parsed as a
        // number. Text without leading digits gives 0 and is refused, as is a value too large for
        // long, which strtol clamps. The upper limit fits an int, so the cast loses nothing.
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
    // The one option without a default; the paths below are built from it.
    if (s.binDir.empty()) {
        Usage(stderr);
        std::exit(2);
    }
    // quorvant runs in a folder of its own, so every program is named by its full path.
    s.binDir = FullPath(s.binDir);
    // The default is built from binDir, which must be absolute by now. A path given by the user is
    // resolved against the current folder instead.
    s.quorvant = s.quorvant.empty() ? s.binDir + "/src/quorvant" : FullPath(s.quorvant);
    s.ariesSim = s.binDir + "/tools/aries-sim/aries-sim";
    s.starsServer = s.binDir + "/tools/stars-server/stars-server";
    s.floorNode = s.binDir + "/tools/rigs/bench/floor-node";
    s.controllerRelay = s.binDir + "/tools/controller-relay/controller-relay";
    // Checked before any mode runs, so a typo in the second mode does not surface only after the
    // first has been measured.
    for (const std::string &mode : s.modes)
        if (mode != "offscreen" && mode != "xvfb")
            Fail("unknown mode " + mode + " (offscreen or xvfb)");
    return s;
}

} // namespace

int main(int argc, char *argv[])
{
    Settings s = ParseOptions(argc, argv);
    // Installed before the work folder is made and before any Bench runs.
    std::signal(SIGINT, Interrupted);
    std::signal(SIGTERM, Interrupted);
    // An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in place, so it needs the
    // string's own writable buffer, and pattern then holds the real name.
    if (s.work.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvant-bench.XXXXXX";
        if (!::mkdtemp(pattern.data()))
            Fail("cannot make a work folder");
        s.work = pattern;
        // Set only for a folder made here; one named with --work is not recorded.
        madeWorkFolder = pattern;
    } else if (::mkdir(s.work.c_str(), 0700) != 0 && errno != EEXIST) {
        // A folder that already exists is accepted. mkdir makes one level only, so the parent must
        // be there.
        Fail("cannot make " + s.work);
    }

    BenchReport report;
    report.Note("machine", MachineDescription());
    if (!s.label.empty())
        report.Note("measured", s.label);
    // Built from the settings in force, so a smoke run shows its reduced counts. The casts to int
    // keep std::to_string from printing a floating-point 20 as 20.000000.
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
    // The column has to be added before its Bench runs, because figures belong to the last column.
    // The Bench is a temporary, destroyed before the next mode begins, so the modes run one after
    // another in the order given.
    for (const std::string &mode : s.modes) {
        report.AddColumn(mode);
        Bench(s, mode, report).Run();
    }

    // Printed before the JSON is tried, so a file that cannot be written does not cost the
    // figures.
    const std::string table = report.Table();
    std::fputs(table.c_str(), stdout);
    if (!s.json.empty()) {
        // A stream that failed to open ignores the output and stays failed, so the single test
        // after writing covers opening too.
        std::ofstream json(s.json);
        json << report.Json();
        if (!json)
            Fail("cannot write " + s.json);
    }
    RemoveWorkFolder();
    // Tested last, so a report with gaps has already been printed and written when the run fails.
    if (!report.Complete())
        Fail("some figures are missing");
    return 0;
}
