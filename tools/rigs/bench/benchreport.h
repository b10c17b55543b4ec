#pragma once

#include <string>
#include <vector>

// The benchmark's figures, one column per way of running the program (headless, visible
// window), printed as one table and written as JSON.
class BenchReport
{
public:
    struct Figure
    {
        std::string key;   // name in the JSON
        std::string label; // row of the table
        int decimals;
    };

    // The rows in table order; every column reports the same keys.
    static const std::vector<Figure> &Figures();

    void AddColumn(const std::string &mode);
    void Set(const std::string &key, double value);
    // The value of key in the last column; NaN while it has none.
    double Get(const std::string &key) const;
    // Settings and facts about the run, shown under the table and kept in the JSON.
    void Note(const std::string &key, const std::string &value);

    // True when every figure of every column has a value.
    bool Complete() const;
    std::string Table() const;
    std::string Json() const;

    // Median and p99 (nearest rank) of samples; 0 for none.
    static double Percentile(std::vector<double> samples, double fraction);

private:
    struct Column
    {
        std::string mode;
        std::vector<double> values; // by Figures() order; NaN while missing
    };
    std::vector<Column> columns;
    std::vector<std::pair<std::string, std::string>> notes;
};
