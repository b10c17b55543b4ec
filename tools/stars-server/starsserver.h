#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

#include <memory>

class QTcpSocket;

// A stand-in for a Stars server, for tests and demonstrations: it admits nodes by the key
// exchange that Stars clients expect and passes addressed lines between them.
class StarsServer : public QObject
{
    Q_OBJECT

public:
    explicit StarsServer(const QStringList &keys, QObject *parent = nullptr);
    ~StarsServer() override;

    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 serverPort() const;
    QString errorString() const;
    QStringList nodes() const;
    void close();

    // Longest line accepted, line feed excluded; longer lines are refused, not cut.
    static constexpr qsizetype MaxLineLength = 4000;

signals:
    void nodeAdmitted(const QString &node);
    void nodeRefused(const QString &node);
    void lineRouted(const QString &line);
    void errorSent(const QString &line);

private:
    struct Peer;
    using PeerPtr = std::shared_ptr<Peer>;

    void acceptConnections();
    void readPeer(const PeerPtr &peer);
    void handleLine(const PeerPtr &peer, const QByteArray &line);
    void admit(const PeerPtr &peer, const QByteArray &reply);
    void route(const PeerPtr &peer, const QByteArray &line);
    void deliver(const PeerPtr &peer, const QByteArray &line);
    void sendError(const PeerPtr &peer, const QByteArray &text);
    void refuse(const PeerPtr &peer, const QByteArray &node, const QByteArray &text);
    void drop(const PeerPtr &peer);

    QTcpServer server;
    QStringList keys;
    QList<PeerPtr> peers;
    QMap<QByteArray, PeerPtr> admitted;
};
