#pragma once

#include "link/linkstate.h"

#include <QDateTime>
#include <QString>

// What the window says of one link: the state the link last told, when it came, and the line a
// person reads, with the wait for the next attempt counted down from then.
class LinkStatus
{
public:
    enum class Link { Controller, Stars };

    explicit LinkStatus(Link link);

    void Set(const LinkState &state, const QDateTime &at);
    // No state has come: the link was never started, for want of a configuration.
    void SetUnconfigured();

    // The line as of now.
    QString Text(const QDateTime &now) const;
    // A next attempt is awaited, so the line changes as time goes by.
    bool Waiting() const;
    // Connected (the controller) or admitted (the Stars server).
    bool Up() const;

private:
    Link link;
    bool configured = true;
    bool told = false;
    LinkState state;
    QDateTime at;
    // When the link was last found without its connection: the attempts that fail after that
    // do not move it.
    QDateTime downSince;
    bool down = false;
};
