/*
 * Small helpers that the benchmark's parts share: time conversion, messages, text, free ports,
 * connecting to a program just started, keys and a description of the machine. Helpers that cannot
 * go on end the whole run through Fail, so their callers get no error value to check.
 */
#include "benchcommon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

double Micros(Clock::duration d)
{
    // A floating-point duration keeps the fraction that a cast to whole microseconds would cut:
    // 1500 ns gives 1.5.
    return std::chrono::duration<double, std::micro>(d).count();
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void Say(const std::string &text)
{
    std::fprintf(stderr, "bench: %s\n", text.c_str());
}

// The work folder when the benchmark made it, removed after a run that produced its table.
std::string madeWorkFolder;

void RemoveWorkFolder()
{
    // Empty means that the benchmark did not make the folder, and then nothing is deleted.
    if (!madeWorkFolder.empty())
        std::system(("rm -rf '" + madeWorkFolder + "'").c_str());
}

std::string Join(const std::vector<std::string> &parts, const std::string &separator)
{
    std::string joined;
    for (const std::string &part : parts)
        joined += (joined.empty() ? "" : separator) + part;
    return joined;
}

// The programs' logs stay in the work folder for a look at what went wrong.
[[noreturn]] void Fail(const std::string &text)
{
    std::fprintf(stderr, "bench: FAILED: %s\n", text.c_str());
    // No program the run started may outlive it.
    ChildProcess::StopAll();
    // exit does not unwind the stack, so destructors of local objects do not run; the children are
    // stopped explicitly before it.
    std::exit(1);
}

void Interrupted(int)
{
    // _exit skips exit handlers and static destructors, which must not run from a signal handler.
    ChildProcess::TerminateAll();
    ::_exit(130);
}

bool StartsWith(const std::string &text, const std::string &head)
{
    // A text shorter than head compares unequal, so no length check is needed; an empty head
    // matches every text.
    return text.compare(0, head.size(), head) == 0;
}

// A port that was free a moment ago; the programs under test take their port as an option.
uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the zeroed address, so bind lets the system choose one and getsockname
    // reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        Fail("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// Connects once the program behind port listens.
std::unique_ptr<LineConnection> ConnectWhenUp(uint16_t port, ChildProcess &program,
                                               const std::string &name)
{
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        // Each try takes a new connection object, 10 ms apart. Running is asked only after a
        // failed connect, so a program that died at start is reported at once instead of after the
        // full 10 s.
        auto connection = std::make_unique<LineConnection>();
        if (connection->Connect(port))
            return connection;
        if (!program.Running())
            Fail(name + " ended at start");
        std::this_thread::sleep_for(10ms);
    }
    Fail(name + " does not listen on port " + std::to_string(port));
}

std::string RandomKeyFile(const std::string &folder)
{
    std::random_device device;
    std::ostringstream keys;
    // Five lines of 16 hexadecimal digits, each made of two 32-bit random numbers.
    for (int i = 0; i < 5; ++i) {
        char key[40];
        std::snprintf(key, sizeof key, "%08x%08x", device(), device());
        keys << key << '\n';
    }
    const std::string path = folder + "/Quorvant.key";
    // The temporary stream closes at the end of this statement, so the keys are in the file before
    // its mode is changed.
    std::ofstream(path) << keys.str();
    ::chmod(path.c_str(), 0600);
    return path;
}

std::string MachineDescription()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model = "unknown CPU";
    while (std::getline(cpuinfo, line)) {
        if (StartsWith(line, "model name")) {
            // Skips the colon and the space after it. The file repeats this line for each
            // processor, so the first one is enough.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname system{};
    ::uname(&system);
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores, Linux "
        + system.release;
}
