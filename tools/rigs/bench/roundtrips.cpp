// Round trips: GetValue through the program, against the floor of the two hops it adds.

#include "bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Sends one line and waits for the line that starts with answer, skipping others.
double Bench::RoundTrip(LineConnection &connection, const std::string &request,
                 const std::string &answer)
{
    // The clock starts before Send, so the time to write the request counts as part of the trip.
    const auto sent = Clock::now();
    if (!connection.Send(request))
        Fail("connection lost: " + connection.error());
    std::string line;
    // The timeout applies to each line read, not to the whole wait, so skipped lines such as
    // events extend it.
    do {
        if (!connection.ReadLine(line, kAnswerTimeoutMs))
            Fail("no answer to " + request);
    } while (!StartsWith(line, answer));
    return Micros(Clock::now() - sent);
}

// The three round trips are taken in turn, so that any drift of the machine hits all
// three alike.
void Bench::MeasureRoundTrips()
{
    const std::string viaQuorvant = kNode + ">Quorvant.A2 GetValue\n";
    // The space at the end makes the prefix match the whole word, not a longer one that begins
    // alike.
    const std::string viaAnswer = "Quorvant.A2>" + kNode + " @GetValue ";
    const std::string toFloor = kNode + ">" + kFloor + " GetValue\n";
    // floor-node echoes whatever word it gets, so the same GetValue comes back as "@GetValue 0".
    const std::string floorAnswer = kFloor + ">" + kNode + " @GetValue ";
    const std::string direct = "\x02RDP2\r\n";
    const std::string directAnswer = "C\tRDP2\t";
    std::vector<double> quorvantTrips;
    std::vector<double> floorTrips;
    std::vector<double> controllerTrips;
    // Negative rounds run in full but are not kept: 2000 round trips follow 200 unrecorded ones, a
    // smoke run's 100 follow 100.
    const int warm = std::min(200, s.roundTrips);
    for (int i = -warm; i < s.roundTrips; ++i) {
        // Each call waits for its answer before the next sends, so no trip queues behind another.
        const double q = RoundTrip(*stars, viaQuorvant, viaAnswer);
        const double f = RoundTrip(*stars, toFloor, floorAnswer);
        const double c = RoundTrip(*controller, direct, directAnswer);
        if (i < 0)
            continue;
        quorvantTrips.push_back(q);
        floorTrips.push_back(f);
        controllerTrips.push_back(c);
    }
    const double q50 = BenchReport::Percentile(quorvantTrips, 0.5);
    const double q99 = BenchReport::Percentile(quorvantTrips, 0.99);
    const double f50 = BenchReport::Percentile(floorTrips, 0.5);
    const double f99 = BenchReport::Percentile(floorTrips, 0.99);
    const double c50 = BenchReport::Percentile(controllerTrips, 0.5);
    const double c99 = BenchReport::Percentile(controllerTrips, 0.99);
    report.Set("getvalue_rtt_median_us", q50);
    report.Set("getvalue_rtt_p99_us", q99);
    report.Set("stars_hop_rtt_median_us", f50);
    report.Set("stars_hop_rtt_p99_us", f99);
    report.Set("controller_rtt_median_us", c50);
    report.Set("controller_rtt_p99_us", c99);
    // With medians of 300, 100 and 150 us the ratio is 300 / 250 = 1.2; 1.0 would mean no cost
    // beyond the two hops. The p99 ratio divides by the sum of two separate p99 figures, not by
    // the p99 of summed trips.
    report.Set("overhead_ratio_median", q50 / (f50 + c50));
    report.Set("overhead_ratio_p99", q99 / (f99 + c99));
}
