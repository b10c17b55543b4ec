#pragma once

#include "childprocess.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <fstream>
#include <memory>

class OutputReader;
class QSocketNotifier;

// One of the programs that a soak run drives, as a process of its own, watched from the event
// loop: started, killed and started again on demand. Everything it prints goes to a log file,
// readable while the run goes on, and is offered line by line.
class WatchedProcess : public QObject
{
    Q_OBJECT

public:
    WatchedProcess(const QString &program, const QString &logPath, QObject *parent = nullptr);
    ~WatchedProcess() override;

    void setWorkingDirectory(const QString &folder);
    void setEnvironment(const ChildProcess::Environment &variables);
    // False when the program could not be started.
    bool start(const QStringList &arguments);
    // Ends it at once, the way a crash or a pulled plug would; no died() follows.
    void kill();
    // Ends it and waits; no died() follows.
    void stop();
    // Resident set size in KiB as the system reports it; -1 when it cannot be read.
    qint64 residentKiB() const;

signals:
    void lineOut(const QString &line);
    // It ended without being asked to.
    void died(const QString &how);

private:
    void takeLines();
    void reap(quint64 run);

    std::string program;
    std::string folder;
    ChildProcess::Environment environment;
    std::ofstream log;
    ChildProcess process;
    // Those of the latest start; a start makes new ones.
    std::unique_ptr<OutputReader> output;
    QSocketNotifier *notifier = nullptr;
    quint64 runs = 0;
    bool ending = false;
};
