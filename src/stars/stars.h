#pragma once

#include "smsg.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

class QTcpSocket;
class QTimer;

// The program's client of the Stars server: key exchange, requests in, answers and events out.
class Stars : public QObject
{
    Q_OBJECT

public:
    enum ConnState { WaitChallenge = 0, WaitReply = 1, Ready = 2 };

    Stars();
    ~Stars() override;

    void LoadKeys(const QString &keyFileName, const QString &nodeName);
    void ConnectToServer();
    // When the connection drops or cannot be made, ReConnect() runs after this delay, again
    // after every failed attempt, until the server admits the client. Zero (the default) means
    // the client never reconnects by itself.
    void SetReconnectDelay(std::chrono::milliseconds delay);
    // How long a connection attempt, each step of the key exchange, and output that the server
    // takes none of may last before the connection counts as lost. Zero or less gives the
    // default of 30 s.
    void SetTimeout(std::chrono::milliseconds timeout);

    void SendAnswer(const QString &from, const QString &to, const QString &text);
    void SendEvent(const QString &from, const QString &text);
    void SendMessage(const QString &head, const QString &body, const QString &tail);

signals:
    void ConnectionIsReady(Stars *s);
    void AskRecord(QString msg);
    void ReConnected();
    void AskIsBusy(SMsg msg);
    void AskGetValue(SMsg msg);
    void AskSetValue(SMsg msg);
    void AskSetValueREL(SMsg msg);
    void AskGetSpeedSelected(SMsg msg);
    void AskSpeedHigh(SMsg msg);
    void AskSpeedMiddle(SMsg msg);
    void AskSpeedLow(SMsg msg);
    void AskStop(SMsg msg);
    void AskRemote(SMsg msg);
    void AskStopEmergency(SMsg msg);
    void AskStandby(SMsg msg);
    void AskSyncRun(SMsg msg);
    void AskSetSpeed(SMsg msg);

public slots:
    void SetNewSVAddress(QString item);
    void SetNewSVPort(QString item);
    void ReceiveMessageFromStars();
    void ReConnect();

private:
    QString nodeName;
    QString serverAddress = QStringLiteral("localhost");
    quint16 serverPort = 6057;
    QStringList keys;
    int keyCount = 0;
    QTcpSocket *socket = nullptr;
    bool connectPending = true;
    int connState = WaitChallenge;
    std::chrono::milliseconds reconnectDelay{0};
    QTimer *reconnectTimer = nullptr;
    // Set once a server has admitted the client, for the log of a later admission.
    bool admittedBefore = false;
    // The key of the last reply, kept out of the logs.
    QByteArray sentKey;

    // What the key exchange waits for, which a peer could keep it waiting for without end.
    enum class Waiting { Nothing, Connection, Challenge, Verdict };
    Waiting waiting = Waiting::Nothing;
    std::chrono::milliseconds timeout;
    QTimer *waitTimer = nullptr;
    // Runs from the first byte of a key-exchange line until its line feed.
    QTimer *partialLineTimer = nullptr;
    // Runs while output waits for the server; see WatchOutput.
    QTimer *outputTimer = nullptr;
    // Bytes written to the socket on this connection, the part of them the server had
    // acknowledged at the last check (-1 before the first), and since when.
    qint64 outputTotal = 0;
    qint64 outputAcknowledged = -1;
    QElapsedTimer outputProgress;

    // Received bytes of lines not yet handled, in Ready.
    QByteArray inputBuffer;
    // Set while the server takes no more output; see ReadLines.
    bool outputBlocked = false;
    // Set from the first piece of an over-long line until its line feed.
    bool skippingLine = false;
    // Lines kept back while the socket holds MaxPendingOutput bytes, in order, and for each
    // source the place of its newest position event that no later line of that source follows.
    QList<QByteArray> held;
    QHash<QString, qsizetype> heldPositions;

    // The read limit: a line with its line feed has at most MaxLineSize - 1 bytes; a longer
    // one is refused.
    static constexpr qint64 MaxLineSize = 4000;
    // Received bytes the socket keeps for the client once it is ready; beyond them the server
    // has to wait.
    static constexpr qint64 ReadBufferSize = 64 * 1024;
    // What the system may hold of the output on its way to the server.
    static constexpr qint64 SendBufferSize = 64 * 1024;
    // Output that the server has not taken yet, beyond which the client stops reading lines
    // and keeps new lines back; it goes on once less than half of it is left.
    static constexpr qint64 MaxPendingOutput = 1024 * 1024;

    enum class KeyFile { CannotOpen, NoKey, Read };
    KeyFile ReadKeyFile(const QString &fileName);
    bool KeyExchangeLineArrived();
    void TakeKeyExchangeLine();
    void AnswerChallenge();
    void FinishKeyExchange();
    QByteArray WithoutKey(const QByteArray &line) const;
    void ReportVerdict(const QByteArray &verdict);
    void ReadLines();
    void OutputTaken();
    void FlushOutput();
    void HandleLine(SMsg &msg, const QByteArray &bytes);
    void HandleOverlongLine(SMsg &msg, const QByteArray &head);
    void Connected();
    void Watch(Waiting what);
    void WatchOutput();
    void CheckOutput();
    void WaitExpired();
    void StopWatching();
    void ForgetOutput();
    void DropSocket();
    void ConnectionLost();
    bool Recording() const;
    void Write(const QString &line, const QString &source = QString(), bool position = false);
    void Hold(const QByteArray &bytes, const QString &source, bool position);
    void ReleaseHeld();
};
