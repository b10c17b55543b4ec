#pragma once

#include "linebuffer.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QTcpSocket;

// A Stars node that sends and receives whole text lines: joins a Stars server by the key
// exchange, then passes lines both ways. For people and scripts talking to other nodes by hand,
// for the soak's client nodes and for the tests. Its framing and key exchange are those of
// LineConnection, the benchmark's client without an event loop.
class StarsLineClient : public QObject
{
    Q_OBJECT

public:
    StarsLineClient(const QString &node, const QStringList &keys, QObject *parent = nullptr);

    void connectToServer(const QString &host, quint16 port);
    bool isAdmitted() const;
    // Appends the line feed; lines sent before admission wait for it.
    void sendLine(const QString &line);
    // The typed line with "node>" in front when its first word names no sender.
    QString addressed(const QString &typed) const;
    // True while lines wait for admission or for the socket to write them.
    bool isSending() const;

    // Longest line read in one piece; longer lines arrive cut into pieces.
    static constexpr qint64 MaxLineLength = 64 * 1024;

signals:
    void admitted();
    void refused(const QString &reason);
    void lineReceived(const QString &line);
    void disconnected();
    void allSent();

private:
    enum class Phase { Unconnected, WaitChallenge, WaitVerdict, Admitted, Ended };

    void readLines();
    void answerChallenge(const std::string &line);
    void takeVerdict(const std::string &line);
    void refuse(const QString &reason);
    void onBytesWritten();

    QString node;
    QStringList keys;
    QTcpSocket *socket;
    LineBuffer received{size_t(MaxLineLength)};
    Phase phase = Phase::Unconnected;
    QStringList held;
};
