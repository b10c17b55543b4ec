#include "watchedprocess.h"

#include "outputreader.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>

namespace {

// How often an ended program's output is checked for the process having ended too.
constexpr std::chrono::milliseconds kReapPoll{10};

std::string localPath(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

} // namespace

WatchedProcess::WatchedProcess(const QString &program, const QString &logPath, QObject *parent)
    : QObject(parent)
    , program(localPath(program))
    , log(localPath(logPath), std::ios::app)
{
    // Readable while the run goes on, for whoever follows it.
    log << std::unitbuf;
}

WatchedProcess::~WatchedProcess()
{
    // Before the reader closes what it watches.
    delete notifier;
}

void WatchedProcess::setWorkingDirectory(const QString &path)
{
    folder = localPath(path);
}

void WatchedProcess::setEnvironment(const ChildProcess::Environment &variables)
{
    environment = variables;
}

bool WatchedProcess::start(const QStringList &arguments)
{
    if (process.Running())
        return false;
    if (notifier) {
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
    output.reset();
    ending = false;
    ++runs;
    std::vector<std::string> args;
    for (const QString &argument : arguments)
        args.push_back(argument.toStdString());
    output = process.StartReadingAll(program, args, folder, environment, log);
    if (!output)
        return false;
    notifier = new QSocketNotifier(output->WakeFd(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &WatchedProcess::takeLines);
    return true;
}

void WatchedProcess::kill()
{
    if (!process.Running())
        return;
    ending = true;
    process.Kill();
}

void WatchedProcess::stop()
{
    if (!process.Running())
        return;
    ending = true;
    process.Stop();
}

qint64 WatchedProcess::residentKiB() const
{
    return process.ResidentKiB();
}

void WatchedProcess::takeLines()
{
    // Whoever takes a line may start the program again, which replaces the reader.
    const quint64 run = runs;
    output->Drain();
    OutputReader::Line line;
    while (runs == run && output->Take(line))
        emit lineOut(QString::fromStdString(line.text).trimmed());
    if (runs != run || !output->Ended())
        return;
    notifier->setEnabled(false);
    reap(run);
}

// The output ends a moment before the process does.
void WatchedProcess::reap(quint64 run)
{
    if (run != runs)
        return;
    if (process.Running()) {
        QTimer::singleShot(kReapPoll, this, [this, run] { reap(run); });
        return;
    }
    if (ending)
        return;
    emit died(process.Crashed() ? QStringLiteral("crashed")
                                : QStringLiteral("exited with status %1").arg(process.ExitCode()));
}
