/*
 * Collects the benchmark's figures, one column per mode, and writes them as a text table or as
 * JSON. The list in Figures fixes the order: a value's place in a column is its figure's place in
 * that list, and both outputs walk the list by the same index. AddColumn must come before the
 * values of a mode, because Set and Get work on the newest column. NaN stands for a figure not
 * measured yet; it prints as "-" in the table and null in JSON, and keeps Complete false.
 */
#include "benchreport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

std::string Format(double value, int decimals)
{
    // Checked first, because printf would write NaN as text such as "nan". Otherwise decimals sets
    // the digits after the point: 12.345 with 1 gives "12.3".
    if (std::isnan(value))
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Escaped(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

const std::vector<BenchReport::Figure> &BenchReport::Figures()
{
    // Built once, at the first call, and shared by all reports. A figure added here gets its row,
    // its JSON entry and its slot in each new column by itself, but Complete stays false until a
    // measurement sets it. Keys must be unique and need no escaping, since Json writes them as
    // they are. Labels that speak of 33 axes or 1 answer in 20 repeat kAxisCount and kLoseOneIn
    // from benchcommon.h by hand, so they have to change together.
    static const std::vector<Figure> figures = {
        {"getvalue_rtt_median_us", "GetValue round trip through Quorvant, median (us)", 0},
        {"getvalue_rtt_p99_us", "GetValue round trip through Quorvant, p99 (us)", 0},
        {"stars_hop_rtt_median_us", "one Stars hop to the floor node, median (us)", 0},
        {"stars_hop_rtt_p99_us", "one Stars hop to the floor node, p99 (us)", 0},
        {"controller_rtt_median_us", "RDP straight to the controller, median (us)", 0},
        {"controller_rtt_p99_us", "RDP straight to the controller, p99 (us)", 0},
        {"overhead_ratio_median", "overhead ratio, medians (1.0 = the floor)", 2},
        {"overhead_ratio_p99", "overhead ratio, p99", 2},
        {"local_cpu_us_per_request", "Quorvant CPU per GetSpeedSelected (us)", 1},
        {"local_requests_per_s", "GetSpeedSelected burst rate (req/s)", 0},
        {"remote_cpu_us_per_request", "Quorvant CPU per GetValue (us)", 1},
        {"remote_requests_per_s", "GetValue burst rate (req/s)", 0},
        {"polling_cpu_percent", "Quorvant CPU, 33 axes polling (% of a core)", 2},
        {"position_events_per_s", "position events reaching a client (/s)", 0},
        {"rss_warm_kib", "resident size after warm-up (KiB)", 0},
        {"rss_after_kib", "resident size after the long run (KiB)", 0},
        {"rss_growth_kib", "resident size growth (KiB)", 0},
        {"startup_median_ms", "start-up to admitted and tables read, median (ms)", 0},
        {"startup_max_ms", "start-up, slowest (ms)", 0},
        {"command_time_ms", "controller command time, aries-sim --latency 3, median (ms)", 2},
        {"stop_written_median_ms", "stops under load: request to STP written, median (ms)", 2},
        {"stop_written_p99_ms", "stops under load: request to STP written, p99 (ms)", 2},
        {"stop_answered_median_ms", "stops under load: request to Ok: answer, median (ms)", 2},
        {"stop_answered_p99_ms", "stops under load: request to Ok: answer, p99 (ms)", 2},
        {"getvalue_under_load_median_ms", "GetValue under load: round trip, median (ms)", 2},
        {"getvalue_under_load_p99_ms", "GetValue under load: round trip, p99 (ms)", 2},
        {"stops_position_events_per_axis_s",
         "stops under load: position events per moving axis (/s)", 1},
        {"getvalue_under_load_median_cmd", "GetValue under load: median (command times)", 1},
        {"getvalue_under_load_p99_cmd", "GetValue under load: p99 (command times)", 1},
        {"quiet_events_per_axis_s",
         "33 axes moving, no client asking: position events per axis (/s)", 1},
        {"flood_events_per_axis_s",
         "33 axes moving, a client asking without pause: position events per axis (/s)", 1},
        {"flood_getvalue_median_ms", "the client asking without pause: GetValue, median (ms)", 2},
        {"flood_getvalue_p99_ms", "the client asking without pause: GetValue, p99 (ms)", 2},
        {"reconnect_stop_written_median_ms",
         "after a reconnection: stop to STP written, median (ms)", 2},
        {"reconnect_stop_written_p99_ms", "after a reconnection: stop to STP written, p99 (ms)", 2},
        {"reconnect_stop_answered_median_ms",
         "after a reconnection: stop to Ok: answer, median (ms)", 2},
        {"reconnect_stop_answered_p99_ms", "after a reconnection: stop to Ok: answer, p99 (ms)", 2},
        {"reconnect_getvalue_median_ms",
         "after a reconnection: GetValue round trip, median (ms)", 2},
        {"reconnect_getvalue_p99_ms", "after a reconnection: GetValue round trip, p99 (ms)", 2},
        {"reconnect_getvalue_median_cmd", "after a reconnection: GetValue, median (command times)", 1},
        {"reconnect_getvalue_p99_cmd", "after a reconnection: GetValue, p99 (command times)", 1},
        {"lost_stop_written_median_ms",
         "1 read answer in 20 lost: stop to STP written, median (ms)", 2},
        {"lost_stop_written_p99_ms", "1 read answer in 20 lost: stop to STP written, p99 (ms)", 2},
        {"lost_stop_answered_p99_ms", "1 read answer in 20 lost: stop to Ok: answer, p99 (ms)", 2},
        {"lost_position_events_per_axis_s",
         "1 read answer in 20 lost: position events per moving axis (/s)", 1},
    };
    return figures;
}

void BenchReport::AddColumn(const std::string &mode)
{
    // Every slot exists from the start, so Set can write by index without growing the vector.
    columns.push_back(
        Column{mode, std::vector<double>(Figures().size(), std::numeric_limits<double>::quiet_NaN())});
}

void BenchReport::Set(const std::string &key, double value)
{
    // With no column yet there is nowhere to store the value, and back() on an empty vector would
    // be undefined.
    if (columns.empty())
        return;
    const auto &figures = Figures();
    // A key that is not in the list stores nothing and reports nothing; setting a key again
    // replaces its value.
    for (size_t i = 0; i < figures.size(); ++i)
        if (figures[i].key == key)
            columns.back().values[i] = value;
}

double BenchReport::Get(const std::string &key) const
{
    const auto &figures = Figures();
    // The test for columns stands in the loop condition, so back() is not reached without one. The
    // NaN returned at the end therefore covers an unknown key and a report without columns, and
    // looks the same as a figure not set yet.
    for (size_t i = 0; i < figures.size() && !columns.empty(); ++i)
        if (figures[i].key == key)
            return columns.back().values[i];
    return std::numeric_limits<double>::quiet_NaN();
}

void BenchReport::Note(const std::string &key, const std::string &value)
{
    // Notes belong to the whole report, not to a column. They keep the order of the calls, and a
    // repeated key is added again, not replaced.
    notes.emplace_back(key, value);
}

bool BenchReport::Complete() const
{
    // One gap in one mode makes the whole report incomplete, and so does having no column at all.
    for (const Column &column : columns)
        for (const double value : column.values)
            if (std::isnan(value))
                return false;
    return !columns.empty();
}

std::string BenchReport::Table() const
{
    const auto &figures = Figures();
    // Starts at the length of the heading "figure", so that labelWidth - 6 below cannot wrap
    // around, however short the labels are.
    size_t labelWidth = 6;
    for (const Figure &figure : figures)
        labelWidth = std::max(labelWidth, figure.label.size());
    // A least width: longer text makes its cell wider and shifts that row, and snprintf cuts what
    // does not fit into cell.
    const int width = 12;
    char cell[128];

    std::string out = "| figure" + std::string(labelWidth - 6, ' ') + " |";
    for (const Column &column : columns) {
        std::snprintf(cell, sizeof cell, " %*s |", width, column.mode.c_str());
        out += cell;
    }
    out += "\n|" + std::string(labelWidth + 2, '-') + "|";
    // Each value cell is a space, 12 characters and a space, 14 in all, matched here by 13 dashes
    // and a colon. The colon at the right end asks Markdown to align the column right.
    for (size_t c = 0; c < columns.size(); ++c)
        out += std::string(width + 1, '-') + ":|";
    out += '\n';
    for (size_t i = 0; i < figures.size(); ++i) {
        // The padding cannot be negative, since labelWidth is at least the size of the longest
        // label.
        out += "| " + figures[i].label + std::string(labelWidth - figures[i].label.size(), ' ')
            + " |";
        for (const Column &column : columns) {
            std::snprintf(cell, sizeof cell, " %*s |", width,
                          Format(column.values[i], figures[i].decimals).c_str());
            out += cell;
        }
        out += '\n';
    }
    for (const auto &note : notes)
        out += note.first + ": " + note.second + '\n';
    return out;
}

std::string BenchReport::Json() const
{
    const auto &figures = Figures();
    std::string out = "{\n  \"notes\": {";
    // The comma goes before each entry but the first, because JSON allows none after the last.
    for (size_t i = 0; i < notes.size(); ++i)
        out += std::string(i ? "," : "") + "\n    \"" + Escaped(notes[i].first) + "\": \""
            + Escaped(notes[i].second) + "\"";
    out += "\n  },\n  \"modes\": {";
    for (size_t c = 0; c < columns.size(); ++c) {
        out += std::string(c ? "," : "") + "\n    \"" + Escaped(columns[c].mode) + "\": {";
        for (size_t i = 0; i < figures.size(); ++i) {
            const double value = columns[c].values[i];
            // JSON has no NaN, hence null. Numbers keep at least two decimals here even where the
            // table rounds to whole ones: 812.46 is 812 in the table and 812.46 in JSON.
            out += std::string(i ? "," : "") + "\n      \"" + figures[i].key + "\": "
                + (std::isnan(value) ? std::string("null")
                                     : Format(value, std::max(figures[i].decimals, 2)));
        }
        out += "\n    }";
    }
    out += "\n  }\n}\n";
    return out;
}

double BenchReport::Percentile(std::vector<double> samples, double fraction)
{
    // No samples give 0, not the NaN of a figure that was never set.
    if (samples.empty())
        return 0;
    // Sorts its own copy, as samples is passed by value; the caller's order stays.
    std::sort(samples.begin(), samples.end());
    // Nearest rank, counted from 1, so the result is a measured sample and not a mean of two. Of
    // 10 samples, fraction 0.5 gives rank 5, the fifth smallest at index 4; 0.99 gives 9.9,
    // rounded up to rank 10, the largest.
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
    // Rank 0, from a fraction of 0, takes the smallest sample, as 0 - 1 would wrap around in
    // size_t; the upper bound keeps a rank past the end on the largest.
    return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
}
