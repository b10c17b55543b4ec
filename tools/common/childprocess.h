#pragma once

#include <sys/types.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class OutputReader;

// A program a tool starts, as a process of its own: its output in files or read as it comes,
// its CPU time (from the process's CPU clock) and resident size (from /proc), ended on demand.
// Plain POSIX without an event loop, so that the benchmark's own cost stays out of what it
// measures; the soak watches it from its event loop.
class ChildProcess
{
public:
    // Variables set on top of this process's environment; an empty value removes one.
    using Environment = std::vector<std::pair<std::string, std::string>>;

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts program (looked up in PATH when it names no folder) with args in folder (empty:
    // the current one) with env, its standard output and error appended to the given files
    // (empty: discarded). keepFd stays open in the child. False when it could not be started,
    // or the one started before still runs.
    bool Start(const std::string &program, const std::vector<std::string> &args,
               const std::string &folder, const Environment &env, const std::string &outFile,
               const std::string &errFile, int keepFd = -1);
    // As Start, with standard output read as it comes by the reader returned, which writes
    // each line to log as well; standard error is appended to errFile. Null when it could not
    // be started.
    std::unique_ptr<OutputReader> StartReading(const std::string &program,
                                               const std::vector<std::string> &args,
                                               const std::string &folder, const Environment &env,
                                               std::ostream &log, const std::string &errFile);
    // As StartReading, with standard error read along with the output, in the order written.
    std::unique_ptr<OutputReader> StartReadingAll(const std::string &program,
                                                  const std::vector<std::string> &args,
                                                  const std::string &folder,
                                                  const Environment &env, std::ostream &log);
    // Ends the process (SIGTERM, then SIGKILL after a grace time) and reaps it.
    void Stop();
    // Ends it at once, the way a crash or a pulled plug would, and reaps it.
    void Kill();
    // False once it has ended; it is reaped then, and Crashed() and ExitCode() say how.
    bool Running();

    pid_t Pid() const { return pid; }
    // How the last run ended: by a signal, or with an exit code.
    bool Crashed() const;
    int ExitCode() const;
    // Ends every process still running, as Stop() does; for a tool that gives up.
    static void StopAll();
    // Sends SIGTERM to every process still running, without waiting: safe in a signal handler.
    static void TerminateAll();
    // User plus system CPU time of all its threads, in seconds (nanosecond resolution).
    double CpuSeconds() const;
    // Resident set size in KiB; -1 when it cannot be read.
    long ResidentKiB() const;

private:
    std::unique_ptr<OutputReader> StartWithReader(const std::string &program,
                                                  const std::vector<std::string> &args,
                                                  const std::string &folder,
                                                  const Environment &env, std::ostream &log,
                                                  const std::string *errFile);
    // Takes over out and err, which become the child's standard output and error.
    bool Launch(const std::string &program, const std::vector<std::string> &args,
                const std::string &folder, const Environment &env, int out, int err, int keepFd);
    void Reaped(int status);

    pid_t pid = -1;
    int waitStatus = 0;
    // Started and not yet reaped, so that none outlives a tool that ends early.
    static inline std::vector<ChildProcess *> running;
};
