/*
 * Runs child programs with their output sent to files or a given descriptor, ends them, and reads
 * their CPU time and memory. A positive pid means a child that has not been reaped; Launch sets it
 * and enters the object in the shared list running. Running and Stop reap the child and call
 * Forget, which undoes both, because the system may give a reaped number to another process. The
 * list has no lock, so calls that change it must not overlap.
 */
#include "childprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

// An empty name discards the output. Files are appended to, so a restarted program adds to its
// earlier log. The close-on-exec flag keeps these descriptors out of other children; the copies
// made by dup2 in Launch do not carry it.
int OpenOutput(const std::string &file)
{
    return ::open(file.empty() ? "/dev/null" : file.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void SleepMs(int ms)
{
    // nanosleep wants less than a full second in the second field: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

} // namespace

ChildProcess::~ChildProcess()
{
    // Destroying the object ends its child, and may wait about three seconds for it.
    Stop();
}

void ChildProcess::StopAll()
{
    // Stop removes the process from running through Forget, so the loop needs a copy of the list.
    const std::vector<ChildProcess *> all = running;
    for (ChildProcess *process : all)
        process->Stop();
}

void ChildProcess::TerminateAll()
{
    // Only sends the signal and waits for nothing; the children stay listed until Running or Stop
    // reaps them.
    for (ChildProcess *process : running)
        if (process->pid > 0)
            ::kill(process->pid, SIGTERM);
}

bool ChildProcess::Start(const std::string &program, const std::vector<std::string> &args,
                         const std::string &folder,
                         const std::vector<std::pair<std::string, std::string>> &env,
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

bool ChildProcess::StartWithOutput(const std::string &program,
                                   const std::vector<std::string> &args, int outFd,
                                   const std::string &errFile)
{
    // A duplicate is made because Launch closes what it is given; the caller's own descriptor
    // stays open.
    const int out = ::fcntl(outFd, F_DUPFD_CLOEXEC, 0);
    const int err = OpenOutput(errFile);
    if (out < 0 || err < 0) {
        if (out >= 0)
            ::close(out);
        if (err >= 0)
            ::close(err);
        return false;
    }
    return Launch(program, args, std::string(), {}, out, err, -1);
}

bool ChildProcess::Launch(const std::string &program, const std::vector<std::string> &args,
                          const std::string &folder,
                          const std::vector<std::pair<std::string, std::string>> &env, int out,
                          int err, int keepFd)
{
    // Everything the child needs is built before the fork.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // The pointers lead into argStrings, so they are taken only when it is complete: a later
    // insertion could move the texts.
    std::vector<char *> argv;
    for (std::string &arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid = ::fork();
    if (pid < 0) {
        ::close(out);
        ::close(err);
        return false;
    }
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Clearing the close-on-exec flag lets this descriptor survive execvp under the same
        // number. It happens in the child, so the parent's copy keeps its flag.
        if (keepFd >= 0)
            ::fcntl(keepFd, F_SETFD, 0);
        // An empty value removes the variable from the child's environment; any other value
        // replaces it.
        for (const auto &variable : env) {
            if (variable.second.empty())
                ::unsetenv(variable.first.c_str());
            else
                ::setenv(variable.first.c_str(), variable.second.c_str(), 1);
        }
        // A failure here or in execvp comes after the fork, so the caller still gets true and sees
        // only a child that ends early, with 126 for the folder or 127 for the program. _exit
        // leaves the parent's copied stdio buffers unwritten.
        if (!folder.empty() && ::chdir(folder.c_str()) != 0)
            ::_exit(126);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    running.push_back(this);
    return true;
}

bool ChildProcess::Running()
{
    if (pid <= 0)
        return false;
    int status = 0;
    // waitpid gives 0 while the child runs and its pid once it has ended. That call also reaps it,
    // so pid has to be forgotten at once.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        Forget();
        return false;
    }
    return true;
}

void ChildProcess::Stop()
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // The child has about three seconds, checked every 10 ms, to end by itself. After that
    // SIGKILL, which it cannot catch, makes the blocking wait below come to an end.
    for (int waited = 0; waited < 3000; waited += 10) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            Forget();
            return;
        }
        SleepMs(10);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    Forget();
}

void ChildProcess::Forget()
{
    pid = -1;
    running.erase(std::remove(running.begin(), running.end(), this), running.end());
}

double ChildProcess::CpuSeconds() const
{
    // The process's CPU clock counts in nanoseconds, threads that have ended included; the
    // times in /proc/PID/stat count in clock ticks of 10 ms, too coarse for a few seconds of
    // polling.
    clockid_t clock = 0;
    timespec used{};
    // clock_getcpuclockid returns an error number instead of -1, hence the comparison with 0. The
    // result of -1 cannot be mistaken for a time.
    if (pid <= 0 || ::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
        return -1;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

long ChildProcess::ResidentKiB() const
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Searching from position 0 only tests the start of the line. strtol skips the blanks and
        // stops at the unit, so "VmRSS:   5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    // Reached when the status file cannot be opened or has no such line, as for a process that has
    // ended.
    return -1;
}
