#pragma once

#include <QObject>

#include <chrono>

class QTimer;

// What the service manager learns of the program: that its start-up is over, and then, for as
// long as the event loop turns, that it is alive. Through libsystemd's sd_notify, which sends
// nothing where no service manager asked for it (no NOTIFY_SOCKET), so the program runs the
// same anywhere else.
class ServiceNotifier : public QObject
{
    Q_OBJECT

public:
    explicit ServiceNotifier(QObject *parent = nullptr);

    // The time between two pings; zero when the manager watches nothing.
    std::chrono::milliseconds PingInterval() const { return interval; }

public slots:
    // The start-up is over; the pings start, when the manager watches.
    void Ready();

private:
    void Ping();

    std::chrono::milliseconds interval{0};
    QTimer *pingTimer = nullptr;
};
