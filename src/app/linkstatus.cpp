/*
 * Keeps the last state told of one link and turns it into a single line of text for a given
 * moment. Set stores a state with its time and tracks how long the link has been down; Text,
 * Waiting and Up only read what is stored. No clock runs here, so the countdown moves only when
 * the caller asks for Text again with a later time.
 */
#include "app/linkstatus.h"

#include <QCoreApplication>

#include <chrono>

namespace {

QString Tr(const char *text)
{
    return QCoreApplication::translate("LinkStatus", text);
}

QString Clock(const QDateTime &time)
{
    return time.toString(QStringLiteral("HH:mm:ss"));
}

} // namespace

LinkStatus::LinkStatus(Link link)
    : link(link)
{
}

void LinkStatus::Set(const LinkState &newState, const QDateTime &newAt)
{
    state = newState;
    at = newAt;
    told = true;
    configured = true;
    if (state.phase == LinkState::Lost || state.phase == LinkState::Refused) {
        // Lost at 10:00:00 and refused at 10:00:05 is one outage: downSince stays 10:00:00 while
        // at moves on.
        if (!down)
            downSince = at;
        down = true;
    } else if (Up()) {
        // Connecting does not get here, nor does Connected on the Stars link, so a retry that
        // fails halfway keeps the outage's first time.
        down = false;
    }
}

void LinkStatus::SetUnconfigured()
{
    configured = false;
    told = false;
}

bool LinkStatus::Waiting() const
{
    return told && (state.phase == LinkState::Lost || state.phase == LinkState::Refused)
        && state.retry.count() > 0;
}

bool LinkStatus::Up() const
{
    if (!told)
        return false;
    return link == Link::Controller ? state.phase == LinkState::Connected
                                    : state.phase == LinkState::Admitted;
}

QString LinkStatus::Text(const QDateTime &now) const
{
    const bool controller = link == Link::Controller;
    const QString name = controller ? Tr("Controller") : Tr("Stars server");
    // Tested before told, which SetUnconfigured clears as well; the other way round this text
    // would never show.
    if (!configured)
        return Tr("%1: not started (no ARIES.cfg)").arg(name);
    if (!told)
        return Tr("%1: not started").arg(name);
    // What matters first, the peer and the reason last: a narrow window cuts the end of the line.
    const QString peer = QStringLiteral("%1:%2").arg(state.host).arg(state.port);
    // Both texts go into one arg call, so a "%1" inside the detail is not taken for a placeholder.
    const QString cause =
        state.detail.isEmpty() ? peer : QStringLiteral("%1: %2").arg(peer, state.detail);

    // The next attempt, counted in whole seconds up to its time.
    QString next;
    if (state.retry.count() > 0) {
        const qint64 left = now.msecsTo(at.addMSecs(state.retry.count()));
        // Rounded up: 4001 ms left gives 5 and 1 ms gives 1, so "now" appears only once the time
        // is reached.
        const qint64 seconds = left <= 0 ? 0 : (left + 999) / 1000;
        const QString word = controller ? Tr("next attempt") : Tr("rejoining");
        next = seconds == 0 ? Tr("%1 now").arg(word) : Tr("%1 in %2 s").arg(word).arg(seconds);
    } else {
        next = Tr("no rejoin configured");
    }

    switch (state.phase) {
    case LinkState::Connecting:
        return Tr("%1: connecting to %2").arg(name, peer);
    case LinkState::Connected:
        if (controller)
            return Tr("%1: connected to %2").arg(name, peer);
        // The server has been reached, and has not yet admitted the node.
        if (state.detail.isEmpty())
            return Tr("%1: connected to %2, waiting for admission").arg(name, peer);
        return Tr("%1: not admitted (%2)").arg(name, cause);
    case LinkState::Admitted:
        return Tr("%1: admitted as %2 at %3").arg(name, state.detail, peer);
    case LinkState::Refused:
        // The time of this latest refusal, unlike Lost, which shows when the outage began.
        return Tr("%1: not admitted at %2, %3 (%4)").arg(name, Clock(at), next, cause);
    case LinkState::Lost:
        return Tr("%1: no connection since %2, %3 (%4)").arg(name, Clock(downSince), next, cause);
    }
    return name;
}
