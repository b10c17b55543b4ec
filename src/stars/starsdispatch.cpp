#include "stars/starsdispatch.h"

#include "stars/stars.h"

namespace {
const QString systemNode = QStringLiteral("System");
} // namespace

StarsDispatch StarsDispatch::Of(SMsg &msg, const QString &line)
{
    return Route(msg, msg.Parse(line));
}

StarsDispatch StarsDispatch::Of(SMsg &msg, const QByteArray &line)
{
    return Route(msg, msg.Parse(line));
}

StarsDispatch StarsDispatch::Route(const SMsg &msg, int type)
{
    StarsDispatch route;
    switch (type) {
    case SMsg::Request:
        // Answers and errors of other nodes are not answered: two nodes that answered what
        // they do not understand would answer each other without end.
        if (msg.command.startsWith(QLatin1Char('@')) || msg.command.startsWith(QLatin1String("Er:"))) {
            route.note = Note::Unrecognized;
            break;
        }
        // Lines to System reach every node; they are meant for the server.
        if (msg.receiverNode == systemNode) {
            route.note = Note::ToSystem;
            break;
        }
        route.request = SignalFor(msg.kind);
        route.refused = route.request == nullptr;
        break;
    case SMsg::Event:
        route.note = Note::Event;
        break;
    default:
        route.refused = true;
        route.note = Note::Unrecognized;
        break;
    }
    return route;
}

// Nothing of an over-long line is served; its sender, when its start names one, learns that it
// was not understood.
StarsDispatch StarsDispatch::OfOverlong(SMsg &msg, const QString &head)
{
    msg.Parse(head);
    return Overlong();
}

StarsDispatch StarsDispatch::OfOverlong(SMsg &msg, const QByteArray &head)
{
    msg.Parse(head);
    return Overlong();
}

StarsDispatch StarsDispatch::Overlong()
{
    StarsDispatch route;
    route.refused = true;
    route.note = Note::Overlong;
    return route;
}

StarsDispatch::RequestSignal StarsDispatch::SignalFor(int kind)
{
    switch (kind) {
#define QUORVANT_REQUEST_SIGNAL(word, signal, slot)                                              \
    case SMsg::word:                                                                           \
        return &Stars::signal;
        QUORVANT_FOR_EACH_REQUEST(QUORVANT_REQUEST_SIGNAL)
#undef QUORVANT_REQUEST_SIGNAL
    default:
        return nullptr;
    }
}

QString StarsDispatch::Record(Note note, const QString &line)
{
    switch (note) {
    case Note::None:
        break;
    case Note::Unrecognized:
        return Stars::tr("Receive an unrecognized message from Stars [%1]").arg(line);
    case Note::Event:
        return Stars::tr("Receive an event from Stars [%1]").arg(line);
    case Note::ToSystem:
        return Stars::tr("Ignore a request to System from Stars [%1]").arg(line);
    case Note::Overlong:
        return Stars::tr("Receive an over-long message from Stars [%1]").arg(line);
    }
    return QString();
}
