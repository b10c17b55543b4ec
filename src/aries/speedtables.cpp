#include "aries/speedtables.h"

#include "aries/amsg.h"
#include "aries/wirenumber.h"

#include <QString>

#include <algorithm>

namespace {

bool InRange(int value, int count)
{
    return value >= 0 && value < count;
}

} // namespace

void SpeedTables::Store(const AMsg &amsg)
{
    if (amsg.mnemonic != QLatin1String("RTB") || amsg.status == QLatin1String("E"))
        return;
    const int axis = WireNumber::Or0(amsg.axis);
    int slot = 0;
    if (!WireNumber::Decimal(amsg.params.value(0), &slot) || !InRange(axis, Axes::Count)
        || !InRange(slot, SlotCount))
        return;
    SpeedTableEntry &entry = tables[axis][slot];
    entry.axis = axis;
    entry.slot = slot;
    // Values missing from a short answer are stored as 0.
    for (int i = 0; i < 7; ++i)
        entry.params[i] = WireNumber::Or0(amsg.params.value(i + 1));
}

bool SpeedTables::IsRead(int axis, int slot) const
{
    return InRange(axis, Axes::Count) && InRange(slot, SlotCount)
        && tables[axis][slot].slot == slot;
}

void SpeedTables::Clear()
{
    for (auto &row : tables)
        std::fill(std::begin(row), std::end(row), SpeedTableEntry{});
}

QString SpeedTables::WriteArguments(int axis, int slot, int speed)
{
    // A slot outside the table is written with zeros where its stored values would go.
    SpeedTableEntry outside;
    SpeedTableEntry &entry = InRange(axis, Axes::Count) && InRange(slot, SlotCount)
        ? tables[axis][slot]
        : outside;
    entry.params[1] = speed;

    // The start speed is kept while it is at most half the speed, else 0.4 of it; the two
    // rates follow from the speed; the fifth value goes back as it was read.
    const int start = entry.params[0] <= speed / 2.0 ? entry.params[0]
                                                      : static_cast<int>(0.4 * speed);
    const int rate = speed >= 1000 ? 4 * (speed / 1000) + 12 : 15 * (speed / 1000) + 1;
    return QStringLiteral("/%1/%2/%3/%4/%5/%6")
        .arg(slot)
        .arg(start)
        .arg(speed)
        .arg(rate)
        .arg(rate)
        .arg(entry.params[4]);
}
