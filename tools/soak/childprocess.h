#pragma once

#include <QFile>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// One of the programs that a soak run drives, as a process of its own: started, killed and
// started again on demand. Everything it prints goes to a log file and is offered line by line.
class ChildProcess : public QObject
{
    Q_OBJECT

public:
    ChildProcess(const QString &program, const QString &logPath, QObject *parent = nullptr);

    void setWorkingDirectory(const QString &folder);
    void setEnvironment(const QProcessEnvironment &environment);
    // False when the program could not be started.
    bool start(const QStringList &arguments);
    // Ends it at once, the way a crash or a pulled plug would; no died() follows.
    void kill();
    // Ends it and waits; no died() follows.
    void stop();
    bool isRunning() const;
    // Resident set size in KiB as the system reports it; -1 when it cannot be read.
    qint64 residentKiB() const;

signals:
    void lineOut(const QString &line);
    // It ended without being asked to.
    void died(const QString &how);

private:
    void readOutput();

    QString program;
    QProcess process;
    QFile log;
    bool ending = false;
};
