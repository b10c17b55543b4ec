#include "link/logoutput.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QSocketNotifier>
#include <QString>
#include <QThread>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Priorities as the journal reads them from a "<N>" prefix.
int PriorityOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 7;
    case QtInfoMsg:
        return 6;
    case QtWarningMsg:
        return 4;
    case QtCriticalMsg:
        return 3;
    case QtFatalMsg:
        return 2;
    }
    return 7;
}

constexpr int kWarning = 4;
constexpr int kDebug = 7;

// The journal names the stream it gave a service as "device:inode" in JOURNAL_STREAM.
bool IsJournalStream(int fd)
{
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    const qsizetype colon = stream.indexOf(':');
    if (colon <= 0)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = stream.left(colon).toULongLong(&deviceOk);
    const qulonglong inode = stream.mid(colon + 1).toULongLong(&inodeOk);
    struct stat info = {};
    return deviceOk && inodeOk && ::fstat(fd, &info) == 0 && qulonglong(info.st_dev) == device
        && qulonglong(info.st_ino) == inode;
}

void HandleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    LogOutput &out = LogOutput::StandardError();
    out.Message(type, qFormatLogMessage(type, context, message).toLocal8Bit());
    if (type == QtFatalMsg)
        out.Flush(std::chrono::seconds(1));
}

void FlushAtExit()
{
    LogOutput::StandardError().Flush(std::chrono::milliseconds(500));
}

} // namespace

LogOutput::LogOutput(int fd, bool journal)
    : fd(fd)
    , journal(journal)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0) {
        closed = true;
        return;
    }
    if (S_ISSOCK(info.st_mode)) {
        kind = Kind::Socket;
    } else if (S_ISREG(info.st_mode)) {
        // A file takes whatever is written; a second description of it would write from its
        // start, over what is there.
        kind = Kind::File;
    } else {
        // A pipe or a terminal, opened again as a description of its own, so that not blocking
        // changes nothing for the other processes that share the original one.
        const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
        ownFd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
}

LogOutput::~LogOutput()
{
    delete notifier;
    if (ownFd >= 0)
        ::close(ownFd);
}

LogOutput &LogOutput::StandardError()
{
    // Never destroyed: messages may come from the last destructors of the process.
    static LogOutput *const standardError = [] {
        auto *out = new LogOutput(STDERR_FILENO, IsJournalStream(STDERR_FILENO));
        std::atexit(FlushAtExit);
        return out;
    }();
    return *standardError;
}

bool LogOutput::StandardErrorIsJournal()
{
    return IsJournalStream(STDERR_FILENO);
}

void LogOutput::InstallMessageHandler()
{
    StandardError();
    qInstallMessageHandler(HandleMessage);
}

void LogOutput::Message(QtMsgType type, QByteArrayView text)
{
    const int priority = PriorityOf(type);
    // The journal takes a priority for each line; a message of several lines is several.
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = text.indexOf('\n', start);
        if (end < 0) {
            Append(priority, text.sliced(start));
            return;
        }
        Append(priority, text.sliced(start, end - start));
        start = end + 1;
    }
}

void LogOutput::TraceLine(QByteArrayView text)
{
    Append(kDebug, text);
}

void LogOutput::Append(int priority, QByteArrayView text)
{
    QByteArray line;
    line.reserve(text.size() + 4);
    if (journal)
        line += '<' + QByteArray::number(priority) + '>';
    line += text;
    line += '\n';

    bool watch = false;
    {
        QMutexLocker locker(&lock);
        if (closed)
            return;
        if (waiting.size() + line.size() > Capacity) {
            ++dropped;
            ++unreported;
            return;
        }
        waiting += line;
        Drain();
        watch = !waiting.isEmpty();
    }
    if (watch)
        WatchWritable(true);
}

void LogOutput::Drain()
{
    for (;;) {
        while (!waiting.isEmpty() && !closed) {
            const qint64 sent = Send(waiting.constData(), waiting.size());
            if (sent < 0 && !closed)
                return;
            if (sent > 0)
                waiting.remove(0, sent);
        }
        if (closed) {
            waiting.clear();
            return;
        }
        if (unreported == 0)
            return;
        // Once the reader has caught up, it learns what it missed.
        QByteArray notice = journal ? '<' + QByteArray::number(kWarning) + '>' : QByteArray();
        notice += "Standard error was not read fast enough: " + QByteArray::number(unreported)
            + " log lines dropped\n";
        unreported = 0;
        waiting += notice;
    }
}

qint64 LogOutput::Send(const char *data, qint64 size)
{
    for (;;) {
        ssize_t sent = -1;
        switch (kind) {
        case Kind::Socket:
            sent = ::send(fd, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Kind::File:
            sent = ::write(fd, data, size_t(size));
            break;
        case Kind::Plain:
            if (ownFd >= 0) {
                sent = ::write(ownFd, data, size_t(size));
                break;
            }
            {
                // Without a description of its own: only what a ready pipe takes whole.
                pollfd ready = {fd, POLLOUT, 0};
                if (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)) {
                    if (ready.revents & (POLLERR | POLLHUP | POLLNVAL))
                        closed = true;
                    return -1;
                }
                sent = ::write(fd, data, size_t(qMin<qint64>(size, PIPE_BUF)));
            }
            break;
        }
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            closed = true; // the reader has gone: nothing written from now on goes anywhere
        return -1;
    }
}

// The notifier belongs to the thread of the event loop; a line from another thread asks that
// thread to watch.
void LogOutput::WatchWritable(bool on)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    if (QThread::currentThread() != app->thread()) {
        if (on)
            QMetaObject::invokeMethod(app, [this] { WatchWritable(true); }, Qt::QueuedConnection);
        return;
    }
    if (!notifier) {
        if (!on)
            return;
        notifier = new QSocketNotifier(ownFd >= 0 ? ownFd : fd, QSocketNotifier::Write);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                         [this] { Writable(); });
    }
    notifier->setEnabled(on);
}

void LogOutput::Writable()
{
    bool done = false;
    {
        QMutexLocker locker(&lock);
        Drain();
        done = waiting.isEmpty();
    }
    if (done)
        WatchWritable(false);
}

void LogOutput::Flush(std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    QMutexLocker locker(&lock);
    for (;;) {
        Drain();
        if (waiting.isEmpty() || closed)
            return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd ready = {ownFd >= 0 ? ownFd : fd, POLLOUT, 0};
        if (::poll(&ready, 1, int(left.count())) <= 0)
            return;
    }
}

quint64 LogOutput::Dropped() const
{
    QMutexLocker locker(&lock);
    return dropped;
}

qsizetype LogOutput::Waiting() const
{
    QMutexLocker locker(&lock);
    return waiting.size();
}
