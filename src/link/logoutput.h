#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMutex>
#include <QtGlobal>

#include <chrono>

class QSocketNotifier;

// Where the debug output and the trace go: standard error, written without ever blocking the
// one thread that serves both links. A reader that is slow or stalled (a pipe nobody reads, a
// journal that does not keep up) makes the lines wait here, in order, up to Capacity bytes;
// lines beyond that are dropped and counted, and once the output has drained one line says how
// many went. When standard error is the journal's stream, each line carries its priority.
class LogOutput
{
public:
    // Bytes that may wait for a slow reader; what comes beyond is dropped.
    static constexpr qsizetype Capacity = 1024 * 1024;

    // The output on descriptor fd, which stays open when this goes. journal: fd is the
    // journal's stream, which reads a priority prefix on each line.
    explicit LogOutput(int fd, bool journal = false);
    ~LogOutput();
    LogOutput(const LogOutput &) = delete;
    LogOutput &operator=(const LogOutput &) = delete;

    // The process's standard error.
    static LogOutput &StandardError();
    // Sends Qt's debug output, warnings included, through StandardError().
    static void InstallMessageHandler();
    // Standard error is the journal's stream, which reads a priority prefix on each line.
    static bool StandardErrorIsJournal();

    // One line of the debug output at priority type, without its line feed.
    void Message(QtMsgType type, QByteArrayView text);
    // One trace line, without its line feed: debug priority.
    void TraceLine(QByteArrayView text);
    // Waits up to wait for what is left to go out; for the end of the process.
    void Flush(std::chrono::milliseconds wait);

    // Lines dropped since the output was made.
    quint64 Dropped() const;
    // Bytes waiting for the reader.
    qsizetype Waiting() const;

private:
    enum class Kind { Plain, Socket, File };

    void Append(int priority, QByteArrayView text);
    // Writes what waits until the reader takes no more; with the lock held.
    void Drain();
    // Writes bytes; what was taken, or -1 when the reader takes nothing now or is gone.
    qint64 Send(const char *data, qint64 size);
    void WatchWritable(bool on);
    void Writable();

    int fd = -1;
    // A descriptor of its own, opened without blocking, when fd is a pipe or a terminal.
    int ownFd = -1;
    Kind kind = Kind::Plain;
    bool journal = false;
    // The reader has gone for good: nothing more is written.
    bool closed = false;

    mutable QMutex lock;
    QByteArray waiting;
    quint64 dropped = 0;
    // Dropped since the last notice.
    quint64 unreported = 0;
    QSocketNotifier *notifier = nullptr;
};
