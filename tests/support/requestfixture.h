#pragma once

#include "ariessim.h"
#include "controllerrelay.h"
#include "app/mainwindow.h"
#include "starslineclient.h"
#include "starsserver.h"

#include <QStringList>
#include <QTemporaryDir>

#include <functional>

// Everything a request needs, on loopback: the controller simulator, the Stars stand-in, the
// window started in a temporary working directory, and a client node "term1" to talk to it.
// With ThroughRelay the window reaches the simulator through a relay that the test can slow.
class RequestFixture
{
public:
    enum Link { Direct, ThroughRelay };

    // beforeWindow, when given, runs once the controller listens and before the window starts.
    explicit RequestFixture(const QByteArray &axisLines, Link link = Direct,
                            const std::function<void(RequestFixture &)> &beforeWindow = {});

    ~RequestFixture();

    // Waits until the window has joined the server and term1 is admitted.
    bool WaitJoined();

    // Waits until the window has joined the server, term1 is admitted and the speed tables
    // have been read, so that tests start from a quiet link.
    bool WaitReady(int axisCount);

    // Sends one request line and waits for count lines to reach term1; returns them.
    QStringList Request(const QString &line, int count = 1, int timeout = 3000);

    QStringList WaitLines(int count, int timeout = 3000);

    // Waits until a line equal to wanted has reached term1; true when it did.
    bool WaitFor(const QString &wanted, int timeout = 5000);

    // The commands sent to the controller, without the link's own position polls.
    QStringList Commands() const;

    QTemporaryDir dir;
    QString previousDir;
    QStringList keys;
    AriesSim sim;
    ControllerRelay relay;
    StarsServer server;
    MainWindow *window = nullptr;
    StarsLineClient *client = nullptr;
    QStringList received;
    QStringList commands;
    QStringList answers;
    bool ok = false;
    // Every end of a motion, a failed one included, reads the position once more; tests that
    // are about other lines set this to leave those position events out.
    bool ignorePositions = false;
};
