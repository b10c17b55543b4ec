/*
 * Reads a program's output on a thread of its own and hands the lines to the tool. Read cuts the
 * bytes into lines, logs them and queues them under the mutex; Take and Wait remove them from the
 * front. Each batch is announced twice, through the condition variable for Wait and through an
 * eventfd for a tool that polls.
 */
#include "outputreader.h"

#include "linebuffer.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// The thread starts in the last initializer, and reader is also the last member declared, so
// everything that Read() uses exists by then. log must outlive this object.
OutputReader::OutputReader(int fd, std::ostream &log)
    : fd(fd)
    , wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , log(log)
    , reader(&OutputReader::Read, this)
{
}

OutputReader::~OutputReader()
{
    // Wakes the reading thread if the program is still writing.
    ::shutdown(fd, SHUT_RDWR);
    // The thread must be gone before fd and wake are closed, since it uses both.
    reader.join();
    ::close(fd);
    ::close(wake);
}

void OutputReader::Drain()
{
    uint64_t count = 0;
    // The first read resets the counter to zero; the next one fails because the descriptor does
    // not block, which ends the loop.
    while (::read(wake, &count, sizeof count) > 0) {
    }
}

void OutputReader::Signal()
{
    const uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void OutputReader::Read()
{
    LineBuffer received;
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Taken once per chunk and before the lock, so lines that one read completes share a time
        // and waiting for the mutex does not delay it.
        const auto now = Clock::now();
        received.Append(chunk, static_cast<size_t>(got));
        std::lock_guard<std::mutex> lock(mutex);
        while (received.TakeLine(text)) {
            log << text << '\n';
            lines.push_back(Line{now, std::move(text)});
        }
        arrived.notify_all();
        Signal();
    }
    std::lock_guard<std::mutex> lock(mutex);
    log.flush();
    ended = true;
    arrived.notify_all();
    Signal();
}

bool OutputReader::Take(Line &line)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (lines.empty())
        return false;
    line = std::move(lines.front());
    lines.pop_front();
    return true;
}

bool OutputReader::Wait(Line &line, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return !lines.empty() || ended; })
        || lines.empty())
        return false;
    line = std::move(lines.front());
    lines.pop_front();
    return true;
}

bool OutputReader::Ended()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The output may have ended while lines are still queued, so both are checked.
    return ended && lines.empty();
}
