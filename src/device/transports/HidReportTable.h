// The feature reports of a HID key, read from its report descriptor: which report carries
// a frame of a given length, and which one every read uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct HidReportEntry {
    std::uint8_t number = 0;    // 1-based position in the table; 0 for no entry
    std::uint8_t reportId = 0;  // 0: the device does not number its reports
    std::uint32_t count = 0;    // data bytes, the report id not counted
};

// At most this many feature reports; a device that declares more cannot be used.
inline constexpr std::size_t kMaxHidFeatureReports = 254;
// The report buffers hold the id byte and this many data bytes; longer reports are left
// out of the table.
inline constexpr std::uint32_t kMaxHidReportCount = 2047;

class CHidReportTable {
public:
    // Reads the feature reports of a report descriptor, one entry per report id in the
    // order the descriptor first names it, its count being the bytes of all its feature
    // items. False, the table emptied, for a descriptor that cannot be read (a truncated
    // item, a Pop without Push) or that declares kMaxHidFeatureReports + 1 or more reports.
    bool Parse(const std::uint8_t* descriptor, std::size_t length);

    const std::vector<HidReportEntry>& Entries() const { return m_entries; }
    // The report of every read: the first of the largest ones; {0, 0, 0} when empty.
    const HidReportEntry& Largest() const { return m_largest; }
    // The first report, in table order, that holds frameLength bytes; null when none.
    const HidReportEntry* ChooseFor(std::uint32_t frameLength) const;

private:
    std::vector<HidReportEntry> m_entries;
    HidReportEntry m_largest;
};
