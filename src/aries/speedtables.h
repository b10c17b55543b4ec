#pragma once

#include "aries/axes.h"

class AMsg;
class QString;

// One slot of an axis's speed table as the controller reported it.
struct SpeedTableEntry
{
    int axis = -1;
    int slot = -1;
    int params[7] = {};
};

// The controller's speed tables as read from it: 12 slots of seven values per axis. A slot
// counts as read only once the controller has answered its read; a write sends back the values
// it does not change as they were read.
class SpeedTables
{
public:
    static constexpr int SlotCount = 12;

    // Keeps what the answer to an RTB read reports; a refused read, or one that does not say
    // which slot it reports, leaves the slot unread.
    void Store(const AMsg &amsg);
    bool IsRead(int axis, int slot) const;
    // After a loss of the controller, which may come back with other tables.
    void Clear();
    // The arguments of the WTB command that gives the slot this speed; the speed is taken
    // into the stored slot at once.
    QString WriteArguments(int axis, int slot, int speed);

private:
    SpeedTableEntry tables[Axes::Count][SlotCount];
};
