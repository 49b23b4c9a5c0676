// The console report followed by one table: the median time per call of each module, row by
// row, the ratio of the first module's to the second's and, where they were counted, the
// commands a call of the first module sent its key.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "CommandTally.h"

class CMedianRatioReporter : public benchmark::ConsoleReporter {
public:
    CMedianRatioReporter(std::vector<std::string> rows, std::vector<std::string> modules,
                         const CCommandTally& commands)
        : m_rows(std::move(rows)), m_modules(std::move(modules)), m_commands(commands) {}

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    std::vector<std::string> m_rows;
    std::vector<std::string> m_modules;
    const CCommandTally& m_commands;
    std::map<std::string, std::map<std::string, double>> m_medians;  // row, module: us
    std::set<std::string> m_ran;                                     // rows that ran at all
};
