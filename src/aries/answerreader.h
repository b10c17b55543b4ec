#pragma once

#include <QByteArrayView>
#include <QString>

#include <functional>

class QIODevice;

// Cuts what the controller sends into answer lines. A line ends with CR LF; an LF alone or a
// CR alone does not end it. A line longer than LineLimit bytes is dropped up to its CR LF but
// still counts as a line, so that an over-long reply cannot stall the commands behind it.
// Nothing is allocated for a line until it is complete.
class AnswerReader
{
public:
    static constexpr int LineLimit = 2051;

    // Reads what device holds and calls handle for each complete line, in arrival order, with
    // the bytes before its CR LF (empty and dropped true for an over-long line). Stops when
    // handle returns false, or when the device has nothing more.
    void Read(QIODevice &device,
              const std::function<bool(QByteArrayView line, bool dropped)> &handle);
    // Forgets the part of a line read so far, for a new connection.
    void Clear();

    // The text of a line as the rest of the link reads it: every control byte and every byte
    // from 0x80 up is a blank.
    static QString Text(QByteArrayView line);

private:
    bool AppendPiece(qint64 size);

    char readBuffer[4096];
    char pendingAnswer[LineLimit + 1] = {};
    // Bytes held in pendingAnswer; kept apart so that a NUL from the wire is just another byte.
    int pendingLength = 0;
    // Set while the rest of an over-long line is being dropped up to its CR LF.
    bool discardingLine = false;
};
