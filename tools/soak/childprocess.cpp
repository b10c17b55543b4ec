/*
 * Wraps a QProcess so that its merged output is copied to an appended log and passed on as trimmed
 * lines, and so that only an unrequested end is reported. The ending flag tells the two apart:
 * start() clears it, while kill() and stop() set it before they signal the process.
 */
#include "childprocess.h"

#include <QTextStream>

ChildProcess::ChildProcess(const QString &program, const QString &logPath, QObject *parent)
    : QObject(parent)
    , program(program)
    , log(logPath)
{
    log.open(QIODevice::WriteOnly | QIODevice::Append);
    process.setProcessChannelMode(QProcess::MergedChannels);
    connect(&process, &QProcess::readyReadStandardOutput, this, &ChildProcess::readOutput);
    connect(&process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        // Takes in the last lines first, so that they are logged and sent before died().
        readOutput();
        if (ending)
            return;
        emit died(status == QProcess::CrashExit
                      ? QStringLiteral("crashed")
                      : QStringLiteral("exited with status %1").arg(code));
    });
}

void ChildProcess::setWorkingDirectory(const QString &folder)
{
    process.setWorkingDirectory(folder);
}

void ChildProcess::setEnvironment(const QProcessEnvironment &environment)
{
    process.setProcessEnvironment(environment);
}

bool ChildProcess::start(const QStringList &arguments)
{
    ending = false;
    process.start(program, arguments);
    return process.waitForStarted(10000);
}

void ChildProcess::kill()
{
    if (process.state() == QProcess::NotRunning)
        return;
    // Must be set before the wait, during which the finished handler can already run.
    ending = true;
    process.kill();
    process.waitForFinished(10000);
}

void ChildProcess::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    ending = true;
    process.terminate();
    // A program that ignores the polite request for 5 s is killed, so stop() takes about 10 s at
    // most.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool ChildProcess::isRunning() const
{
    return process.state() == QProcess::Running;
}

qint64 ChildProcess::residentKiB() const
{
    if (!isRunning())
        return -1;
    QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    QTextStream stream(&status);
    QString line;
    while (stream.readLineInto(&line)) {
        // "VmRSS:    5120 kB" is reduced to single blanks, and its second field gives 5120.
        if (line.startsWith(QLatin1String("VmRSS:")))
            return line.simplified().section(u' ', 1, 1).toLongLong();
    }
    return -1;
}

void ChildProcess::readOutput()
{
    // An incomplete line stays in the process's buffer until its line feed arrives, so listeners
    // get whole lines.
    while (process.canReadLine()) {
        const QByteArray bytes = process.readLine();
        log.write(bytes);
        emit lineOut(QString::fromUtf8(bytes).trimmed());
    }
    // Readable while the run goes on, for whoever follows it.
    log.flush();
}
