/*
 * Serves lines over TCP: a new connection is sent a random number, must reply with a name and the
 * key that the number selects, and may then exchange lines with other nodes. Data runs from
 * readPeer, which cuts the stream into lines, through handleLine to admit or route, and out
 * through deliver. peers holds the connections being served and admitted finds them by name; drop
 * takes a peer out of both. Handling a line can close a peer at once, so closed is tested again
 * after each step that may do so.
 */
#include "starsserver.h"

#include <cctype>

#include "starskeys.h"

#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>

namespace {

// Bounds that keep one misbehaving peer from exhausting the stand-in.
constexpr int MaxPeers = 64;
// Also the limit of the socket's own read buffer, so a peer that sends faster than it is served is
// held back by TCP instead of filling memory.
constexpr qint64 ReadChunk = 16 * 1024;
constexpr qint64 MaxPendingOutput = 1024 * 1024;
constexpr std::chrono::seconds AdmissionTimeout{10};

const QByteArray systemNode = QByteArrayLiteral("System");

QByteArray nodePart(const QByteArray &address)
{
    const qsizetype dot = address.indexOf('.');
    return dot < 0 ? address : address.left(dot);
}

qsizetype firstBlank(const QByteArray &line)
{
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line.at(i) == ' ' || line.at(i) == '\t')
            return i;
    }
    return -1;
}

// A name that others can address: "." and ">" would split it, System stands for everyone.
bool validNodeName(const QByteArray &name)
{
    return !name.isEmpty() && !name.contains('.') && !name.contains('>') && name != systemNode;
}

QByteArray systemLine(const QByteArray &node, const QByteArray &text)
{
    // An empty node, used while no name is accepted, gives "System> text".
    return systemNode + '>' + node + ' ' + text;
}

} // namespace

// State of one connection, shared by peers, admitted and whichever handler is running. It does not
// own the socket, which drop() deletes. closed can be true while the socket is still sending its
// refusal; from then on no more lines are read from the peer or delivered to it.
struct StarsServer::Peer
{
    QTcpSocket *socket = nullptr;
    QByteArray buffer;  // received bytes of a line whose line feed has not come yet
    QByteArray name;    // the name it was admitted under
    int keyIndex = 0;   // the key its challenge selects
    bool admitted = false;
    bool skipping = false; // inside an overlong line, until its line feed
    bool closed = false;
};

StarsServer::StarsServer(const QStringList &keys, QObject *parent)
    : QObject(parent)
    , keys(keys)
{
    connect(&server, &QTcpServer::newConnection, this, &StarsServer::acceptConnections);
}

StarsServer::~StarsServer()
{
    close();
}

bool StarsServer::listen(const QHostAddress &address, quint16 port)
{
    return server.listen(address, port);
}

quint16 StarsServer::serverPort() const
{
    return server.serverPort();
}

QString StarsServer::errorString() const
{
    return server.errorString();
}

QStringList StarsServer::nodes() const
{
    QStringList names;
    for (auto it = admitted.cbegin(); it != admitted.cend(); ++it)
        names.append(QString::fromUtf8(it.key()));
    return names;
}

void StarsServer::close()
{
    server.close();
    // A copy, because drop() removes entries from peers during the loop. abort() may already have
    // run drop() through disconnected; the second call then does nothing.
    const QList<PeerPtr> all = peers;
    for (const PeerPtr &peer : all) {
        peer->closed = true;
        peer->socket->abort();
        drop(peer);
    }
}

void StarsServer::acceptConnections()
{
    while (server.hasPendingConnections()) {
        QTcpSocket *socket = server.nextPendingConnection();
        // Lines of a few bytes go out at once, as a real server's would, rather than wait for
        // the acknowledgement of the one before.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Without keys StarsKeys::index would divide by zero, so that case must end here.
        // Connections turned away here never enter peers.
        if (keys.isEmpty() || peers.size() >= MaxPeers) {
            socket->write(systemLine(QByteArray(), keys.isEmpty()
                                                       ? QByteArrayLiteral("Er: No keys to admit with")
                                                       : QByteArrayLiteral("Er: Too many connections"))
                          + '\n');
            socket->disconnectFromHost();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }

        auto peer = std::make_shared<Peer>();
        peer->socket = socket;
        socket->setReadBufferSize(ReadChunk);
        // The shift leaves 31 bits, so the number also fits a signed 32-bit integer. With 10 keys,
        // 1234 selects index 4; only the index is kept for admit().
        const quint32 challenge = QRandomGenerator::global()->generate() >> 1;
        peer->keyIndex = StarsKeys::index(challenge, int(keys.size()));
        peers.append(peer);

        // The handlers hold the peer weakly, so it can go once drop() has removed it; the pointer
        // locked during a call keeps it alive until that call returns.
        const std::weak_ptr<Peer> weak = peer;
        connect(socket, &QTcpSocket::readyRead, this, [this, weak] {
            if (const PeerPtr p = weak.lock())
                readPeer(p);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, weak] {
            if (const PeerPtr p = weak.lock())
                drop(p);
        });
        QTimer::singleShot(AdmissionTimeout, socket, [this, weak] {
            const PeerPtr p = weak.lock();
            if (p && !p->admitted && !p->closed)
                refuse(p, QByteArray(), QByteArrayLiteral("Er: No reply to the challenge"));
        });

        socket->write(QByteArray::number(challenge) + '\n');
    }
}

void StarsServer::readPeer(const PeerPtr &peer)
{
    while (!peer->closed && peer->socket->bytesAvailable() > 0) {
        peer->buffer += peer->socket->read(ReadChunk);

        qsizetype start = 0;
        for (qsizetype end; (end = peer->buffer.indexOf('\n', start)) >= 0; start = end + 1) {
            QByteArray line = peer->buffer.mid(start, end - start);
            if (peer->skipping) {
                peer->skipping = false;
                continue;
            }
            if (line.endsWith('\r'))
                line.chop(1);
            // A read may bring an overlong line together with its line feed, so the length is
            // tested here as well as on the unfinished rest below. The carriage return is not
            // counted.
            if (line.size() > MaxLineLength) {
                if (!peer->admitted)
                    refuse(peer, QByteArray(), QByteArrayLiteral("Er: Line too long"));
                else
                    sendError(peer, QByteArrayLiteral("Er: Line too long"));
            } else {
                handleLine(peer, line);
            }
            // A refusal, or deliver() cutting the peer off, makes the rest of the buffer void.
            if (peer->closed)
                return;
        }
        peer->buffer.remove(0, start);

        // An overlong line is refused once and its rest skipped, so the buffer stays bounded.
        if (peer->buffer.size() > MaxLineLength) {
            // Say an admitted node's line of 20000 bytes, line feed included, is read as 16384 and
            // 3616 bytes: the first piece is cleared and answered with one error, and the second
            // is dropped when its line feed ends the skipping.
            peer->buffer.clear();
            if (!peer->skipping) {
                peer->skipping = true;
                if (!peer->admitted)
                    refuse(peer, QByteArray(), QByteArrayLiteral("Er: Line too long"));
                else
                    sendError(peer, QByteArrayLiteral("Er: Line too long"));
            }
        }
    }
}

void StarsServer::handleLine(const PeerPtr &peer, const QByteArray &line)
{
    if (!peer->admitted) {
        admit(peer, line);
        return;
    }
    // Trailing blanks belong to the text (some answers end in one), so only the front is cut.
    qsizetype start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line.at(start))))
        ++start;
    if (start < line.size())
        route(peer, line.mid(start));
}

void StarsServer::admit(const PeerPtr &peer, const QByteArray &reply)
{
    // simplified() trims and merges blanks, so extra spaces do no harm; an empty reply still
    // splits into one empty word and is refused.
    const QList<QByteArray> words = reply.simplified().split(' ');
    if (words.size() != 2) {
        // No word of it is taken as a name: it may be a key on its own.
        refuse(peer, QByteArray(), QByteArrayLiteral("Er: Expected a node name and a key"));
        return;
    }
    const QByteArray &node = words.at(0);
    if (!validNodeName(node)) {
        refuse(peer, node, QByteArrayLiteral("Er: Bad node name"));
        return;
    }
    if (words.at(1) != keys.at(peer->keyIndex).toLatin1()) {
        refuse(peer, node, QByteArrayLiteral("Er: Wrong key"));
        return;
    }
    // The first holder keeps the name, as insert() would replace its entry. Coming after the key
    // test, this answer reaches only peers that had the right key.
    if (admitted.contains(node)) {
        refuse(peer, node, QByteArrayLiteral("Er: Node name in use"));
        return;
    }

    peer->admitted = true;
    peer->name = node;
    admitted.insert(node, peer);
    peer->socket->write(systemLine(node, QByteArrayLiteral("Ok: admitted")) + '\n');
    emit nodeAdmitted(QString::fromUtf8(node));
}

void StarsServer::route(const PeerPtr &peer, const QByteArray &line)
{
    const qsizetype blank = firstBlank(line);
    const QByteArray first = blank < 0 ? line : line.left(blank);
    // Only a ">" in the first word marks a sender. From node A, "B a>b" goes to B as "A>B a>b",
    // while "A.x>B.y hi" passes unchanged, since only the part before the dot is compared and
    // looked up.
    const qsizetype gt = first.indexOf('>');

    QByteArray to;
    QByteArray delivered;
    if (gt >= 0) {
        const QByteArray from = first.left(gt);
        if (nodePart(from) != peer->name) {
            sendError(peer, "Er: Sender [" + from + "] is not " + peer->name);
            return;
        }
        to = first.mid(gt + 1);
        delivered = line;
    } else {
        // Messages carry no sender; the receiver learns it from the prefix.
        to = first;
        delivered = peer->name + '>' + line;
    }

    const QByteArray toNode = nodePart(to);
    if (toNode == systemNode) {
        // deliver() may drop a slow node and so change peers, hence the copy. With no other node
        // admitted the line is still reported as routed.
        const QList<PeerPtr> all = peers;
        for (const PeerPtr &other : all) {
            if (other != peer && other->admitted)
                deliver(other, delivered);
        }
        emit lineRouted(QString::fromUtf8(delivered));
        return;
    }

    // Null for an unknown name, and for an empty one as in "A> hi", since admit() accepts no empty
    // name.
    const PeerPtr target = admitted.value(toNode);
    if (!target) {
        sendError(peer, "Er: Node [" + toNode + "] is not connected");
        return;
    }
    deliver(target, delivered);
    emit lineRouted(QString::fromUtf8(delivered));
}

void StarsServer::deliver(const PeerPtr &peer, const QByteArray &line)
{
    if (peer->closed)
        return;
    peer->socket->write(line + '\n');
    // A node that does not read its lines is cut off rather than buffered for without end.
    if (peer->socket->bytesToWrite() > MaxPendingOutput) {
        // abort() discards the unsent bytes and can run drop() through disconnected before the
        // call below, which then finds nothing to remove.
        peer->closed = true;
        peer->socket->abort();
        drop(peer);
    }
}

void StarsServer::sendError(const PeerPtr &peer, const QByteArray &text)
{
    const QByteArray line = systemLine(peer->name, text);
    deliver(peer, line);
    emit errorSent(QString::fromUtf8(line));
}

void StarsServer::refuse(const PeerPtr &peer, const QByteArray &node, const QByteArray &text)
{
    const QByteArray line = systemLine(node, text);
    peer->closed = true;
    // Written directly, because deliver() skips a closed peer. disconnectFromHost() below lets
    // this line go out first, where abort() would discard it; the peer stays in peers until
    // disconnected arrives.
    peer->socket->write(line + '\n');
    emit errorSent(QString::fromUtf8(line));
    emit nodeRefused(QString::fromUtf8(node));
    peer->socket->disconnectFromHost();
}

// May be called repeatedly for one peer; only the call that finds it in peers does the work. The
// caller must hold its own PeerPtr, since a reference into peers or admitted would lose its target
// here.
void StarsServer::drop(const PeerPtr &peer)
{
    peer->closed = true;
    if (!peers.removeOne(peer))
        return;
    if (peer->admitted && admitted.value(peer->name) == peer)
        admitted.remove(peer->name);
    // Further signals must not reach this object, and deletion waits for the event loop because
    // drop() may be running inside one of the socket's own signals.
    peer->socket->disconnect(this);
    peer->socket->deleteLater();
}
