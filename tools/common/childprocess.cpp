/*
 * Starts programs with fork and exec, watches them and ends them. Start, StartReading and
 * StartReadingAll prepare the descriptors for standard output and error and hand them to Launch,
 * which does the fork. From then on pid is positive until the process has been reaped. Running,
 * Stop and Kill collect the wait status and pass it to Reaped, which keeps it for Crashed and
 * ExitCode. Launch enters the object in the static list running and Reaped takes it out again,
 * which is how StopAll and TerminateAll find the live processes.
 */
#include "childprocess.h"

#include "outputreader.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

extern char **environ;

namespace {

using namespace std::chrono_literals;

// How long a process may take over its SIGTERM before it gets SIGKILL.
constexpr std::chrono::milliseconds kStopGrace = 5s;
constexpr std::chrono::milliseconds kStopPoll = 10ms;

int OpenOutput(const std::string &file)
{
    // O_APPEND puts each write at the current end, so giving the same file for output and error
    // mixes the two instead of overwriting one with the other. O_CLOEXEC keeps this descriptor out
    // of other children; the copy that dup2 makes in the child stays open.
    return ::open(file.empty() ? "/dev/null" : file.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// This process's environment with env applied, as "NAME=value" strings.
std::vector<std::string> ChildEnvironment(const ChildProcess::Environment &env)
{
    std::vector<std::string> variables;
    for (char **variable = environ; *variable; ++variable)
        variables.emplace_back(*variable);
    for (const auto &[name, value] : env) {
        // The equals sign is part of the prefix, so that setting PATH removes "PATH=/bin" but
        // leaves "PATHEXT=x" alone. The old entry goes first, so a name given twice in env ends up
        // with its last value.
        const std::string prefix = name + '=';
        variables.erase(std::remove_if(variables.begin(), variables.end(),
                                       [&](const std::string &v) { return v.rfind(prefix, 0) == 0; }),
                        variables.end());
        if (!value.empty())
            variables.push_back(prefix + value);
    }
    return variables;
}

// The null-terminated array that exec expects. The pointers lead into strings itself, which must
// neither change nor go away while they are in use.
std::vector<char *> Pointers(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &string : strings)
        pointers.push_back(string.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ChildProcess::~ChildProcess()
{
    Stop();
}

void ChildProcess::StopAll()
{
    // A copy, because each Stop() takes its process out of running through Reaped() and would
    // upset a loop over the list itself.
    const std::vector<ChildProcess *> all = running;
    for (ChildProcess *process : all)
        process->Stop();
}

void ChildProcess::TerminateAll()
{
    // Nothing is reaped here: the processes stay in running until Running(), Stop() or Kill()
    // collects them.
    for (ChildProcess *process : running)
        if (process->pid > 0)
            ::kill(process->pid, SIGTERM);
}

bool ChildProcess::Start(const std::string &program, const std::vector<std::string> &args,
                         const std::string &folder, const Environment &env,
                         const std::string &outFile, const std::string &errFile, int keepFd)
{
    const int out = OpenOutput(outFile);
    const int err = OpenOutput(errFile);
    if (out < 0 || err < 0) {
        if (out >= 0)
            ::close(out);
        if (err >= 0)
            ::close(err);
        return false;
    }
    return Launch(program, args, folder, env, out, err, keepFd);
}

std::unique_ptr<OutputReader> ChildProcess::StartReading(const std::string &program,
                                                         const std::vector<std::string> &args,
                                                         const std::string &folder,
                                                         const Environment &env,
                                                         std::ostream &log,
                                                         const std::string &errFile)
{
    return StartWithReader(program, args, folder, env, log, &errFile);
}

std::unique_ptr<OutputReader> ChildProcess::StartReadingAll(const std::string &program,
                                                            const std::vector<std::string> &args,
                                                            const std::string &folder,
                                                            const Environment &env,
                                                            std::ostream &log)
{
    return StartWithReader(program, args, folder, env, log, nullptr);
}

std::unique_ptr<OutputReader> ChildProcess::StartWithReader(const std::string &program,
                                                            const std::vector<std::string> &args,
                                                            const std::string &folder,
                                                            const Environment &env,
                                                            std::ostream &log,
                                                            const std::string *errFile)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return nullptr;
    // Launch closes out and err separately, so a shared output needs a second descriptor for the
    // same socket end rather than the same number twice.
    const int err = errFile ? OpenOutput(*errFile) : ::fcntl(pair[1], F_DUPFD_CLOEXEC, 0);
    if (err < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return nullptr;
    }
    // Launch has closed pair[1] and err by the time it returns, even when it fails, so only the
    // reading end is left to close here. With the parent's copy of pair[1] gone, the reader sees
    // the end of the output once no process holds the writing end any more.
    if (!Launch(program, args, folder, env, pair[1], err, -1)) {
        ::close(pair[0]);
        return nullptr;
    }
    return std::make_unique<OutputReader>(pair[0], log);
}

bool ChildProcess::Launch(const std::string &program, const std::vector<std::string> &args,
                          const std::string &folder, const Environment &env, int out, int err,
                          int keepFd)
{
    // One process at a time: the last one is reaped before the next starts.
    if (Running()) {
        ::close(out);
        ::close(err);
        return false;
    }
    // Everything the child needs is built before the fork: other threads may hold locks that
    // the child would wait for.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // argv and envp point into argStrings and envStrings, so all four must live until the child
    // has called exec.
    std::vector<char *> argv = Pointers(argStrings);
    std::vector<std::string> envStrings = ChildEnvironment(env);
    std::vector<char *> envp = Pointers(envStrings);

    // The child reports a failed exec here; a successful one closes it unwritten.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(out);
        ::close(err);
        return false;
    }
    pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Clears the close-on-exec flag in the child only; the parent's descriptor keeps its flag.
        if (keepFd >= 0)
            ::fcntl(keepFd, F_SETFD, 0);
        // The folder is changed before exec, so a relative program path with a slash in it is
        // resolved from folder. A failed chdir skips the exec and is reported the same way.
        if (folder.empty() || ::chdir(folder.c_str()) == 0)
            ::execvpe(program.c_str(), argv.data(), envp.data());
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(report[1]);
    int error = 0;
    ssize_t got = -1;
    if (pid > 0) {
        // Blocks until exec closes the child's writing end (got is 0) or the child sends its errno
        // (got is positive). This needs the parent's own copy of report[1] closed first, or the
        // end would never be seen.
        do
            got = ::read(report[0], &error, sizeof error);
        while (got < 0 && errno == EINTR);
    }
    ::close(report[0]);
    if (pid < 0)
        return false;
    // The child never became the program: it is reaped here, and the object never enters running.
    if (got > 0) {
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return false;
    }
    // Clears the result of the previous run. Until this one is reaped, Crashed() gives false and
    // ExitCode() gives 0, so neither says anything before Running() has returned false.
    waitStatus = 0;
    running.push_back(this);
    return true;
}

bool ChildProcess::Running()
{
    if (pid <= 0)
        return false;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has ended.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        Reaped(status);
        return false;
    }
    return true;
}

void ChildProcess::Stop()
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // Polls up to 500 times, 5 s in steps of 10 ms, and so returns soon after the program ends. A
    // program that outlasts this goes on to Kill().
    for (auto waited = 0ms; waited < kStopGrace; waited += kStopPoll) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            Reaped(status);
            return;
        }
        std::this_thread::sleep_for(kStopPoll);
    }
    Kill();
}

void ChildProcess::Kill()
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught or ignored, so this wait has no time limit; it is only taken up
    // again after a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Reaped(status);
}

void ChildProcess::Reaped(int status)
{
    waitStatus = status;
    // Once reaped, the system may give the number to another process. With -1 here, later calls of
    // Stop(), Kill() and the measuring methods return early instead of reaching a stranger.
    pid = -1;
    running.erase(std::remove(running.begin(), running.end(), this), running.end());
}

bool ChildProcess::Crashed() const
{
    // A program that dies of the SIGTERM from Stop() counts as crashed too; one that catches it
    // and exits does not.
    return WIFSIGNALED(waitStatus);
}

int ChildProcess::ExitCode() const
{
    // After exit(3) this is 3; after a death by signal it is -1.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

double ChildProcess::CpuSeconds() const
{
    // The process's CPU clock counts in nanoseconds, threads that have ended included; the
    // times in /proc/PID/stat count in clock ticks of 10 ms, too coarse for a few seconds of
    // polling.
    clockid_t clock = 0;
    timespec used{};
    if (pid <= 0 || ::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
        return -1;
    // For example, 2 s and 500000000 ns give 2.5.
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

long ChildProcess::ResidentKiB() const
{
    if (pid <= 0)
        return -1;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line reads like "VmRSS:   1234 kB": strtol starts after the six characters of the
        // name, skips the blanks and stops at the unit, giving 1234. A process that has ended but
        // is not yet reaped has no such line, which gives -1.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}
