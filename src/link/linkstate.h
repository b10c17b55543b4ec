#pragma once

#include <QMetaType>
#include <QString>

#include <chrono>

// What a link tells of its connection, for a person to read: the same for the controller and
// the Stars server, each using the phases it has.
struct LinkState
{
    enum Phase {
        // An attempt is under way.
        Connecting,
        // The peer was reached; the Stars server has still to admit the node.
        Connected,
        // The Stars server admitted the node; detail is the node name.
        Admitted,
        // The Stars server refused the node; detail is its verdict.
        Refused,
        // The connection was lost or the attempt failed; detail is the reason.
        Lost
    };

    Phase phase = Connecting;
    // The peer as configured: host and port.
    QString host;
    quint16 port = 0;
    QString detail;
    // After a loss or a refusal: the wait before the next attempt; zero when none comes.
    std::chrono::milliseconds retry{0};
};

Q_DECLARE_METATYPE(LinkState)
