#pragma once

#include "link/linktrace.h"

#include <QByteArrayView>

// The Stars link's lines in the trace (TRACE in ARIES.cfg), shown without their line feed.
namespace StarsTrace {

inline QByteArrayView WithoutLineFeed(QByteArrayView line)
{
    return line.endsWith('\n') ? line.chopped(1) : line;
}

// Callers test LinkTrace::On() first, so that nothing is built while the trace is off.
inline void Line(LinkTrace::Direction direction, QByteArrayView line)
{
    LinkTrace::Line(LinkTrace::Link::Stars, direction, WithoutLineFeed(line));
}

} // namespace StarsTrace
