// The side of another process of the user in the shared-table checks: the table's bytes it
// wrote, where their records and checks lie, and its hold on the memory while a reader opens
// the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/NamedObjects.h"

using TableBytes = std::vector<std::uint8_t>;

// The table's bytes from an input: cut or padded with zeros to the table's size.
TableBytes TableFromInput(const std::uint8_t* data, std::size_t size, std::size_t tableSize);

// Records of a fixed size one after another, and one check for each further on.
struct RecordLayout {
    std::uint32_t recordsOffset;
    std::uint32_t recordSize;
    std::uint32_t count;
    std::uint32_t checksOffset;

    std::size_t TableSize() const;
    std::uint32_t OffsetOf(std::uint32_t index) const { return recordsOffset + index * recordSize; }
    const std::uint8_t* Record(const TableBytes& table, std::uint32_t index) const;
    // The record passes its check as the table holds both.
    bool Intact(const TableBytes& table, std::uint32_t index) const;
    // Seals the records used names, as a writer that finished its changes leaves them.
    void Seal(TableBytes* table, const std::function<bool(const std::uint8_t*)>& used) const;
};

// The tables' names carry a prefix of this process's own while it lives, so that nothing
// else meets them.
class CProcessNamePrefix {
public:
    CProcessNamePrefix();
    ~CProcessNamePrefix();
    CProcessNamePrefix(const CProcessNamePrefix&) = delete;
    CProcessNamePrefix& operator=(const CProcessNamePrefix&) = delete;

private:
    std::string m_previous;
    bool m_hadPrefix = false;
};

// Removes the names of the tables' mutexes this process made, as its exit does; for an input
// that ends the process another way, a failed one under the fuzzer.
void RemoveProcessMutexNames();

// A process that wrote the table and still has it attached, so that a reader opening the
// name attaches to these bytes rather than starting the table afresh. The memory's name goes
// with it; a mutex stays mapped in a process that opened it, so the table's mutexes are made
// once for the process and their names go when it exits.
class CTableWriter {
public:
    CTableWriter(std::string memoryName, std::vector<std::string> mutexNames,
                 const TableBytes& bytes);
    ~CTableWriter();
    CTableWriter(const CTableWriter&) = delete;
    CTableWriter& operator=(const CTableWriter&) = delete;

    bool Holds() const { return m_pMemory != nullptr; }

private:
    std::string m_memoryName;
    std::unique_ptr<CNamedSharedMemory> m_pMemory;
};
