/*
 * Turns what a soak run gathered into a printed report and a verdict. While the run goes on,
 * sample() and takeBaseline() store resident sizes and the peak number of moving axes, and
 * printProgress() writes a short status line. At the end print() writes the request and move
 * counts, the simulator's lives, the program restart and the busy-event table, then asks faults()
 * for the verdict and turns it into the return value. The counts come from the shared SoakState,
 * the SoakSchedule and each node's BusyRule, so the clients must have finished before print() is
 * called, or what still waits is missing from the counts.
 */
#include "soakreport.h"

#include "busyrule.h"
#include "restartcheck.h"
#include "soakclient.h"
#include "soakschedule.h"
#include "soakstate.h"

#include <QTextStream>

#include <algorithm>
#include <functional>

using namespace Soak;
using namespace std::chrono_literals;

namespace {

// The most the program's resident size may grow from the baseline to the end.
constexpr qint64 kMaxGrowthKiB = 5 * 1024;

} // namespace

SoakReport::SoakReport(const SoakState &run, std::chrono::milliseconds duration)
    : run(run)
    , duration(duration)
{
}

// A negative size means unknown and prints as "?", so callers can pass a size that was never
// taken. Otherwise 5200 KiB gives 5200 / 1024 = 5.08, printed as "5.1 MB".
QString SoakReport::megabytes(qint64 kib)
{
    return kib < 0 ? QStringLiteral("?") : QString::number(double(kib) / 1024.0, 'f', 1) + " MB";
}

// Below one minute the value is given in seconds, which suits the short down time of a restart as
// well as a run's length: 1500 ms gives "1.5 s", 90000 ms gives "1.5 min".
QString SoakReport::minutes(std::chrono::milliseconds duration)
{
    if (duration < 1min)
        return QStringLiteral("%1 s").arg(duration.count() / 1000.0);
    return QStringLiteral("%1 min").arg(duration.count() / 60000.0);
}

// Keeps two separate maxima, so the largest size and the most open moves may come from different
// samples. An unknown, negative size never lowers the peak.
void SoakReport::sample(qint64 residentKiB, int movesOpen)
{
    residentPeak = std::max(residentPeak, residentKiB);
    mostMoving = std::max(mostMoving, movesOpen);
}

// The size that growth is later measured from. Its time counts from the start of traffic
// (runStart), while the simulator lives are given on the clock that began with the soak.
void SoakReport::takeBaseline(qint64 residentKiB)
{
    residentAtBaseline = residentKiB;
    baselineTakenAt = run.clock.elapsed() - run.runStart;
}

// The minutes are rounded to whole ones: 89 s shows as 1, 90 s as 2. Qt::endl flushes, so the line
// appears at once even when stdout is a pipe.
void SoakReport::printProgress(qint64 residentKiB) const
{
    QTextStream(stdout) << "soak: " << qRound((run.clock.elapsed() - run.runStart) / 60000.0)
                        << " min, " << run.tally.sent << " requests, " << run.tally.movesStarted
                        << " moves, resident " << megabytes(residentKiB) << Qt::endl;
}

// Returns 0 when faults() finds nothing and 1 otherwise. residentAtEnd must hold the final size by
// now: it is printed here and compared with the baseline in faults(). A non-empty programDeath
// says how the program died and is itself a fault.
int SoakReport::print(const SoakSchedule &schedule, const QString &programDeath) const
{
    QTextStream out(stdout);
    // The note comes last so that a row can leave it out; it is then an empty string and nothing
    // follows the number.
    struct Row
    {
        const char *label;
        qint64 value;
        QString note;
    };
    // Labels are padded to 44 columns and numbers set right in 8, which lines the sections up. A
    // longer label is not cut, it pushes its number to the right.
    const auto section = [&out](const char *title, std::initializer_list<Row> rows) {
        out << title << '\n';
        for (const Row &row : rows)
            out << "  " << QString::fromUtf8(row.label).leftJustified(44, u' ')
                << QString::number(row.value).rightJustified(8)
                << (row.note.isEmpty() ? QString() : "  " + row.note) << '\n';
    };
    out << "\nsoak: " << minutes(duration) << ", " << kAxisCount << " axes, "
        << run.clients.size() << " client nodes and an observer\n";
    // As SoakClient counts them, a request leaves its waiting lists in one of the ways listed
    // below "sent", so after finish() those rows add up to it: 500 sent may be 470 answered, 20
    // with an error, 8 lost, 0 and 2 never answered. Moves collected for a standby run count as
    // answered when the SyncRun is.
    section("requests", {
        {"sent", run.tally.sent,
         QStringLiteral("(%1 while a link was down)").arg(run.tally.sentWhileDown)},
        {"answered", run.tally.answered},
        {"answered with an error", run.tally.answeredWithError,
         QStringLiteral("(%1 by the stand-in while the program was away)")
             .arg(run.tally.refusedByStandIn)},
        {"lost with a Stars connection or the restart", run.tally.lost},
        {"never answered, sent with all links up", run.tally.neverAnsweredUp},
        {"never answered, sent with a link down", run.tally.neverAnsweredDown},
    });
    // Started moves split into ended, lost, cut and never ended, for instance 100 = 95 + 3 + 2 +
    // 0. Failed moves are not part of that sum: a failed move still waits for its busy 0 and is
    // counted there too.
    section("the nodes' own moves (_ChangedIsBusy 1)", {
        {"started", run.tally.movesStarted},
        {"ended by _ChangedIsBusy 0", run.tally.movesEnded},
        {"open when a Stars connection was lost", run.tally.movesLost},
        {"open when the program was restarted", run.tally.movesCut},
        {"never ended", run.tally.movesNeverEnded},
        {"failed (an error answer), counted apart", run.tally.movesFailed},
        {"answered without _ChangedIsBusy 1 before", run.tally.movesWithoutBusyEvent},
    });
    section("other", {
        {"standby runs started", run.tally.standbyRuns},
        {"Standby refused with no run under way", run.tally.standbyRefused},
        {"most axes moving at once", mostMoving},
        {"position events (seen by the observer)", run.tally.positions},
        {"answers to requests given up as lost", run.tally.lateLines},
        {"lines that fit no request or move", run.tally.unplaced},
        {"controller losses not caused by the run", run.unplannedControllerLosses},
        {"Stars losses not caused by the run", run.unplannedStarsLosses},
    });
    out << "simulator lives (seconds since the soak started; traffic from "
        << QString::number(run.runStart / 1000.0, 'f', 1) << " s)\n";
    for (const QString &line : lifeLines(schedule))
        out << "  " << line << '\n';
    const SoakSchedule::Restarts &simulatorRestarts = schedule.simulatorRestarts();
    const SoakSchedule::Restarts &standInRestarts = schedule.standInRestarts();
    const SoakSchedule::Restarts &programRestarts = schedule.programRestarts();
    out << "restarts survived: simulator " << simulatorRestarts.survived << " of "
        << simulatorRestarts.made << ", stand-in " << standInRestarts.survived << " of "
        << standInRestarts.made << ", program " << programRestarts.survived << " of "
        << programRestarts.made << '\n';
    out << "resident size of quorvant: " << megabytes(residentAtBaseline) << " at "
        << (baselineTakenAt < 0 ? QStringLiteral("?")
                                : QString::number(baselineTakenAt / 1000.0, 'f', 1) + " s")
        << ", " << megabytes(residentAtEnd) << " at the end (peak " << megabytes(residentPeak)
        << ")\n";
    if (!run.tally.samples.isEmpty()) {
        out << "details:\n";
        for (const QString &sample : std::as_const(run.tally.samples))
            out << "  " << sample << '\n';
    }
    printRestart(out, schedule.programRestart());
    printBusyRule(out);

    // The local list hides the method of the same name, hence the this->.
    const QStringList faults = this->faults(schedule, programDeath);
    out << (faults.isEmpty() ? QStringLiteral("soak: passed")
                             : QStringLiteral("soak: FAILED: ") + faults.join(QStringLiteral("; ")))
        << Qt::endl;
    return faults.isEmpty() ? 0 : 1;
}

// Collects the reasons for failure, in the order they are printed. Some counts are reported
// without failing the run, such as requests never answered that were sent with a link down,
// unplaced lines and losses the run did not cause.
QStringList SoakReport::faults(const SoakSchedule &schedule, const QString &programDeath) const
{
    // An unknown size at either end counts as no growth here, since a difference with a negative
    // placeholder would mean nothing; it gets a fault of its own further down. From 40000 to 45200
    // KiB is 5200, above the limit of 5120; exactly 5120 still passes.
    const qint64 growth = residentAtBaseline < 0 || residentAtEnd < 0
        ? 0
        : residentAtEnd - residentAtBaseline;
    const SoakSchedule::Restarts &simulatorRestarts = schedule.simulatorRestarts();
    const SoakSchedule::Restarts &standInRestarts = schedule.standInRestarts();
    const SoakSchedule::Restarts &programRestarts = schedule.programRestarts();
    QStringList faults;
    if (!programDeath.isEmpty())
        faults << programDeath;
    if (run.tally.neverAnsweredUp > 0)
        faults << QStringLiteral("%1 requests never answered").arg(run.tally.neverAnsweredUp);
    if (run.tally.movesNeverEnded > 0)
        faults << QStringLiteral("%1 moves never ended").arg(run.tally.movesNeverEnded);
    // Each node judges the lines it received itself, so one misstep of the program can appear here
    // once for each node that saw it.
    for (const SoakClient *c : run.nodes()) {
        const BusyRule &rule = c->rule();
        if (rule.breachCount() > 0)
            faults << QStringLiteral("%1 breaches of the busy-event rule on %2")
                          .arg(rule.breachCount())
                          .arg(c->node());
        if (rule.movesNeverEnded() > 0)
            faults << QStringLiteral("%1 moves without _ChangedIsBusy 0 on %2")
                          .arg(rule.movesNeverEnded())
                          .arg(c->node());
    }
    // owedAnEnd has three cases: above 0, that many moves lacked their busy 0 after the restart;
    // 0, the check found none; below 0, the check was not made. The last is a fault only if the
    // simulator was killed and no reason stands in unchecked, because a reason given there excuses
    // it.
    for (const SoakSchedule::SimulatorLife &life : schedule.lives()) {
        if (life.owedAnEnd > 0)
            faults << QStringLiteral("%1 moves without _ChangedIsBusy 0 after the controller's "
                                     "restart at %2 s")
                          .arg(life.owedAnEnd)
                          .arg(life.killedAt / 1000.0, 0, 'f', 1);
        else if (life.killedAt >= 0 && life.owedAnEnd < 0 && life.unchecked.isEmpty())
            faults << QStringLiteral("the program did not read every axis again after the "
                                     "controller's restart at %1 s")
                          .arg(life.killedAt / 1000.0, 0, 'f', 1);
    }
    // A run that never restarted the program has left that part untested and fails. Once a restart
    // is counted, programRestart() must not be null, as it is used here without a test. After a
    // death the restart's own faults are left out, the death being listed already.
    if (programRestarts.made == 0)
        faults << QStringLiteral("the program was never restarted");
    else if (programDeath.isEmpty())
        faults << schedule.programRestart()->faults();
    if (growth > kMaxGrowthKiB)
        faults << QStringLiteral("resident size grew by %1").arg(megabytes(growth));
    // A dead program has no size and comes back from nothing; its death says it all.
    if (programDeath.isEmpty() && (residentAtBaseline < 0 || residentAtEnd < 0))
        faults << QStringLiteral("resident size unknown");
    // Restarts made but not survived are lumped into one fault; the report gives the numbers for
    // each kind.
    if (programDeath.isEmpty()
        && (simulatorRestarts.survived < simulatorRestarts.made
            || standInRestarts.survived < standInRestarts.made
            || programRestarts.survived < programRestarts.made))
        faults << QStringLiteral("the program did not come back after every restart");
    return faults;
}

// One line for each simulator life, with a second one for a life that ended in a kill. The numbers
// of a life are differences of running totals: its own "Before" values are subtracted from those
// of the next life, or from the totals now for the last. With sentBefore 120 and then 450, the
// life had 330 requests.
QStringList SoakReport::lifeLines(const SoakSchedule &schedule) const
{
    QStringList lines;
    const qint64 end = run.clock.elapsed();
    const QList<SoakSchedule::SimulatorLife> &lives = schedule.lives();
    // The times of all nodes are pooled, so a breach seen by three nodes counts three times, as in
    // the total of the busy-event table.
    QList<qint64> breaches;
    for (const SoakClient *c : run.nodes())
        breaches += c->rule().breachTimes();
    for (qsizetype i = 0; i < lives.size(); ++i) {
        const SoakSchedule::SimulatorLife &life = lives.at(i);
        const bool last = i + 1 == lives.size();
        const qint64 to = last ? end : lives.at(i + 1).from;
        const int sent = (last ? run.tally.sent : lives.at(i + 1).sentBefore) - life.sentBefore;
        const int moves =
            (last ? run.tally.movesStarted : lives.at(i + 1).movesBefore) - life.movesBefore;
        const int losses = (last ? run.unplannedControllerLosses
                                 : lives.at(i + 1).controllerLossesBefore)
            - life.controllerLossesBefore;
        // A life includes its start but not its end, so a breach at the very moment of a change
        // counts once, for the new life. The last life has no upper bound, so that a breach
        // stamped at or after the time taken for "end" is still counted.
        const auto inLife = [&](qint64 at) { return at >= life.from && (last || at < to); };
        const int breachCount = int(std::count_if(breaches.cbegin(), breaches.cend(), inLife));
        lines << QStringLiteral("%1. --latency %2 from %3 s to %4 s: %5 requests, %6 moves, "
                                "%7 busy-event breaches, %8 controller losses not caused by the run")
                     .arg(i + 1)
                     .arg(life.latencyMs)
                     .arg(life.from / 1000.0, 0, 'f', 1)
                     .arg(to / 1000.0, 0, 'f', 1)
                     .arg(sent)
                     .arg(moves)
                     .arg(breachCount)
                     .arg(losses);
        if (life.killedAt < 0)
            continue;
        // Zero is a checked result and is printed as such; a negative value means unchecked and
        // prints the reason, or the missing reads that faults() then reports.
        if (life.owedAnEnd >= 0)
            lines << QStringLiteral("   after the kill, with %1 of the nodes' moves open: %2 moves "
                                    "still without _ChangedIsBusy 0 once every axis had been read "
                                    "again")
                         .arg(life.openAtKill)
                         .arg(life.owedAnEnd);
        else
            lines << QStringLiteral("   the ends of the moves cut off were not checked: %1")
                         .arg(life.unchecked.isEmpty()
                                  ? QStringLiteral("the program did not read every axis again")
                                  : life.unchecked);
    }
    return lines;
}

// restart is null when the program was never restarted, which faults() turns into a failure; here
// it just gets a line saying so.
void SoakReport::printRestart(QTextStream &out, const RestartCheck *restart) const
{
    out << "program restart (SIGTERM, started again in the same folder "
        << minutes(SoakSchedule::kDownTime) << " later; the simulator and its moves went on)\n";
    if (!restart) {
        out << "  none: the run never had the links up and nothing collecting to restart it\n";
        return;
    }
    for (const QString &line : restart->report())
        out << "  " << line << '\n';
}

void SoakReport::printBusyRule(QTextStream &out) const
{
    const QList<SoakClient *> all = run.nodes();
    int total = 0;
    for (const SoakClient *c : all)
        total += c->rule().breachCount();
    out << "busy-event rule, on each node's own lines (events in the order it received them, its "
           "own error\n  answers among them)\n";
    out << "  busy-event rule: " << total << " breaches\n";
    // The empty label is as wide as those of the rows below, so the node names stand over their
    // columns of 9.
    out << "    " << QString().leftJustified(52, u' ');
    for (const SoakClient *c : all)
        out << c->node().rightJustified(9);
    out << '\n';
    // Writes one table line by asking each node's rule for the same number, in the order of the
    // heading, so both must go through the same list.
    const auto row = [&](const QString &label, const std::function<int(const BusyRule &)> &value) {
        out << "    " << label.leftJustified(52, u' ');
        for (const SoakClient *c : all)
            out << QString::number(value(c->rule())).rightJustified(9);
        out << '\n';
    };
    for (const auto kind : {BusyRule::Kind::BusyAgain, BusyRule::Kind::EndWithoutMove,
                            BusyRule::Kind::PositionAfterEnd, BusyRule::Kind::ErrorAfterEnd})
        row(BusyRule::describe(kind), [kind](const BusyRule &r) { return r.breachCount(kind); });
    row(QStringLiteral("moves judged"), [](const BusyRule &r) { return r.movesJudged(); });
    row(QStringLiteral("moves not judged, around a loss"),
        [](const BusyRule &r) { return r.movesNotJudged(); });
    row(QStringLiteral("moves without busy 0 by the end"),
        [](const BusyRule &r) { return r.movesNeverEnded(); });
    // What was lost with a connection, or with the program, cannot be told from a breach.
    for (const SoakClient *c : all) {
        const QStringList &losses = c->rule().losses();
        if (losses.isEmpty())
            continue;
        out << "  not judged on " << c->node()
            << ": moves under way from each loss to the Stop that settled everything (or to the\n"
               "  new program's start):\n";
        for (const QString &loss : losses)
            out << "    " << loss << '\n';
    }
    // The first breaches of each node, the same fault seen by several nodes included.
    const int shown = std::max(3, BusyRule::kKeptBreaches / int(all.size()));
    // The share for each node shrinks as nodes are added but stays at 3 or more: if kKeptBreaches
    // were 20, 4 nodes would show 5 each and 10 nodes 3 each, not 2. The division needs at least
    // one node in the list.
    for (const SoakClient *c : all) {
        const BusyRule &rule = c->rule();
        const QList<BusyRule::Breach> breaches = rule.breaches(shown);
        if (breaches.isEmpty())
            continue;
        out << "  the first breaches on " << c->node() << ", " << breaches.size() << " of "
            << rule.breachCount() << ", in the order they happened:\n";
        for (const BusyRule::Breach &breach : breaches) {
            out << "  " << breach.node << ": " << breach.channel << ": " << breach.what << '\n';
            for (const QString &line : breach.context)
                out << "      " << line << '\n';
        }
    }
}
