#include "RatioReporter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"

namespace {

// "<algorithm>/<implementation>/<size>[_aggregate]" split into its three parts.
bool SplitName(const std::string& name, std::string* algorithm, std::string* implementation,
               long* size) {
    const auto first = name.find('/');
    const auto second = name.find('/', first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    *algorithm = name.substr(0, first);
    *implementation = name.substr(first + 1, second - first - 1);
    *size = std::strtol(name.c_str() + second + 1, nullptr, 10);
    return true;
}

std::string SizeText(long size) {
    if (size >= (1 << 20)) return std::to_string(size >> 20) + " MiB";
    if (size >= 1024) return std::to_string(size >> 10) + " KiB";
    return std::to_string(size) + " B";
}

}  // namespace

void CRatioReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
        if (run.error_occurred) continue;
        std::string algorithm, implementation;
        long size = 0;
        if (!SplitName(run.run_name.str(), &algorithm, &implementation, &size)) continue;
        const bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == kFastest;
        if (run.run_type != Run::RT_Iteration && !fastest) continue;
        const double seconds =
            run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        if (seconds <= 0) continue;
        double& rate = m_rates[algorithm][size][implementation];
        // The fastest repetition comes after the repetitions themselves and wins.
        if (fastest || rate == 0) rate = static_cast<double>(size) / seconds;
    }
}

void CRatioReporter::Finalize() {
    std::printf("\nThroughput ratio ours / OpenSSL (portable code / OpenSSL in brackets)\n");
    std::printf("%-20s %8s %10s %10s %16s\n", "algorithm", "size", "ours MB/s", "OpenSSL",
                "ours / OpenSSL");
    for (const auto& algorithm : RegisteredAlgorithms()) {
        for (const auto& [size, rates] : m_rates[algorithm]) {
            const auto ours = rates.find(kOurs);
            const auto openSsl = rates.find(kOpenSsl);
            if (ours == rates.end() || openSsl == rates.end()) continue;
            std::printf("%-20s %8s %10.1f %10.1f %8.2f", algorithm.c_str(), SizeText(size).c_str(),
                        ours->second / 1e6, openSsl->second / 1e6, ours->second / openSsl->second);
            if (const auto portable = rates.find(kPortable); portable != rates.end())
                std::printf("  (%.2f)", portable->second / openSsl->second);
            std::printf("\n");
        }
    }
    ConsoleReporter::Finalize();
}
