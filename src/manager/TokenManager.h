// The certificate manager's model of the keys, seen only through the PKCS#11 library: the
// library loaded from the program's folder, one entry per slot holding a token with a
// read-write session on each initialised one, the token's certificates, and log-in, log-out
// and PIN change. Operations that touch the lists or maps hold the manager's lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "manager/TokenEntries.h"
#include "platform/NSMutex.h"

// A wrong PIN with n tries left (n from 0 to 15): kWrongPinTriesLeft | n.
inline constexpr CK_RV kWrongPinTriesLeft = 0xC00063C0;

class CTokenManager {
public:
    CTokenManager() = default;
    // Releases the entries, then finalises the library and unloads it.
    ~CTokenManager();
    CTokenManager(const CTokenManager&) = delete;
    CTokenManager& operator=(const CTokenManager&) = delete;

    // Loads "libqxk40652_p11.so" from programFolder, else from the installed PKCS#11 module
    // folder beside it, takes its function list and initialises it (answered "already
    // initialised" counts as done). CKR_GENERAL_ERROR when no module or no C_GetFunctionList
    // is found; otherwise the library's status. A failure is logged as an error. Called once.
    CK_RV LoadPkcs11Library(const std::string& programFolder);
    bool IsLoaded() const { return m_bLoaded; }
    const std::string& LibraryFileName() const { return m_strLibraryFile; }

    // Reads the slot list again, after initialising the library first when its load could
    // not (the initialisation's status when it fails again). A slot still holding the same
    // token (label, serial and a session that still answers) keeps its entry; certificates
    // of unchanged value keep theirs. *changed tells whether the list, a login state or a
    // certificate list differs from the last refresh, and is written only on success. A
    // failure changes nothing.
    CK_RV RefreshSlots(bool* changed);
    // The last refresh left out a listed slot whose token answered a device error: a key
    // put back at once may answer so for a moment.
    bool HasUnreadableSlot() const { return m_bUnreadableSlot; }
    // Reads the token's session state and certificates again.
    CK_RV RefreshToken(const TokenEntryPtr& token);

    // Logs the user type in on the token's session, after logging out whoever was. A wrong
    // PIN with a place for the tries left is answered kWrongPinTriesLeft | n when the key
    // reports n up to 15, CKR_PIN_INCORRECT above, kWrongPinTriesLeft and 0 tries when the
    // token cannot be read.
    CK_RV LoginToken(std::uint8_t* pin, CK_ULONG pinLength, CK_USER_TYPE userType,
                     const TokenEntryPtr& token, CK_ULONG* triesLeft);
    CK_RV LogoutToken(const TokenEntryPtr& token);
    // Logs the user in with the old PIN (already logged in counts as done) and sets the new
    // one; a wrong old PIN is answered as by LoginToken.
    CK_RV ChangeTokenPin(std::uint8_t* oldPin, CK_ULONG oldLength, std::uint8_t* newPin,
                         CK_ULONG newLength, const TokenEntryPtr& token, CK_ULONG* triesLeft);

    // The entry of an identifier the tree holds; empty when unknown.
    TokenEntryPtr FindTokenById(EntryId id);
    CertEntryPtr FindCertificateById(EntryId id);
    // The tokens in slot-list order.
    std::vector<TokenEntryPtr> TokenList();

private:
    // The entry for the slot: the previous one when it still holds the same token, a new
    // one otherwise; empty for a token that cannot be read or opened.
    TokenEntryPtr _RefreshSlot(CK_SLOT_ID slot, std::vector<TokenEntryPtr>* previous,
                               bool* changed);
    bool _KeepsToken(TokenEntry* entry, const TokenEntry& found, bool* changed);
    TokenEntryPtr _OpenToken(TokenEntry found);
    // Reads the token's certificates: those of unchanged value keep their entries, the
    // others leave at the next refresh. True when the list differs.
    bool _ReloadTokenCertificates(TokenEntry* token);
    bool _LoadTokenCertificates(const TokenEntry& token,
                                std::vector<std::vector<std::uint8_t>>* values);
    // Marks the token removed, closes its session and has it and its certificates leave
    // the maps at the next refresh.
    void _RetireToken(TokenEntry* token);
    void _DropRetiredEntries();
    CK_RV _WithTriesLeft(CK_RV status, const TokenEntry& token, CK_ULONG* triesLeft);
    EntryId _NewId() { return ++m_nextId; }

    bool m_bLoaded = false;
    bool m_bUnreadableSlot = false;
    std::string m_strLibraryFile;
    void* m_pModule = nullptr;
    CK_FUNCTION_LIST* m_pFunctions = nullptr;
    CNSMutexInProcess m_lock;
    std::vector<TokenEntryPtr> m_tokens;
    std::map<EntryId, CertEntryPtr> m_certificateMap;
    std::map<EntryId, TokenEntryPtr> m_tokenMap;
    std::vector<EntryId> m_retiredTokens;
    std::vector<EntryId> m_retiredCertificates;
    EntryId m_nextId = 0;
};

// The process's manager, made on first use; null when it cannot be made.
CTokenManager* GetTokenManager();
// Deletes the process's manager, as the program does at its end.
void DeleteTokenManager();
