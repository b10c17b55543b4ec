#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>

// What the fuzz targets share: the application object that sockets and timers need, a loopback
// peer, a bounded wait on the event loop, and the abort that tells the fuzzer an expectation broke.
namespace Fuzz {

// Made once and kept for the whole run, so that every input meets the same event loop. The
// program's debug lines would come once per input and drown the fuzzer's own output; warnings
// and worse still come through.
inline void EnsureApp()
{
    static int argc = 1;
    static char name[] = "quorvant-fuzz";
    static char *argv[] = {name, nullptr};
    if (QCoreApplication::instance())
        return;
    new QCoreApplication(argc, argv);
    static const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
            if (type != QtDebugMsg)
                previous(type, context, message);
        });
}

[[noreturn]] inline void Fail(const char *what)
{
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

inline void Check(bool condition, const char *what)
{
    if (!condition)
        Fail(what);
}

// Runs the event loop until done() holds; false when limit passes first.
template <typename Done>
bool Pump(Done done, std::chrono::milliseconds limit)
{
    using namespace std::chrono_literals;
    const QDeadlineTimer deadline(limit);
    // Wakes the wait now and then, so that the deadline is seen even when nothing happens.
    QTimer wake;
    wake.start(10ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Events that are already due, such as data waiting on a socket, without waiting for more.
// One loopback listener for the whole fuzzing run: the peer the input is sent from.
inline QTcpServer &LoopbackServer()
{
    static QTcpServer *server = [] {
        auto *listener = new QTcpServer;
        if (!listener->listen(QHostAddress::LocalHost, 0))
            Fail("cannot listen on loopback");
        return listener;
    }();
    return *server;
}

inline void Drain()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

} // namespace Fuzz
