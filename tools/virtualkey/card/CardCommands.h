// The card's command dispatch: each command family adds its handlers, keyed by CLA and
// INS, to one table. A family lives in its own file; AddAllCommandFamilies lists them.
#pragma once

#include <cstdint>
#include <map>

#include "virtualkey/card/CardAnswer.h"
#include "virtualkey/card/CardSession.h"
#include "virtualkey/card/CardState.h"
#include "virtualkey/card/CommandApdu.h"

// What a handler works on. A handler that changes the persistent state sets bChanged, so
// the card saves it.
struct CardContext {
    CardState& state;
    CardSession& session;
    bool bChanged = false;

    bool FirstGeneration() const { return UsesFirstGenerationForms(state.identity.cosVersion); }
};

using CommandHandler = CardAnswer (*)(CardContext& context, const CCommandApdu& command);

class CCommandTable {
public:
    void Add(std::uint8_t cla, std::uint8_t ins, CommandHandler handler) {
        m_handlers[Key(cla, ins)] = handler;
    }
    // Runs the command's handler; an instruction without one answers 6D 00.
    CardAnswer Execute(CardContext& context, const CCommandApdu& command) const;

private:
    static std::uint16_t Key(std::uint8_t cla, std::uint8_t ins) {
        return static_cast<std::uint16_t>(cla << 8 | ins);
    }

    std::map<std::uint16_t, CommandHandler> m_handlers;
};

// The table of every command family, built once.
const CCommandTable& CardCommandTable();

// The families.
void AddFileSelectionCommands(CCommandTable& table);    // SELECT, READ/UPDATE BINARY, file info
void AddFileLifecycleCommands(CCommandTable& table);    // CREATE, DELETE, room
void AddInformationCommands(CCommandTable& table);      // identity and information
void AddChallengeCommands(CCommandTable& table);        // GET CHALLENGE
void AddPinCommands(CCommandTable& table);              // PIN information, verify, change, unblock
void AddKeyRecordCommands(CCommandTable& table);        // key records, device authentication
void AddSecureMessagingCommands(CCommandTable& table);  // enciphered file transfers
void AddKeyPairCommands(CCommandTable& table);          // key pairs made on the card
void AddPrivateKeyCommands(CCommandTable& table);       // private-key operations
void AddRsaKeyCommands(CCommandTable& table);           // raw RSA with loaded keys and key files
void AddSm2Commands(CCommandTable& table);              // SM2 verification and ciphers
void AddKeyAgreementCommands(CCommandTable& table);     // SM2 key agreement
void AddSessionKeyCommands(CCommandTable& table);       // session-key slots
void AddSymmetricCommands(CCommandTable& table);        // block cipher operations
void AddDigestCommands(CCommandTable& table);           // hashes
void AddFormattingCommands(CCommandTable& table);       // MF authentication and erase
