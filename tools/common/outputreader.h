#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

// What a program a tool started prints, read on a thread of its own as it comes, each line
// with the time it arrived: the program never waits on a full pipe while the tool does
// something else, and the time of a line does not depend on when the tool looks.
class OutputReader
{
public:
    using Clock = std::chrono::steady_clock;
    struct Line
    {
        Clock::time_point at;
        std::string text;
    };

    // Takes over fd, the reading end of a socket pair; every line also goes to log.
    OutputReader(int fd, std::ostream &log);
    ~OutputReader();
    OutputReader(const OutputReader &) = delete;
    OutputReader &operator=(const OutputReader &) = delete;

    // The next line that has arrived, without waiting.
    bool Take(Line &line);
    // The next line, waiting up to timeoutMs for it; false when none came or the output ended.
    bool Wait(Line &line, int timeoutMs);
    // The program closed its output and every line has been taken.
    bool Ended();
    // Readable (for poll) once lines have arrived; Take() after Drain() until it says no more.
    int WakeFd() const { return wake; }
    void Drain();

private:
    void Read();
    void Signal();

    int fd;
    int wake;
    std::ostream &log;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Line> lines;
    bool ended = false;
    std::thread reader;
};
