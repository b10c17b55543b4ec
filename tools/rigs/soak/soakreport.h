#pragma once

#include <QString>
#include <QStringList>

#include <chrono>

class QTextStream;
class RestartCheck;
class SoakSchedule;
struct SoakState;

// The report of a soak run: the program's resident size, followed while the traffic runs, and
// at the end what became of every request and every move, the lives of the simulator, the
// restarts survived, what the program's restart showed and the busy-event rule on each node;
// from all that, the faults that fail the run.
class SoakReport
{
public:
    SoakReport(const SoakState &run, std::chrono::milliseconds duration);

    // "20 s", "1.5 min".
    static QString minutes(std::chrono::milliseconds duration);
    // "30.1 MB", or "?" for a size not known.
    static QString megabytes(qint64 kib);

    // A few times a second while the traffic runs.
    void sample(qint64 residentKiB, int movesOpen);
    // The size that the end is compared with, from the program that runs to the end.
    void takeBaseline(qint64 residentKiB);
    void takeEnd(qint64 residentKiB) { residentAtEnd = residentKiB; }
    // Once a minute in a long run.
    void printProgress(qint64 residentKiB) const;
    // To standard output; 0 when the run passed, 1 when it found a fault.
    int print(const SoakSchedule &schedule, const QString &programDeath) const;

private:
    QStringList lifeLines(const SoakSchedule &schedule) const;
    void printRestart(QTextStream &out, const RestartCheck *restart) const;
    void printBusyRule(QTextStream &out) const;
    QStringList faults(const SoakSchedule &schedule, const QString &programDeath) const;

    const SoakState &run;
    std::chrono::milliseconds duration;
    qint64 residentAtBaseline = -1;
    qint64 residentAtEnd = -1;
    qint64 residentPeak = -1;
    int mostMoving = 0;
    qint64 baselineTakenAt = -1; // ms into the run
};
