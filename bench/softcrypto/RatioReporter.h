// The console report followed by tables of ratios, ours / OpenSSL (and the portable
// code's / OpenSSL where the algorithm has a hardware path): throughput for hashes and
// ciphers, operation rates for RSA.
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
        double rate = 0;    // best iteration run: bytes or operations per second
        double median = 0;  // median aggregate, when repetitions were asked for
    };
    struct Table {
        // By algorithm, then size (input bytes or key bits), then implementation.
        std::map<std::string, std::map<long, std::map<std::string, Figures>>> figures;
        std::vector<std::string> algorithms;  // in the order they ran
    };

    static void _Record(Table& table, const Run& run, const std::string& algorithm,
                        const std::string& implementation, long size, double value);

    Table m_throughput;  // bytes per second
    Table m_operations;  // operations per second
};
