#pragma once

#include <QtGlobal>

#include <chrono>

class QAbstractSocket;

// What both links ask of their TCP connection beyond Qt: to notice a peer that has gone
// without a word while nothing is sent, and to know how much of the output the peer has
// acknowledged.
namespace LinkSocket {

// How a connected socket probes an idle peer, derived from the link's time-out: the first
// probe after `idle` seconds without a packet from the peer, then `probes` more, `interval`
// seconds apart; when none is answered the connection ends with an error.
struct KeepAlive
{
    int idle = 0;
    int interval = 0;
    int probes = 0;
};

// Probing that gives up on a vanished peer after about timeout, and never sooner than a few
// seconds, so that a moment's loss of packets is not taken for a lost peer.
KeepAlive KeepAliveFor(std::chrono::milliseconds timeout);

// Switches probing on for a connected socket. False when the system did not take it.
bool SetKeepAlive(QAbstractSocket *socket, std::chrono::milliseconds timeout);

// Bytes handed to the system and not yet acknowledged by the peer, or -1 where the system
// does not tell.
qint64 Unacknowledged(const QAbstractSocket *socket);

} // namespace LinkSocket
