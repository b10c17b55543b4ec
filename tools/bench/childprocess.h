#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// A program the benchmark starts: its own process, its output in files, its CPU time (from the
// process's CPU clock) and resident size (from /proc).
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts program (looked up in PATH when it names no folder) with args in folder (empty: the current one), with the variables of env
    // set on top of this process's environment (an empty value removes the variable), its
    // standard output and error appended to the given files (empty: discarded). keepFd stays
    // open in the child. False when it could not be started.
    bool Start(const std::string &program, const std::vector<std::string> &args,
               const std::string &folder,
               const std::vector<std::pair<std::string, std::string>> &env,
               const std::string &outFile, const std::string &errFile, int keepFd = -1);
    // As Start, with standard output going to outFd (a pipe or socket the caller reads), in
    // this process's folder and environment.
    bool StartWithOutput(const std::string &program, const std::vector<std::string> &args,
                         int outFd, const std::string &errFile);
    // Ends the process (SIGTERM, then SIGKILL after a grace time) and reaps it.
    void Stop();
    bool Running();

    pid_t Pid() const { return pid; }
    // Ends every process still running, as Stop() does; for a benchmark that gives up.
    static void StopAll();
    // Sends SIGTERM to every process still running, without waiting: safe in a signal handler.
    static void TerminateAll();
    // User plus system CPU time of all its threads, in seconds (nanosecond resolution).
    double CpuSeconds() const;
    // Resident set size in KiB.
    long ResidentKiB() const;

private:
    // Takes over out and err, which become the child's standard output and error.
    bool Launch(const std::string &program, const std::vector<std::string> &args,
                const std::string &folder,
                const std::vector<std::pair<std::string, std::string>> &env, int out, int err,
                int keepFd);
    void Forget();

    pid_t pid = -1;
    // Started and not yet stopped, so that none outlives a benchmark that ends early.
    static inline std::vector<ChildProcess *> running;
};
