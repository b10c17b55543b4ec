#pragma once

#include "starskeys.h"

#include <QByteArray>
#include <QSignalSpy>
#include <QStringList>
#include <QTcpSocket>

// A Stars node on a plain socket that joins under a name exactly as its bytes are, and sends
// and receives lines as bytes: for names in any encoding, which the line client, reading and
// writing text, cannot keep apart.
class ByteNode
{
public:
    // Joins the server on loopback port as name, with the key its challenge picks from keys.
    // True once the server has admitted it.
    bool Join(quint16 port, const QByteArray &name, const QStringList &keys)
    {
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        const QByteArray challenge = NextLine();
        if (challenge.isNull() || keys.isEmpty())
            return false;
        const int index =
            StarsKeys::index(StarsKeys::challenge(challenge.toStdString()), int(keys.size()));
        socket.write(name + ' ' + keys.at(index).toLatin1() + '\n');
        const QByteArray verdict = NextLine();
        return !verdict.isNull() && !StarsKeys::refuses(verdict.toStdString());
    }

    // Writes line and its line feed.
    void Send(const QByteArray &line) { socket.write(line + '\n'); }

    // The next line received, without its line feed; null when none came within timeoutMs of
    // the last bytes.
    QByteArray NextLine(int timeoutMs = 5000)
    {
        while (!socket.canReadLine()) {
            QSignalSpy arrived(&socket, &QTcpSocket::readyRead);
            if (!arrived.wait(timeoutMs))
                return QByteArray();
        }
        QByteArray line = socket.readLine();
        line.chop(1);
        return line;
    }

    QTcpSocket socket;
};
