/*
 * Collects the median aggregate of each run as the console reporter passes runs through, keyed by
 * the call and module halves of the benchmark name, then prints one table in Finalize. ReportRuns
 * has to have seen every run before Finalize reads m_medians and m_ran. Rows come in the order of
 * the list given to the constructor, not the order the runs finished, and modules in the order of
 * their names.
 */
#include "MedianRatioReporter.h"

#include <cstdio>

// A name such as "C_Sign/first" splits at its last slash into row "C_Sign" and module "first". The
// row counts as ran even for errors and non-median runs, so a module that failed prints "failed"
// instead of the row vanishing.
void CMedianRatioReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // "<call>/<module>"
        const std::string name = run.run_name.function_name;
        const auto slash = name.rfind('/');
        if (slash == std::string::npos) continue;
        m_ran.insert(name.substr(0, slash));
        if (run.error_occurred || run.run_type != Run::RT_Aggregate ||
            run.aggregate_name != "median")
            continue;
        m_medians[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedRealTime();
    }
}

void CMedianRatioReporter::Finalize() {
    ConsoleReporter::Finalize();
    if (m_modules.empty()) return;
    std::printf("\nMedian time per call (us)\n%-46s", "call");
    for (const std::string& module : m_modules) std::printf(" %14s", module.c_str());
    // Only the first two modules are compared; a third or later gets a time column but no ratio.
    const bool bRatio = m_modules.size() >= 2;
    if (bRatio) std::printf(" %8s", (m_modules[0] + " / " + m_modules[1]).c_str());
    // The commands heading appears only when some calls were counted.
    std::printf(m_commands.Empty() ? "\n" : " %9s\n", "commands");
    for (const std::string& row : m_rows) {
        const auto& medians = m_medians[row];
        if (!m_ran.contains(row)) continue;  // left out by --benchmark_filter
        std::printf("%-46s", row.c_str());
        for (const std::string& module : m_modules) {
            const auto found = medians.find(module);
            if (found == medians.end())
                std::printf(" %14s", "failed");
            else
                std::printf(" %14.2f", found->second);
        }
        if (bRatio) {
            const auto first = medians.find(m_modules[0]);
            const auto second = medians.find(m_modules[1]);
            // Both medians must exist and the divisor be positive; 120.0 against 40.0 prints
            // "3.00x". The blank is nine wide to match eight digits plus the "x".
            if (first != medians.end() && second != medians.end() && second->second > 0)
                std::printf(" %8.2fx", first->second / second->second);
            else
                std::printf(" %9s", "");
        }
        double commands = 0;
        // Rows the tally has no figure for end without a commands column.
        if (m_commands.PerCall(row, &commands)) std::printf(" %9.4g", commands);
        std::printf("\n");
    }
}
