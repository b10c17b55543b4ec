// Start-up: from starting the process to the first request answered.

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

// Start-up ends when WaitServing returns.
void Bench::MeasureStartup()
{
    std::vector<double> times;
    for (int run = 0; run < s.starts; ++run) {
        if (run > 0)
            StopQuorvant();
        const auto started = Clock::now();
        StartQuorvant();
        WaitServing(started);
        times.push_back(Seconds(Clock::now() - started) * 1000.0);
        // Requests sent again may still be answered; a last one on another axis comes
        // back after all of them.
        RoundTrip(*stars, kNode + ">Quorvant.A5 GetValue\n", "Quorvant.A5>" + kNode + " @GetValue");
    }
    report.Set("startup_median_ms", BenchReport::Percentile(times, 0.5));
    report.Set("startup_max_ms", *std::max_element(times.begin(), times.end()));
}
