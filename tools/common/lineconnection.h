#pragma once

#include "linebuffer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One TCP connection on loopback that sends and receives text lines, on plain POSIX sockets
// with no event loop, so that its own cost stays out of what the benchmark measures. It joins
// a Stars server by the same rules as the line client of the event loop (StarsLineClient).
class LineConnection
{
public:
    LineConnection() = default;
    ~LineConnection();
    LineConnection(const LineConnection &) = delete;
    LineConnection &operator=(const LineConnection &) = delete;

    // Connects to 127.0.0.1:port; false (with the reason in error()) when it cannot.
    bool Connect(uint16_t port);
    // Joins a Stars server as node with the key that its challenge picks out of keys.
    bool JoinStars(const std::string &node, const std::vector<std::string> &keys,
                   int timeoutMs);

    // Writes all of bytes; false when the connection is gone.
    bool Send(std::string_view bytes);
    // The next line without its line feed (and a CR before it); false when none came within
    // timeoutMs (a negative timeout waits for ever) or the connection ended.
    bool ReadLine(std::string &line, int timeoutMs);
    // Takes what the socket holds without waiting; false when the connection ended.
    bool ReadAvailable();
    // The next complete line already received, without waiting.
    bool TakeLine(std::string &line);
    // Waits until the socket is readable (true) or timeoutMs passed (false).
    bool WaitReadable(int timeoutMs) const;

    int Fd() const { return fd; }
    const std::string &error() const { return lastError; }

private:
    bool Fill(int timeoutMs);

    int fd = -1;
    LineBuffer lines;
    bool ended = false;
    std::string lastError;
};
