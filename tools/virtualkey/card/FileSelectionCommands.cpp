// SELECT, READ BINARY, UPDATE BINARY, file information and the current DF.
#include <algorithm>

#include "virtualkey/card/CardBytes.h"
#include "virtualkey/card/CardCommands.h"
#include "virtualkey/card/CardPins.h"
#include "virtualkey/card/FileAccess.h"

namespace {

constexpr std::uint8_t kFciTag = 0x6F;
constexpr std::uint8_t kFileIdTag = 0x83;
constexpr std::uint8_t kDfNameTag = 0x84;

// A file the current DF can reach: the MF, its own files, itself, its parent and the
// parent's other DFs.
CCardFile* FindSelectable(const CardContext& context, std::uint16_t id) {
    CCardFile* current = context.session.currentDf;
    if (id == kMfId) return context.state.mf.get();
    if (!current) return nullptr;
    if (CCardFile* child = current->Child(id)) return child;
    if (current->Id() == id) return current;
    CCardFile* parent = current->Parent();
    if (!parent) return nullptr;
    if (parent->Id() == id) return parent;
    CCardFile* sibling = parent->Child(id);
    return sibling && sibling->IsDirectory() ? sibling : nullptr;
}

// File control information of a DF: 6F L, 83 02 id, 84 n name.
std::vector<std::uint8_t> FciOf(const CCardFile& directory) {
    std::vector<std::uint8_t> inner{kFileIdTag, 2, static_cast<std::uint8_t>(directory.Id() >> 8),
                                    static_cast<std::uint8_t>(directory.Id())};
    if (!directory.Name().empty()) {
        inner.push_back(kDfNameTag);
        inner.push_back(static_cast<std::uint8_t>(directory.Name().size()));
        inner.insert(inner.end(), directory.Name().begin(), directory.Name().end());
    }
    std::vector<std::uint8_t> fci{kFciTag, static_cast<std::uint8_t>(inner.size())};
    fci.insert(fci.end(), inner.begin(), inner.end());
    return fci;
}

// Private-key and key files are read and written only through their own commands; other
// files as their access bytes allow.
bool IsPlainAccessible(const CardContext& context, const CCardFile& file, FileAccess access) {
    if (file.Type() == kEfTypePrivateKey || file.Type() == kEfTypeKeyFile) return false;
    return IsAccessAllowed(file, access, context.session.security);
}

CardAnswer Select(CardContext& context, const CCommandApdu& command) {
    if (command.P1P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
    if (command.Data().size() != 2) return CardAnswer::Status(kSwWrongLength);
    CCardFile* file = FindSelectable(context, ReadBigEndian16(command.Data(), 0));
    if (!file) return CardAnswer::Status(kSwFileNotFound);
    if (!file->IsDirectory()) {
        context.session.selectedEf = file;
        return CardAnswer::Status(kSwOk);
    }
    context.session.currentDf = file;
    context.session.selectedEf = nullptr;
    const bool bMfInCreation =
        context.session.security.mfInCreation && file->Kind() == CardFileKind::MF;
    context.session.security.Reset();
    context.session.security.mfInCreation = bMfInCreation;
    // A legacy COS says so when the application can no longer be unblocked, and makes it
    // current all the same.
    if (context.state.identity.legacy && file->Kind() == CardFileKind::DF &&
        IsApplicationLocked(*file))
        return CardAnswer::Status(kSwApplicationLocked);
    return CardAnswer::Data(FciOf(*file));
}

CardAnswer ReadBinary(CardContext& context, const CCommandApdu& command) {
    if (command.HasData()) return CardAnswer::Status(kSwWrongLength);
    const CCardFile* file = context.session.selectedEf;
    if (!file) return CardAnswer::Status(kSwNoCurrentEf);
    if (!IsPlainAccessible(context, *file, FileAccess::Read))
        return CardAnswer::Status(kSwSecurityNotSatisfied);
    const std::size_t offset = command.P1P2();
    const auto& content = file->Content();
    if (offset >= content.size()) return CardAnswer::Status(kSwOffsetOutside);
    const std::size_t wanted = command.Ne() ? command.Ne() : 256;
    const std::size_t count = std::min(wanted, content.size() - offset);
    return CardAnswer::Data({content.begin() + static_cast<std::ptrdiff_t>(offset),
                             content.begin() + static_cast<std::ptrdiff_t>(offset + count)});
}

CardAnswer UpdateBinary(CardContext& context, const CCommandApdu& command) {
    CCardFile* file = context.session.selectedEf;
    if (!file) return CardAnswer::Status(kSwNoCurrentEf);
    if (!IsPlainAccessible(context, *file, FileAccess::Update))
        return CardAnswer::Status(kSwSecurityNotSatisfied);
    const std::size_t offset = command.P1P2();
    const auto data = command.Data();
    auto& content = file->Content();
    if (offset > content.size() || data.size() > content.size() - offset)
        return CardAnswer::Status(kSwOffsetOutside);
    std::copy(data.begin(), data.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
    context.bChanged = true;
    return CardAnswer::Status(kSwOk);
}

// Of the selected EF, else of the current DF. First generation: two 2-byte numbers
// around the size; second generation: the size and a second number in 3 bytes each.
// Then creation bytes A to D. The numbers besides the size carry nothing (0).
CardAnswer FileInfo(CardContext& context, const CCommandApdu& command) {
    if (command.P1() > 2 || command.P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
    if (command.HasData()) return CardAnswer::Status(kSwWrongLength);
    const CCardFile* file =
        context.session.selectedEf ? context.session.selectedEf : context.session.currentDf;
    if (!file) return CardAnswer::Status(kSwFileNotFound);
    std::vector<std::uint8_t> info;
    if (context.FirstGeneration()) {
        AppendBigEndian(info, 0, 2);
        AppendBigEndian(info, file->Size(), 2);
        AppendBigEndian(info, 0, 2);
    } else {
        AppendBigEndian(info, file->Size(), 3);
        AppendBigEndian(info, 0, 3);
    }
    info.insert(info.end(), file->Creation().begin(), file->Creation().begin() + 4);
    return CardAnswer::Data(std::move(info));
}

CardAnswer CurrentDf(CardContext& context, const CCommandApdu& command) {
    if (command.P1P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
    if (command.HasData()) return CardAnswer::Status(kSwWrongLength);
    const CCardFile* current = context.session.currentDf;
    if (!current) return CardAnswer::Status(kSwFileNotFound);
    return CardAnswer::Data(
        {static_cast<std::uint8_t>(current->Id() >> 8), static_cast<std::uint8_t>(current->Id())});
}

}  // namespace

void AddFileSelectionCommands(CCommandTable& table) {
    table.Add(0x00, 0xA4, Select);
    table.Add(0x00, 0xB0, ReadBinary);
    table.Add(0x00, 0xD6, UpdateBinary);
    table.Add(0x80, 0x34, FileInfo);
    table.Add(0x80, 0xA6, CurrentDf);
}
