#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>

class QTcpServer;
class QTcpSocket;
class QTimer;

// A small motion controller on a TCP port, so that the program, its tests and a user without
// hardware all have a real peer: 33 axes that move in real time, a speed table per axis, one
// tab-separated answer line per command.
class AriesSim : public QObject
{
    Q_OBJECT

public:
    static constexpr int AxisCount = 33;
    static constexpr int SlotCount = 12;
    static constexpr int SlotValues = 7;

    explicit AriesSim(QObject *parent = nullptr);
    ~AriesSim() override;

    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 serverPort() const;
    QString errorString() const;
    void close(); // stop listening and drop every client

    qint64 position(int axis) const;
    void setPosition(int axis, qint64 position);
    bool isMoving(int axis) const;
    QList<int> speedSlot(int axis, int slot) const; // the 7 values; [1] is the speed in pulses/s
    void setSpeedSlot(int axis, int slot, const QList<int> &values);
    void setRejected(const QString &word, bool rejected); // answer "E" to every command with this word
    void setSilent(bool silent); // read commands but never answer
    // As a controller switched off and on again behind a link that stays up: every axis stops
    // where it stands and its move is forgotten, so no answer ever comes for it; the speed
    // tables are kept.
    void reset();
    // Takes this long over each command, one command at a time, as a real controller does;
    // a move is still answered when its motion ends. Zero (the default) answers at once.
    void setLatency(std::chrono::milliseconds latency);

signals:
    void commandReceived(const QString &command); // the text between STX and CR LF, on arrival
    void answerSent(const QString &line);         // without CR LF

private:
    // One axis: where it stands, its speed table, and the move under way if any.
    struct Axis
    {
        qint64 position = 0;
        int speeds[SlotCount][SlotValues] = {};
        bool moving = false;
        qint64 from = 0;
        qint64 target = 0;
        int speed = 0;
        QElapsedTimer clock;
        // A group member's end counts towards the group's answer; a single move has its own.
        bool grouped = false;
        QString echo;
        QPointer<QTcpSocket> client;
    };
    struct Member
    {
        bool registered = false;
        int axis = 0;
        bool relative = false;
        int slot = 0;
    };

    void acceptClients();
    void readClient(QTcpSocket *client);
    void dropClient(QTcpSocket *client);
    void execute(QTcpSocket *client, const QString &command);
    bool run(QTcpSocket *client, const QString &word, const QString &echo,
             const QStringList &fields);
    bool startMove(QTcpSocket *client, const QString &echo, const QStringList &fields,
                   bool relative);
    bool startGroup(QTcpSocket *client, const QString &echo, const QStringList &fields);
    void stop(int axis);
    void step();
    bool advance(int axis);
    void finish(int axis);
    void reply(QTcpSocket *client, const QStringList &tokens);
    void updateTimer();
    void executeNext();

    QTcpServer *server = nullptr;
    QTimer *motionTimer = nullptr;
    QHash<QTcpSocket *, QByteArray> buffers;
    Axis axes[AxisCount];
    Member members[4];
    // The running group: its answer goes out when the last member stops.
    int groupRemaining = 0;
    QString groupEcho;
    QPointer<QTcpSocket> groupClient;
    QSet<QString> rejected;
    bool silent = false;
    // Commands that arrived while an earlier one was still being worked on, oldest first.
    struct Pending
    {
        QPointer<QTcpSocket> client;
        QString command;
    };
    QList<Pending> pending;
    QTimer *latencyTimer = nullptr;
};
