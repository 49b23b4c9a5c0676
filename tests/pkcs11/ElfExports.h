// The names of the symbols an ELF64 shared object defines in its dynamic symbol table,
// read from the file with every offset checked against its size.
#pragma once

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace elf_exports_detail {

// Copies a T out of the file bytes at offset, or gives nullopt when fewer than sizeof(T) bytes
// remain. The first test keeps the subtraction from wrapping, and memcpy avoids misaligned reads.
// For example, a 60-byte file read at offset 0 as a 64-byte Elf64_Ehdr gives nullopt.
template <class T>
std::optional<T> ReadAt(const std::vector<char>& file, std::uint64_t offset) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

}  // namespace elf_exports_detail

// nullopt when the file is not a well-formed ELF64 object with a dynamic symbol table.
inline std::optional<std::set<std::string>> DefinedDynamicSymbols(const std::string& path) {
    using elf_exports_detail::ReadAt;
    std::ifstream stream(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(stream)),
                           std::istreambuf_iterator<char>());
    auto header = ReadAt<Elf64_Ehdr>(file, 0);
    // section() steps through entries by sizeof(Elf64_Shdr), so a header declaring any other entry
    // size is rejected along with a bad magic or a non-64-bit class.
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(Elf64_Shdr)) {
        return std::nullopt;
    }
    auto section = [&](std::uint64_t index) {
        return ReadAt<Elf64_Shdr>(file, header->e_shoff + index * sizeof(Elf64_Shdr));
    };
    for (std::uint64_t i = 0; i < header->e_shnum; ++i) {
        auto symbols = section(i);
        if (!symbols) return std::nullopt;
        // Only the first SHT_DYNSYM section is read, because the loop returns from inside once it
        // finds one.
        if (symbols->sh_type != SHT_DYNSYM) continue;
        auto strings = section(symbols->sh_link);
        if (!strings || symbols->sh_entsize != sizeof(Elf64_Sym) ||
            strings->sh_offset > file.size() ||
            file.size() - strings->sh_offset < strings->sh_size) {
            return std::nullopt;
        }
        std::set<std::string> names;
        // The entry count is sh_size divided by the 24-byte Elf64_Sym, so 240 bytes give 10
        // symbols.
        for (std::uint64_t s = 0; s < symbols->sh_size / sizeof(Elf64_Sym); ++s) {
            auto symbol = ReadAt<Elf64_Sym>(file, symbols->sh_offset + s * sizeof(Elf64_Sym));
            if (!symbol || symbol->st_name >= strings->sh_size) return std::nullopt;
            // Undefined symbols are imports rather than definitions. The null symbol at index 0
            // has an empty name and is dropped by the length test below.
            if (symbol->st_shndx == SHN_UNDEF) continue;
            const char* name = file.data() + strings->sh_offset + symbol->st_name;
            std::size_t room = strings->sh_size - symbol->st_name;
            // strnlen stops at the end of the string table. A name that runs to that end has no
            // terminator, so the whole file is rejected.
            std::size_t length = strnlen(name, room);
            if (length == room) return std::nullopt;
            if (length != 0) names.emplace(name, length);
        }
        return names;
    }
    // Reached when no section has type SHT_DYNSYM.
    return std::nullopt;
}
