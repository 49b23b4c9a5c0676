// The console report followed by a table of throughput ratios: ours / OpenSSL, and the
// portable code's / OpenSSL where the algorithm has a hardware path. With repetitions
// each throughput is that of the fastest repetition, else that of the one run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    // Bytes per second by algorithm, then input size, then implementation.
    std::map<std::string, std::map<long, std::map<std::string, double>>> m_rates;
};
