#pragma once

#include <QByteArray>

// Cuts what the Stars server sends into lines. A line of MaxLineSize - 1 bytes or more before
// its line feed is refused as soon as that is known: its first bytes are handed out once, so
// that its sender can be told, and the rest up to its line feed is dropped as it comes, so
// that no line grows the buffer beyond the limit.
class StarsLineReader
{
public:
    // The read limit: a line with its line feed has at most MaxLineSize - 1 bytes.
    static constexpr qsizetype MaxLineSize = 4000;

    enum class Piece {
        None,     // no complete line: more bytes are needed
        Line,     // a line, with its line feed
        Overlong  // the first MaxLineSize - 1 bytes of a line that is too long
    };

    void Append(const QByteArray &bytes);
    // The next piece of what was appended, in out.
    Piece Next(QByteArray &out);
    // Forgets everything; with skipToLineFeed, what comes up to the next line feed is the rest
    // of a line already refused.
    void Restart(bool skipToLineFeed = false);

private:
    QByteArray buffer;
    bool skipping = false;
};
