// CREATE (80 E0), DELETE (80 EE) and the room queries (80 26).
#include "virtualkey/card/CardBytes.h"
#include "virtualkey/card/CardCommands.h"
#include "virtualkey/card/FileAccess.h"
#include "virtualkey/card/FileCreation.h"

namespace {

CardAnswer CreateMf(CardContext& context, FileCreation& creation) {
    if (context.state.mf) return CardAnswer::Status(kSwFileExists);
    context.state.mf = CCardFile::MakeMf(creation.creation, std::move(creation.name));
    context.session.currentDf = context.state.mf.get();
    context.session.selectedEf = nullptr;
    context.session.security.mfInCreation = true;
    context.bChanged = true;
    return CardAnswer::Status(kSwOk);
}

// DFs live in the MF; EFs in the MF or a DF. The new file is not selected.
CardAnswer CreateInCurrentDf(CardContext& context, FileCreation& creation) {
    CCardFile* current = context.session.currentDf;
    if (!current) return CardAnswer::Status(kSwFileNotFound);
    if (current->Child(creation.id) || current->Id() == creation.id)
        return CardAnswer::Status(kSwFileExists);
    if (creation.kind == CardFileKind::DF) {
        if (current->Kind() != CardFileKind::MF)
            return CardAnswer::Status(kSwConditionsNotSatisfied);
        current->Add(CCardFile::MakeDf(creation.id, creation.size, creation.creation,
                                       std::move(creation.name)));
    } else {
        if (creation.size > context.state.FreeRoom()) return CardAnswer::Status(kSwNoRoom);
        current->Add(
            CCardFile::MakeEf(creation.id, creation.type, creation.size, creation.creation));
    }
    context.bChanged = true;
    return CardAnswer::Status(kSwOk);
}

CardAnswer Create(CardContext& context, const CCommandApdu& command) {
    if (command.P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
    FileCreation creation;
    const std::uint16_t sw =
        ParseFileCreation(command.P1(), command.Data(), context.FirstGeneration(), &creation);
    if (sw != kSwOk) return CardAnswer::Status(sw);
    return creation.kind == CardFileKind::MF ? CreateMf(context, creation)
                                             : CreateInCurrentDf(context, creation);
}

enum class DeleteTarget { EF, DF, Either };

// An EF is looked for in the current DF; a DF there too, then beside the current DF
// (which may be the DF itself).
CCardFile* FindDeletable(const CardContext& context, std::uint16_t id, DeleteTarget target) {
    CCardFile* current = context.session.currentDf;
    CCardFile* file = current->Child(id);
    if (!file && target != DeleteTarget::EF && current->Parent()) {
        file = current->Parent()->Child(id);
        if (file && !file->IsDirectory()) return nullptr;
    }
    if (!file) return nullptr;
    if (target == DeleteTarget::EF && file->IsDirectory()) return nullptr;
    if (target == DeleteTarget::DF && !file->IsDirectory()) return nullptr;
    return file;
}

// Leaves the session outside what is about to be deleted.
void LeaveBeforeDeleting(CardSession& session, const CCardFile& doomed) {
    if (doomed.Contains(session.selectedEf)) session.selectedEf = nullptr;
    if (doomed.Contains(session.currentDf)) {
        session.currentDf = doomed.Parent();
        session.security.Reset();
    }
}

CardAnswer DeleteFile(CardContext& context, std::uint16_t id, DeleteTarget target) {
    CCardFile* file = FindDeletable(context, id, target);
    if (!file) return CardAnswer::Status(kSwFileNotFound);
    if (!IsAccessAllowed(*file, FileAccess::Delete, context.session.security))
        return CardAnswer::Status(kSwSecurityNotSatisfied);
    LeaveBeforeDeleting(context.session, *file);
    file->Parent()->Remove(file);
    context.bChanged = true;
    return CardAnswer::Status(kSwOk);
}

CardAnswer EraseCurrentDf(CardContext& context) {
    CCardFile* current = context.session.currentDf;
    if (current->Contains(context.session.selectedEf)) context.session.selectedEf = nullptr;
    current->RemoveChildren();
    context.bChanged = true;
    return CardAnswer::Status(kSwOk);
}

// First generation: 00 01 + id deletes an EF, 00 00 + id a DF, 00 00 alone erases the
// current DF. Second generation: 00 02 + id deletes an EF or a DF, 00 01 alone the EF 0000,
// 00 00 alone erases the current DF.
CardAnswer Delete(CardContext& context, const CCommandApdu& command) {
    const auto data = command.Data();
    if (command.P1() != 0 || command.P2() > (context.FirstGeneration() ? 1 : 2))
        return CardAnswer::Status(kSwWrongP1P2);
    if (!context.session.currentDf) return CardAnswer::Status(kSwFileNotFound);
    const std::uint8_t p2 = command.P2();
    if (p2 == 0 && data.empty()) return EraseCurrentDf(context);
    if (!context.FirstGeneration() && p2 == 1) {
        if (!data.empty()) return CardAnswer::Status(kSwWrongLength);
        return DeleteFile(context, 0x0000, DeleteTarget::EF);
    }
    if (data.size() != 2) return CardAnswer::Status(kSwWrongLength);
    DeleteTarget target = DeleteTarget::Either;
    if (context.FirstGeneration())
        target = p2 == 1 ? DeleteTarget::EF : DeleteTarget::DF;
    else if (p2 != 2)
        return CardAnswer::Status(kSwWrongP1P2);
    return DeleteFile(context, ReadBigEndian16(data, 0), target);
}

// First generation: 80 26 00 00 answers the free room in 2 bytes and has no total.
// Second generation: P1 00 the total, P1 01 the free room, 4 bytes each.
CardAnswer Room(CardContext& context, const CCommandApdu& command) {
    if (command.HasData()) return CardAnswer::Status(kSwWrongLength);
    std::vector<std::uint8_t> room;
    if (context.FirstGeneration()) {
        if (command.P1P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
        AppendBigEndian(room, context.state.FreeRoom(), 2);
    } else {
        if (command.P1() > 1 || command.P2() != 0) return CardAnswer::Status(kSwWrongP1P2);
        const auto& state = context.state;
        AppendBigEndian(room, command.P1() ? state.FreeRoom() : state.identity.totalRoom, 4);
    }
    return CardAnswer::Data(std::move(room));
}

}  // namespace

void AddFileLifecycleCommands(CCommandTable& table) {
    table.Add(0x80, 0xE0, Create);
    table.Add(0x80, 0xEE, Delete);
    table.Add(0x80, 0x26, Room);
}
