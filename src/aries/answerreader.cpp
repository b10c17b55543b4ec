#include "aries/answerreader.h"

#include <QIODevice>

#include <cstring>

namespace {
// One read from the device takes at most this many bytes, the terminating NUL included.
constexpr qint64 kReadSize = 2047;
} // namespace

void AnswerReader::Read(QIODevice &device,
                        const std::function<bool(QByteArrayView line, bool dropped)> &handle)
{
    // Every complete line is handled now, in arrival order: a line left in the device would
    // wait for a notification that may never come.
    for (;;) {
        const qint64 size = device.readLine(readBuffer, kReadSize);
        if (size <= 0)
            return;
        if (!AppendPiece(size))
            continue;
        const bool dropped = discardingLine;
        // Copied out, as handling it may start a new connection and clear what is held.
        const QByteArray line = dropped ? QByteArray()
                                        : QByteArray(pendingAnswer, pendingLength - 2);
        Clear();
        if (!handle(line, dropped))
            return;
    }
}

void AnswerReader::Clear()
{
    pendingLength = 0;
    pendingAnswer[0] = '\0';
    discardingLine = false;
}

QString AnswerReader::Text(QByteArrayView line)
{
    QByteArray text = line.toByteArray();
    for (char &byte : text) {
        const auto value = static_cast<unsigned char>(byte);
        if (value < 0x20 || value >= 0x80)
            byte = ' ';
    }
    // Every byte is ASCII now.
    return QString::fromLatin1(text);
}

// Adds one piece read from the device to the line so far; true when the piece ends a line.
// A read stops after an LF, so a CR LF can only stand at the very end of the line so far.
bool AnswerReader::AppendPiece(qint64 size)
{
    const char last = readBuffer[size - 1];
    char beforeLast = '\0';
    if (size > 1)
        beforeLast = readBuffer[size - 2];
    else if (pendingLength > 0)
        beforeLast = pendingAnswer[pendingLength - 1];
    const bool complete = last == '\n' && beforeLast == '\r';

    if (pendingLength + size <= LineLimit) {
        std::memcpy(pendingAnswer + pendingLength, readBuffer, static_cast<size_t>(size));
        pendingLength += static_cast<int>(size);
        pendingAnswer[pendingLength] = '\0';
        return complete;
    }

    // The line does not fit: drop it up to its CR LF, keeping a trailing CR whose LF may
    // come with the next piece.
    discardingLine = true;
    pendingLength = 0;
    if (!complete && last == '\r')
        pendingAnswer[pendingLength++] = '\r';
    pendingAnswer[pendingLength] = '\0';
    return complete;
}
