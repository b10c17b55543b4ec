#include "app/servicenotifier.h"

#include <QTimer>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <climits>
#include <cstdint>

ServiceNotifier::ServiceNotifier(QObject *parent)
    : QObject(parent)
    , pingTimer(new QTimer(this))
{
    // WATCHDOG_USEC set for this very process (WATCHDOG_PID): the manager counts a silence as
    // long as that as a hung program. Pinging at half of it, one late turn of the loop is no
    // silence yet.
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        const auto half = std::chrono::milliseconds(std::max<std::uint64_t>(usec / 2000, 1));
        interval = std::min(half, std::chrono::milliseconds(INT_MAX));
        pingTimer->setInterval(interval);
        connect(pingTimer, &QTimer::timeout, this, &ServiceNotifier::Ping);
    }
}

void ServiceNotifier::Ready()
{
    sd_notify(0, "READY=1");
    if (interval.count() > 0) {
        Ping();
        pingTimer->start();
    }
}

// From the event loop's own timer: a loop that no longer turns sends no more.
void ServiceNotifier::Ping()
{
    sd_notify(0, "WATCHDOG=1");
}
