#pragma once

#include "soaktypes.h"

#include <QElapsedTimer>
#include <QList>

#include <chrono>

class SoakClient;

// What the parts of a soak run share: its clock and its tally, its client nodes, how far it
// has come, and what it knows of the links between the programs it drives.
struct SoakState
{
    enum class Stage { Starting, Running, Draining, Done };

    // The pause before a refused Stop of the barrier is sent again, and before a client joins
    // again.
    static constexpr std::chrono::milliseconds kRetryPause{300};

    QElapsedTimer clock;
    qint64 runStart = 0; // when the traffic began, ms on the clock
    Soak::Tally tally;
    Stage stage = Stage::Starting;

    QList<SoakClient *> clients; // the two that send
    SoakClient *observer = nullptr;

    bool programUp = false;
    bool controllerUp = false;
    bool starsUp = false;
    // Killed by the run and not started again yet.
    bool simulatorDown = false;
    bool standInDown = false;
    int unplannedControllerLosses = 0;
    int unplannedStarsLosses = 0;

    QList<SoakClient *> nodes() const { return clients + QList<SoakClient *>{observer}; }
    bool linksUp() const { return programUp && controllerUp && starsUp; }
};
