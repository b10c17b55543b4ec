/*
 * Append only gathers bytes; Next cuts at most one piece from their front per call, so it has to
 * be called until it returns None.
 */
#include "stars/starslinereader.h"

#include <QByteArrayView>

#include <algorithm>

void StarsLineReader::Append(const QByteArray &bytes)
{
    buffer += bytes;
}

StarsLineReader::Piece StarsLineReader::Next(QByteArray &out)
{
    const qsizetype piece = MaxLineSize - 1;
    if (skipping) {
        // What is skipped is dropped at once, however long the line goes on.
        const qsizetype lineFeed = buffer.indexOf('\n');
        if (lineFeed < 0) {
            buffer.clear();
            return Piece::None;
        }
        buffer.remove(0, lineFeed + 1);
        skipping = false;
    }
    const qsizetype searched = std::min(buffer.size(), piece);
    // A line feed at index 3998 still ends a line of 3999 bytes; one at index 3999 is not looked
    // at, and the line is overlong.
    const qsizetype lineFeed = QByteArrayView(buffer).first(searched).indexOf('\n');
    if (lineFeed >= 0) {
        out = buffer.left(lineFeed + 1);
        buffer.remove(0, lineFeed + 1);
        return Piece::Line;
    }
    if (buffer.size() >= piece) {
        out = buffer.left(piece);
        buffer.remove(0, piece);
        // The rest of the line, even what is already buffered, is dropped from the next call on.
        skipping = true;
        return Piece::Overlong;
    }
    return Piece::None;
}

void StarsLineReader::Restart(bool skipToLineFeed)
{
    buffer.clear();
    skipping = skipToLineFeed;
}
