// The console report followed by one table: the median time per call of each module, row by
// row, and the ratio of the first module's to the second's.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

class CMedianRatioReporter : public benchmark::ConsoleReporter {
public:
    CMedianRatioReporter(std::vector<std::string> rows, std::vector<std::string> modules)
        : m_rows(std::move(rows)), m_modules(std::move(modules)) {}

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    std::vector<std::string> m_rows;
    std::vector<std::string> m_modules;
    std::map<std::string, std::map<std::string, double>> m_medians;  // row, module: us
    std::set<std::string> m_ran;                                     // rows that ran at all
};
