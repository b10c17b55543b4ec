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
        if (!down)
            downSince = at;
        down = true;
    } else if (Up()) {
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
    if (!configured)
        return Tr("%1: not started (no ARIES.cfg)").arg(name);
    if (!told)
        return Tr("%1: not started").arg(name);
    const QString head = QStringLiteral("%1 %2:%3: ").arg(name, state.host).arg(state.port);

    // The next attempt, counted in whole seconds up to its time.
    QString next;
    if (state.retry.count() > 0) {
        const qint64 left = now.msecsTo(at.addMSecs(state.retry.count()));
        const qint64 seconds = left <= 0 ? 0 : (left + 999) / 1000;
        const QString word = controller ? Tr("next attempt") : Tr("rejoining");
        next = seconds == 0 ? Tr("; %1 now").arg(word)
                            : Tr("; %1 in %2 s").arg(word).arg(seconds);
    } else if (!controller) {
        next = Tr("; no rejoin configured (STARS_RECONNECT)");
    }

    switch (state.phase) {
    case LinkState::Connecting:
        return head + Tr("connecting");
    case LinkState::Connected:
        if (controller)
            return head + Tr("connected");
        // The server has been reached, and has not yet admitted the node.
        return head + (state.detail.isEmpty() ? Tr("connected, waiting for admission")
                                              : Tr("connected, not admitted: %1").arg(state.detail));
    case LinkState::Admitted:
        return head + Tr("admitted as %1").arg(state.detail);
    case LinkState::Refused:
        return head + Tr("not admitted at %1: %2").arg(Clock(at), state.detail) + next;
    case LinkState::Lost:
        return head + Tr("no connection since %1 (%2)").arg(Clock(downSince), state.detail) + next;
    }
    return head;
}
