/*
 * Builds the table of a HID device's feature reports from its report descriptor. ReadFeatureBits
 * walks the short items and tracks Report Size, Report Count and Report ID as global state that
 * Push and Pop save and restore. Each Feature item adds size times count bits to the current
 * report id. Parse turns each id's total into whole bytes, numbers the kept entries from 1 and
 * records the largest. ChooseFor then picks the first entry able to hold a frame.
 */
#include "device/transports/HidReportTable.h"

#include <algorithm>
#include <map>

namespace {

// Item types and tags of the HID report descriptor's short items.
constexpr std::uint8_t kTypeMain = 0;
constexpr std::uint8_t kTypeGlobal = 1;
constexpr std::uint8_t kTagFeature = 0x0B;
constexpr std::uint8_t kTagReportSize = 0x07;
constexpr std::uint8_t kTagReportId = 0x08;
constexpr std::uint8_t kTagReportCount = 0x09;
constexpr std::uint8_t kTagPush = 0x0A;
constexpr std::uint8_t kTagPop = 0x0B;
constexpr std::uint8_t kLongItemPrefix = 0xFE;
// A seventeenth nested Push fails the parse, which keeps the saved-state stack bounded.
constexpr std::size_t kMaxPushDepth = 16;

struct GlobalState {
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint8_t reportId = 0;
};

// The feature bits of each report id, in the order of first appearance.
struct FeatureBits {
    std::vector<std::uint8_t> order;
    std::map<std::uint8_t, std::uint64_t> bits;

    void Add(std::uint8_t reportId, std::uint64_t itemBits) {
        auto [it, bInserted] = bits.emplace(reportId, 0);
        if (bInserted) order.push_back(reportId);
        // The total saturates at UINT32_MAX instead of wrapping; such a report is then past
        // kMaxHidReportCount and gets dropped.
        it->second = std::min<std::uint64_t>(it->second + itemBits, UINT32_MAX);
    }
};

std::uint32_t LittleEndian(const std::uint8_t* data, std::size_t size) {
    std::uint32_t value = 0;
    // Reads from the last byte down: {0x34, 0x12} gives 0x1234, and a size of 0 gives 0.
    for (std::size_t i = size; i-- > 0;) value = value << 8 | data[i];
    return value;
}

bool ReadFeatureBits(const std::uint8_t* descriptor, std::size_t length, FeatureBits* features) {
    GlobalState state;
    std::vector<GlobalState> stack;
    std::size_t at = 0;
    while (at < length) {
        const std::uint8_t prefix = descriptor[at];
        if (prefix == kLongItemPrefix) {  // no long item is defined; skip its data
            // A long item is the prefix, a data-size byte, a tag byte, then the data. The checks
            // subtract from the bytes left, so they cannot overflow.
            if (length - at < 3 || length - at - 3 < descriptor[at + 1]) return false;
            at += 3 + descriptor[at + 1];
            continue;
        }
        // A size code of 3 means four bytes. For example, prefix 0x75 has size 1, type 1 (global)
        // and tag 7 (Report Size).
        const std::size_t size = (prefix & 3) == 3 ? 4 : prefix & 3;
        // The loop condition keeps at below length, so length - at - 1 cannot wrap.
        if (length - at - 1 < size) return false;
        const std::uint32_t data = LittleEndian(descriptor + at + 1, size);
        at += 1 + size;
        const std::uint8_t type = (prefix >> 2) & 3;
        const std::uint8_t tag = prefix >> 4;
        if (type == kTypeMain && tag == kTagFeature) {
            // For example, Report Size 8 with Report Count 64 adds 512 bits. An id named again
            // later keeps adding to the same total.
            features->Add(state.reportId, std::uint64_t{state.reportSize} * state.reportCount);
        } else if (type == kTypeGlobal) {
            switch (tag) {
                case kTagReportSize:
                    state.reportSize = data;
                    break;
                case kTagReportCount:
                    state.reportCount = data;
                    break;
                case kTagReportId:
                    // Only the low byte of the data becomes the report id.
                    state.reportId = static_cast<std::uint8_t>(data);
                    break;
                case kTagPush:
                    if (stack.size() == kMaxPushDepth) return false;
                    stack.push_back(state);
                    break;
                case kTagPop:
                    if (stack.empty()) return false;
                    state = stack.back();
                    stack.pop_back();
                    break;
                default:
                    break;
            }
        }
    }
    return true;
}

}  // namespace

bool CHidReportTable::Parse(const std::uint8_t* descriptor, std::size_t length) {
    m_entries.clear();
    m_largest = {};
    FeatureBits features;
    // Too many distinct ids fail the whole parse and leave the table empty, not truncated.
    if (!descriptor || !ReadFeatureBits(descriptor, length, &features) ||
        features.order.size() > kMaxHidFeatureReports)
        return false;
    for (std::uint8_t reportId : features.order) {
        // Rounds up to whole bytes: 12 bits become 2.
        const auto count = static_cast<std::uint32_t>((features.bits[reportId] + 7) / 8);
        // Empty or oversized reports are skipped before numbering, so the kept entries stay
        // numbered 1, 2, 3 and so on.
        if (count == 0 || count > kMaxHidReportCount) continue;
        const HidReportEntry entry{static_cast<std::uint8_t>(m_entries.size() + 1), reportId,
                                   count};
        m_entries.push_back(entry);
        // Only a strictly greater count replaces the current largest, so the first of several
        // equal-sized reports is kept.
        if (entry.reportId != m_largest.reportId && entry.count > m_largest.count)
            m_largest = entry;
    }
    return true;
}

const HidReportEntry* CHidReportTable::ChooseFor(std::uint32_t frameLength) const {
    for (const HidReportEntry& entry : m_entries)
        if (entry.count >= frameLength) return &entry;
    return nullptr;
}
