#pragma once

#include "stars.h"

#include <iterator>

// The request words a node answers and the Ask signals they raise, in the same order; the three
// speed settings share the last signal.
inline const char *const requestWords[] = {
    "IsBusy",  "GetValue", "SetValue",      "SetValueREL", "GetSpeedSelected", "SpeedHigh",
    "SpeedMiddle", "SpeedLow", "Stop",      "Remote",      "StopEmergency",    "Standby",
    "SyncRun", "SetHighSpeed", "SetMiddleSpeed", "SetLowSpeed"};

using RequestSignal = void (Stars::*)(SMsg);
inline const RequestSignal requestSignals[] = {
    &Stars::AskIsBusy,   &Stars::AskGetValue,         &Stars::AskSetValue,   &Stars::AskSetValueREL,
    &Stars::AskGetSpeedSelected, &Stars::AskSpeedHigh, &Stars::AskSpeedMiddle, &Stars::AskSpeedLow,
    &Stars::AskStop,     &Stars::AskRemote,           &Stars::AskStopEmergency, &Stars::AskStandby,
    &Stars::AskSyncRun,  &Stars::AskSetSpeed,
};
inline constexpr int requestSignalCount = int(std::size(requestSignals));
