#include "linebuffer.h"

#include <algorithm>
#include <cstring>

void LineBuffer::Append(const char *bytes, size_t size)
{
    // Taken lines are dropped only once they are half of what is held, so that taking a line
    // does not move the rest each time.
    if (start > 0 && start * 2 > buffer.size()) {
        buffer.erase(0, start);
        start = 0;
    }
    buffer.append(bytes, size);
}

bool LineBuffer::TakeLine(std::string &line)
{
    const size_t held = buffer.size() - start;
    // A line of the longest length still comes whole when its line feed follows.
    const size_t searched = longest == kNoLimit ? held : std::min(held, longest + 1);
    const char *first = buffer.data() + start;
    const auto *feed = static_cast<const char *>(std::memchr(first, '\n', searched));
    if (!feed) {
        if (longest == kNoLimit || held <= longest)
            return false;
        line.assign(buffer, start, longest);
        start += longest;
        return true;
    }
    const size_t end = start + static_cast<size_t>(feed - first);
    size_t stop = end;
    if (stop > start && buffer[stop - 1] == '\r')
        --stop;
    line.assign(buffer, start, stop - start);
    start = end + 1;
    return true;
}
