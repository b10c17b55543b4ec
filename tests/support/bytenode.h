#pragma once

#include <QByteArray>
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
    bool Join(quint16 port, const QByteArray &name, const QStringList &keys);

    // Writes line and its line feed.
    void Send(const QByteArray &line) { socket.write(line + '\n'); }

    // The next line received, without its line feed; null when none came within timeoutMs of
    // the last bytes.
    QByteArray NextLine(int timeoutMs = 5000);

    QTcpSocket socket;
};
