// The console report followed by a table of throughput ratios: ours / OpenSSL, and the
// portable code's / OpenSSL where the algorithm has a hardware path.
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
    struct Figures {
        double bytesPerSecond = 0;  // best iteration run
        double median = 0;          // median aggregate, when repetitions were asked for
    };
    // By algorithm, then input size, then implementation.
    std::map<std::string, std::map<long, std::map<std::string, Figures>>> m_figures;
    std::vector<std::string> m_algorithms;  // in the order they ran
};
