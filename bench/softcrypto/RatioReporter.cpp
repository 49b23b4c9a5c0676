/*
 * Adds ratio tables after the console report. ReportRuns first prints as the console reporter
 * does. It then splits each run's name into algorithm, implementation and size, and files the
 * bytes_per_second counter in the throughput table, or else the items_per_second counter in the
 * operations table. Finalize prints each non-empty table, with algorithms in the order they first
 * reported and sizes ascending, then lets the console reporter finish.
 */
#include "RatioReporter.h"

#include <algorithm>
#include <cstdio>

#include "BenchSupport.h"

namespace {

// "<algorithm>/<implementation>/<size>[_aggregate]" split into its three parts.
bool SplitName(const std::string& name, std::string* algorithm, std::string* implementation,
               long* size) {
    const auto first = name.find('/');
    // With no slash, first + 1 wraps npos to 0, the search finds no slash again, and the check
    // below rejects the name.
    const auto second = name.find('/', first + 1);
    // After this check, strtol reads only the size's digits, so "SM3/openssl/1024" gives SM3,
    // openssl and 1024, and any suffix after the digits is ignored.
    if (first == std::string::npos || second == std::string::npos) return false;
    *algorithm = name.substr(0, first);
    *implementation = name.substr(first + 1, second - first - 1);
    *size = std::strtol(name.c_str() + second + 1, nullptr, 10);
    return true;
}

std::string SizeText(long size) {
    // The shifts round down: 1 << 20 prints "1 MiB", 1024 prints "1 KiB" and 16 prints "16 B".
    if (size >= (1 << 20)) return std::to_string(size >> 20) + " MiB";
    if (size >= 1024) return std::to_string(size >> 10) + " KiB";
    return std::to_string(size) + " B";
}

std::string BitsText(long bits) { return std::to_string(bits); }

}  // namespace

void CRatioReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
        // Runs that reported an error, such as a failed RSA operation, stay out of the tables.
        if (run.error_occurred) continue;
        std::string algorithm, implementation;
        long size = 0;
        if (!SplitName(run.run_name.str(), &algorithm, &implementation, &size)) continue;
        // Sized benchmarks set bytes processed and the RSA ones set items processed, so a run
        // lands in at most one table, throughput first.
        if (const auto bytes = run.counters.find("bytes_per_second"); bytes != run.counters.end())
            _Record(m_throughput, run, algorithm, implementation, size, bytes->second.value);
        else if (const auto items = run.counters.find("items_per_second");
                 items != run.counters.end())
            _Record(m_operations, run, algorithm, implementation, size, items->second.value);
    }
}

void CRatioReporter::_Record(Table& table, const Run& run, const std::string& algorithm,
                             const std::string& implementation, long size, double value) {
    if (std::find(table.algorithms.begin(), table.algorithms.end(), algorithm) ==
        table.algorithms.end())
        table.algorithms.push_back(algorithm);
    Figures& figures = table.figures[algorithm][size][implementation];
    // Across repetitions the fastest single run wins. The median aggregate is kept apart, and
    // other aggregates are ignored.
    if (run.run_type == Run::RT_Iteration)
        figures.rate = std::max(figures.rate, value);
    else if (run.aggregate_name == "median")
        figures.median = value;
}

void CRatioReporter::Finalize() {
    auto rate = [](const Figures& figures) {
        // Uses the median where one arrived, else the best single run; a cell with neither stays
        // 0.
        return figures.median > 0 ? figures.median : figures.rate;
    };
    // One table: its heading, the size column's name and text, the unit and its scale.
    auto print = [&](Table& table, const char* heading, const char* sizeName,
                     std::string (*sizeText)(long), const char* unit, double scale) {
        if (table.algorithms.empty()) return;
        std::printf("\n%s ratio ours / OpenSSL (portable code / OpenSSL in brackets)\n", heading);
        std::printf("%-20s %8s %10s %10s %16s\n", "algorithm", sizeName,
                    (std::string("ours ") + unit).c_str(), "OpenSSL", "ours / OpenSSL");
        for (const auto& algorithm : table.algorithms) {
            for (const auto& [size, implementations] : table.figures[algorithm]) {
                const auto ours = implementations.find(kOurs);
                const auto openSsl = implementations.find(kOpenSsl);
                // A row needs both ours and OpenSSL; the portable figure is optional and printed
                // in brackets.
                if (ours == implementations.end() || openSsl == implementations.end()) continue;
                const double reference = rate(openSsl->second);
                if (reference <= 0) continue;
                std::printf("%-20s %8s %10.1f %10.1f %8.2f", algorithm.c_str(),
                            sizeText(size).c_str(), rate(ours->second) / scale, reference / scale,
                            rate(ours->second) / reference);
                if (const auto portable = implementations.find(kPortable);
                    portable != implementations.end())
                    std::printf("  (%.2f)", rate(portable->second) / reference);
                std::printf("\n");
            }
        }
    };
    print(m_throughput, "Throughput", "size", SizeText, "MB/s", 1e6);
    print(m_operations, "Operation rate", "key bits", BitsText, "op/s", 1);
    ConsoleReporter::Finalize();
}
