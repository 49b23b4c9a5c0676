/*
 * Counts trace lines by reading the file anew on each call, giving 0 for a missing file. The tally
 * sums commands and calls per row across runs, and PerCall divides the two.
 */
#include "CommandTally.h"

#include <fstream>

std::size_t TraceLines(const std::string& traceFile) {
    std::ifstream trace(traceFile);
    std::size_t lines = 0;
    for (std::string line; std::getline(trace, line);) ++lines;
    return lines;
}

void CCommandTally::Add(const std::string& row, std::size_t commands, std::size_t calls) {
    auto& [counted, made] = m_counts[row];
    counted += commands;
    made += calls;
}

bool CCommandTally::PerCall(const std::string& row, double* commands) const {
    const auto found = m_counts.find(row);
    if (found == m_counts.end() || found->second.second == 0) return false;
    *commands = static_cast<double>(found->second.first) / found->second.second;
    return true;
}
