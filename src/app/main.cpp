#include "app/commandline.h"
#include "app/configcheck.h"
#include "link/logoutput.h"
#include "app/mainwindow.h"
#include "app/servicenotifier.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

int stopPipe[2] = {-1, -1};

// A signal handler may do next to nothing: it only wakes the event loop.
void RequestStop(int)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
}

// SIGTERM (how a service manager stops the program), SIGINT and SIGHUP (a closed terminal, a
// session's hang-up) end the event loop as closing the window does, so the program leaves with
// status 0. A hang-up ignored by whoever started the program (nohup) stays ignored.
void StopOnSignals(QApplication &app)
{
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    struct sigaction hangUp = {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
}

// On the journal's stream a refusal is an error, so that a service that cannot start says why
// under journalctl -p warning too.
const char *ErrorPrefix()
{
    return LogOutput::StandardErrorIsJournal() ? "<3>" : "";
}

int Refuse(const QString &reason)
{
    std::fprintf(stderr, "%squorvant: %s\n", ErrorPrefix(), qPrintable(reason));
    return 2;
}

int RefuseArguments(const QString &reason)
{
    Refuse(reason);
    std::fprintf(stderr, "%sTry 'quorvant --help'.\n", ErrorPrefix());
    return 2;
}

// quorvant --check: the folder read as a start would read it, with neither a display nor a link.
int Check(const QString &folder)
{
    const QString shown = folder.isEmpty() ? QDir::currentPath() : folder;
    QString error;
    if (!CommandLine::CheckFolder(folder, &error) || !CommandLine::CheckConfigFile(shown, &error)
        || !CommandLine::EnterFolder(folder, &error))
        return Refuse(error);
    QString report;
    const int status = ConfigCheck::Run(shown, &report);
    std::fputs(qPrintable(report), status == 2 ? stderr : stdout);
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // Settled here where possible: help, version and errors must not need a display.
    CommandLine::Request request = CommandLine::Parse(arguments, false);
    switch (request.action) {
    case CommandLine::Action::Help: {
        const QCoreApplication named(argc, argv);
        std::fputs(qPrintable(CommandLine::HelpText()), stdout);
        return 0;
    }
    case CommandLine::Action::Version:
        std::fputs(qPrintable(CommandLine::VersionText()), stdout);
        return 0;
    case CommandLine::Action::Error:
        return RefuseArguments(request.error);
    case CommandLine::Action::Check:
        return Check(request.folder);
    case CommandLine::Action::Run:
        break;
    }
    QString error;
    // Checked before Qt's application, which cannot start without a display; entered after
    // it when Qt's options are given, which may name files relative to the current folder.
    if (!CommandLine::CheckFolder(request.folder, &error)
        || !CommandLine::CheckConfigFile(request.folder, &error))
        return Refuse(error);
    if (request.settled && !CommandLine::EnterFolder(request.folder, &error))
        return Refuse(error);

    // Qt's own event loop instead of glib's: glib wakes itself up through a system call each time
    // a socket's write notifier is switched on or off, which is twice for every line written.
    // Set for this process only; the variable is read when the application makes its loop.
    qputenv("QT_NO_GLIB", "1");
    // A reader of standard error that stops reading (a stalled journal, a pipe nobody reads)
    // must neither block nor end the program: the debug output waits in memory instead, and a
    // reader that has gone is simply not written to.
    std::signal(SIGPIPE, SIG_IGN);
    LogOutput::InstallMessageHandler();
    QApplication app(argc, argv);
    if (!request.settled) {
        request = CommandLine::Parse(QCoreApplication::arguments(), true);
        if (request.action == CommandLine::Action::Error)
            return RefuseArguments(request.error);
        if (!CommandLine::EnterFolder(request.folder, &error))
            return Refuse(error);
    }
    StopOnSignals(app);

    MainWindow *window = new MainWindow;
    // Size limits set once the window exists are handed to its platform window, and a
    // platform that takes none (offscreen, as the service runs) warns on every start; settled
    // before, they are simply part of the new window.
    window->ensurePolished();
    window->layout()->activate();
    window->show();
    // Both links are started by now: connected, connecting, or waiting for their next try.
    ServiceNotifier service;
    QTimer::singleShot(0, &service, &ServiceNotifier::Ready);
    return app.exec();
}
