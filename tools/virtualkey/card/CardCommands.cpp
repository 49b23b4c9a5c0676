/*
 * Builds the card's command table once, on first use, and dispatches each command to the handler
 * registered for its CLA and INS.
 */
#include "virtualkey/card/CardCommands.h"

CardAnswer CCommandTable::Execute(CardContext& context, const CCommandApdu& command) const {
    // The key is CLA in the high byte and INS in the low byte, so 80 A0 looks up 0x80A0.
    const auto found = m_handlers.find(Key(command.Cla(), command.Ins()));
    if (found == m_handlers.end()) return CardAnswer::Status(kSwInsNotSupported);
    return found->second(context, command);
}

const CCommandTable& CardCommandTable() {
    static const CCommandTable table = [] {
        // Add overwrites, so when two families register the same CLA and INS, the one added later
        // here wins.
        CCommandTable all;
        AddFileSelectionCommands(all);
        AddFileLifecycleCommands(all);
        AddInformationCommands(all);
        AddChallengeCommands(all);
        AddPinCommands(all);
        AddKeyRecordCommands(all);
        AddSecureMessagingCommands(all);
        AddKeyPairCommands(all);
        AddPrivateKeyCommands(all);
        AddRsaKeyCommands(all);
        AddSm2Commands(all);
        AddKeyAgreementCommands(all);
        AddSessionKeyCommands(all);
        AddSymmetricCommands(all);
        AddDigestCommands(all);
        AddFormattingCommands(all);
        return all;
    }();
    return table;
}
