/*
 * Plays the other process in the shared-table checks. TableFromInput fits an input to a table's
 * size, and RecordLayout finds each record and its check, seals them or tests them. CTableWriter
 * copies the bytes into named shared memory and keeps it attached while a reader opens the name.
 * CProcessNamePrefix scopes every name to this process through QXK_NAME_PREFIX, and
 * CProcessMutexNames gathers the writers' mutex names so they are removed together.
 */
#include "skf/SharedTableWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "device/cache/RecordCheck.h"

namespace {

// The names of the mutexes this process made, removed at its exit under its own prefix.
class CProcessMutexNames {
public:
    static CProcessMutexNames& Instance() {
        // A function-local static, destroyed at exit, when its destructor removes every name
        // gathered.
        static CProcessMutexNames s_names;
        return s_names;
    }
    ~CProcessMutexNames() { RemoveAll(); }
    // The set drops duplicates, so a name passed by many writers is removed once.
    void Add(std::vector<std::string> names) { m_names.insert(names.begin(), names.end()); }
    void RemoveAll() {
        // Set again here, since at exit no reader's CProcessNamePrefix is alive any more.
        CProcessNamePrefix prefix;
        for (const std::string& name : m_names) CNamedMutex::Remove(name);
        m_names.clear();
    }

private:
    CProcessMutexNames() = default;
    std::set<std::string> m_names;
};

}  // namespace

CProcessNamePrefix::CProcessNamePrefix() {
    const char* inherited = std::getenv("QXK_NAME_PREFIX");
    m_hadPrefix = inherited != nullptr;
    if (inherited) m_previous = inherited;
    // Prefixes stack: with QXK_NAME_PREFIX "a_" and pid 42 the value becomes "a_records42_".
    const std::string own = m_previous + "records" + std::to_string(::getpid()) + "_";
    ::setenv("QXK_NAME_PREFIX", own.c_str(), 1);
}

// Puts back the previous value or unsets it, so prefixes must end in the reverse order of their
// making.
CProcessNamePrefix::~CProcessNamePrefix() {
    if (m_hadPrefix)
        ::setenv("QXK_NAME_PREFIX", m_previous.c_str(), 1);
    else
        ::unsetenv("QXK_NAME_PREFIX");
}

void RemoveProcessMutexNames() { CProcessMutexNames::Instance().RemoveAll(); }

TableBytes TableFromInput(const std::uint8_t* data, std::size_t size, std::size_t tableSize) {
    TableBytes table(tableSize, 0);
    // E.g. 3 input bytes into a 5-byte table give those 3 bytes and two zeros; null data gives all
    // zeros.
    if (data) std::copy_n(data, std::min(size, tableSize), table.begin());
    return table;
}

std::size_t RecordLayout::TableSize() const {
    // Widening count to size_t first keeps the product from wrapping in 32 bits.
    return checksOffset + std::size_t{count} * sizeof(SharedRecordCheck);
}

const std::uint8_t* RecordLayout::Record(const TableBytes& table, std::uint32_t index) const {
    return table.data() + OffsetOf(index);
}

bool RecordLayout::Intact(const TableBytes& table, std::uint32_t index) const {
    SharedRecordCheck check{};
    // No bounds check: index must be below count and the table at least TableSize() bytes.
    std::memcpy(&check, table.data() + checksOffset + index * sizeof(check), sizeof(check));
    return RecordIntact(Record(table, index), recordSize, check);
}

void RecordLayout::Seal(TableBytes* table,
                        const std::function<bool(const std::uint8_t*)>& used) const {
    for (std::uint32_t i = 0; i < count; ++i) {
        // A record that used rejects keeps whatever check bytes the table already had.
        if (!used(Record(*table, i))) continue;
        SharedRecordCheck check{};
        SealRecord(Record(*table, i), recordSize, &check);
        std::memcpy(table->data() + checksOffset + i * sizeof(check), &check, sizeof(check));
    }
}

CTableWriter::CTableWriter(std::string memoryName, std::vector<std::string> mutexNames,
                           const TableBytes& bytes)
    : m_memoryName(std::move(memoryName)) {
    // The names are gathered before the attach, so they are removed even when it fails.
    CProcessMutexNames::Instance().Add(std::move(mutexNames));
    if (CNamedSharedMemory::OpenAttached(m_memoryName, bytes.size(), nullptr, &m_pMemory) !=
        QXR_OK) {
        // A failed attach leaves Holds() false.
        m_pMemory.reset();
        return;
    }
    std::memcpy(m_pMemory->Data(), bytes.data(), bytes.size());
}

CTableWriter::~CTableWriter() {
    // Detaches before removing the name.
    m_pMemory.reset();
    CNamedSharedMemory::Remove(m_memoryName);
}
