#pragma once

#include <cstddef>
#include <string>

// A byte stream cut into lines, for the tools' line clients and the readers of their programs'
// output: a line ends at a line feed, which is dropped along with a carriage return before it.
// With a longest line, a longer one comes in pieces of that length, so that what is held stays
// bounded whatever the peer sends.
class LineBuffer
{
public:
    static constexpr size_t kNoLimit = std::string::npos;

    explicit LineBuffer(size_t longestLine = kNoLimit) : longest(longestLine) {}

    void Append(const char *bytes, size_t size);
    // The next complete line, or piece of an over-long one, that has arrived.
    bool TakeLine(std::string &line);
    // Bytes held that no line taken so far has included.
    size_t Held() const { return buffer.size() - start; }

private:
    std::string buffer;
    size_t start = 0; // first byte of buffer not yet taken
    size_t longest;
};
