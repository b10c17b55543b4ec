#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

class QIODevice;
class QTimer;

// The lines the node sends to the Stars server, on the connection's socket once the server
// has admitted the node. The output waiting for the server is bounded: beyond MaxPending bytes,
// lines are held back in order, a held position event being replaced by the newer one of its
// source, and requests are not read until the server has taken more than half of it. A server
// that acknowledges none of the waiting output for the time-out is given up.
class StarsOutput : public QObject
{
    Q_OBJECT

public:
    // Output that the server has not taken yet, beyond which lines are held back and requests
    // are not read; both go on once less than half of it is left.
    static constexpr qint64 MaxPending = 1024 * 1024;

    explicit StarsOutput(QObject *parent = nullptr);

    void SetTimeout(std::chrono::milliseconds timeout);
    // Lines go to device from now on.
    void Attach(QIODevice *device);
    // Lines not written yet are lost, as on a connection that is down.
    void Detach();

    // line, with its line feed, from source (a node or a channel; empty when the line is no
    // node's). position: it is a position event, which a newer one of source replaces while
    // both are held.
    void Write(const QByteArray &line, const QString &source, bool position);
    // False while the output is full, so that requests, each of which may be answered, wait
    // in the network rather than answers here; Room follows once it has drained.
    bool TakesMore();
    // Whether the server still acknowledges output, now being the time on a steady clock in
    // ms; emits Stalled when it has acknowledged nothing for the time-out.
    void CheckProgress(std::chrono::milliseconds now);

signals:
    // The output has drained after TakesMore said no: requests may be read again.
    void Room();
    // The server has acknowledged none of the waiting output for the time-out.
    void Stalled();

private:
    void Send(const QByteArray &line);
    void Hold(const QByteArray &line, const QString &source, bool position);
    void Taken();
    void Watch();
    qint64 Waiting() const;

    QIODevice *device = nullptr;
    // Bytes written to the device since it was attached.
    qint64 written = 0;
    // Set when TakesMore has said no, until Room.
    bool blocked = false;
    // Lines held back, in order, and for each source the place of its newest position event
    // that no later line of that source follows.
    QList<QByteArray> held;
    QHash<QString, qsizetype> heldPositions;

    std::chrono::milliseconds timeout{0};
    // Runs while output waits for the server.
    QTimer *checkTimer = nullptr;
    QElapsedTimer clock;
    // What the server had acknowledged at the last check, none before the first, and since when.
    std::optional<qint64> acknowledged;
    std::chrono::milliseconds acknowledgedAt{0};
};
