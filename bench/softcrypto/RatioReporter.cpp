#include "RatioReporter.h"

#include <algorithm>
#include <cstdio>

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
        const auto counter = run.counters.find("bytes_per_second");
        if (counter == run.counters.end()) continue;
        if (std::find(m_algorithms.begin(), m_algorithms.end(), algorithm) == m_algorithms.end())
            m_algorithms.push_back(algorithm);
        Figures& figures = m_figures[algorithm][size][implementation];
        if (run.run_type == Run::RT_Iteration)
            figures.bytesPerSecond = std::max(figures.bytesPerSecond, counter->second.value);
        else if (run.aggregate_name == "median")
            figures.median = counter->second.value;
    }
}

void CRatioReporter::Finalize() {
    auto rate = [](const Figures& figures) {
        return figures.median > 0 ? figures.median : figures.bytesPerSecond;
    };
    std::printf("\nThroughput ratio ours / OpenSSL (portable code / OpenSSL in brackets)\n");
    std::printf("%-20s %8s %10s %10s %16s\n", "algorithm", "size", "ours MB/s", "OpenSSL",
                "ours / OpenSSL");
    for (const auto& algorithm : m_algorithms) {
        for (const auto& [size, implementations] : m_figures[algorithm]) {
            const auto ours = implementations.find(kOurs);
            const auto openSsl = implementations.find(kOpenSsl);
            if (ours == implementations.end() || openSsl == implementations.end()) continue;
            const double reference = rate(openSsl->second);
            if (reference <= 0) continue;
            std::printf("%-20s %8s %10.1f %10.1f %8.2f", algorithm.c_str(), SizeText(size).c_str(),
                        rate(ours->second) / 1e6, reference / 1e6, rate(ours->second) / reference);
            if (const auto portable = implementations.find(kPortable);
                portable != implementations.end())
                std::printf("  (%.2f)", rate(portable->second) / reference);
            std::printf("\n");
        }
    }
    ConsoleReporter::Finalize();
}
