// The commands the traced key received during each benchmark row, and the calls that sent
// them, for the commands-per-call column beside the medians.
#pragma once

#include <cstddef>
#include <map>
#include <string>

// The lines of the trace the virtual key writes (virtualkey serve --trace): one a command.
std::size_t TraceLines(const std::string& traceFile);

class CCommandTally {
public:
    void Add(const std::string& row, std::size_t commands, std::size_t calls);
    // False when the row was not counted.
    bool PerCall(const std::string& row, double* commands) const;
    bool Empty() const { return m_counts.empty(); }

private:
    std::map<std::string, std::pair<std::size_t, std::size_t>> m_counts;  // commands, calls
};
