/*
 * Carries text lines over a blocking loopback TCP socket. Received bytes go from ReadAvailable
 * into the LineBuffer, and TakeLine cuts lines from it; ReadLine joins the two, waiting in Fill
 * when no whole line is held. Connect must succeed before anything else is called, and JoinStars
 * comes before other traffic because it takes the first line received as the challenge. Failures
 * of the socket calls leave their reason in lastError.
 */
#include "lineconnection.h"

#include "starskeys.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

LineConnection::~LineConnection()
{
    if (fd >= 0)
        ::close(fd);
}

bool LineConnection::Connect(uint16_t port)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lastError = std::strerror(errno);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        lastError = std::strerror(errno);
        ::close(fd);
        fd = -1;
        return false;
    }
    // Requests are single small lines; each must leave at once, as a client's would.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

bool LineConnection::JoinStars(const std::string &node, const std::vector<std::string> &keys,
                               int timeoutMs)
{
    std::string challenge;
    // timeoutMs applies to the challenge and the verdict separately, so joining can take about
    // twice as long.
    if (keys.empty() || !ReadLine(challenge, timeoutMs)) {
        lastError = "no challenge from the server";
        return false;
    }
    const int number = StarsKeys::challenge(challenge);
    const std::string &key = keys[size_t(StarsKeys::index(number, int(keys.size())))];
    if (!Send(node + ' ' + key + '\n'))
        return false;
    std::string verdict;
    if (!ReadLine(verdict, timeoutMs)) {
        lastError = "no verdict from the server";
        return false;
    }
    if (StarsKeys::refuses(verdict)) {
        lastError = "refused: " + verdict;
        return false;
    }
    return true;
}

bool LineConnection::Send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // The kernel may accept only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL
        // turns a write to a closed connection into an EPIPE error instead of a SIGPIPE that would
        // end the tool.
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            lastError = std::strerror(errno);
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool LineConnection::WaitReadable(int timeoutMs) const
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // A hang-up or socket error counts as readable too, so that the next read finds out about
        // it. After an interruption the wait starts again with the full timeout.
        return ready > 0;
    }
}

bool LineConnection::Fill(int timeoutMs)
{
    if (ended || !WaitReadable(timeoutMs))
        return false;
    return ReadAvailable();
}

bool LineConnection::ReadAvailable()
{
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            lines.Append(chunk, static_cast<size_t>(got));
            // A chunk that is not full means the socket was most likely emptied, which saves a
            // further recv call. A full one is followed by another read, and EAGAIN then ends the
            // loop.
            if (static_cast<size_t>(got) < sizeof chunk)
                return true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // The end is final: Fill() fails at once from now on, while TakeLine() still gives the
        // lines already held.
        ended = true;
        lastError = got == 0 ? "connection closed" : std::strerror(errno);
        return false;
    }
}

bool LineConnection::TakeLine(std::string &line)
{
    return lines.TakeLine(line);
}

bool LineConnection::ReadLine(std::string &line, int timeoutMs)
{
    // Held lines come first, without touching the socket. The timeout starts anew with each
    // Fill(), so a line that arrives in pieces may take longer in all.
    while (!TakeLine(line)) {
        if (!Fill(timeoutMs))
            return false;
    }
    return true;
}
