#pragma once

#include <QByteArray>
#include <QString>

class QTcpSocket;
class Stars;

// Plays the Stars server's part of the key exchange on peer, the scripted end of the client's
// connection: sends the challenge, expects the node "Quorvant" to answer with key and admits
// it. True once the client says it is ready.
bool admitNode(QTcpSocket *peer, Stars *stars, const QByteArray &challenge, const QString &key);
