/*
 * Rebuilds the token list from the slot list under the manager's lock. Each listed slot either
 * keeps its previous entry, when the token looks the same and its session still answers, or gets a
 * new entry with a fresh session and identifier. A leaving entry is retired: its session closes at
 * once, but its identifier and its certificates' identifiers stay in the maps until the next
 * refresh drops them, so lookups between two refreshes still find them.
 */
#include <algorithm>
#include <cstring>

#include "manager/LanguageTexts.h"
#include "manager/ManagerTextIds.h"
#include "manager/TokenManager.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"

namespace {

// Room for the slots of one refresh; more keys make the slot list fail.
constexpr CK_ULONG kMaxSlots = 8;

bool HasSlot(const std::vector<TokenEntryPtr>& tokens, CK_SLOT_ID slot) {
    return std::any_of(tokens.begin(), tokens.end(),
                       [slot](const TokenEntryPtr& token) { return token->slotId == slot; });
}

// What the token information says of the token in the slot.
TokenEntry FoundToken(CK_SLOT_ID slot, CK_RV infoStatus, const CK_TOKEN_INFO& info) {
    TokenEntry found;
    found.slotId = slot;
    std::memcpy(found.serial.data(), info.serialNumber, sizeof info.serialNumber);
    // A token whose information could not be read counts as not initialised and gets the
    // placeholder name.
    found.initialized = infoStatus == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0;
    if (found.initialized) {
        const char* label = reinterpret_cast<const char*>(info.label);
        // strnlen stops at the first NUL or at the field's end; the label's blank padding stays.
        found.name.assign(label, ::strnlen(label, sizeof info.label));
    } else {
        std::string text;
        LoadLanguageText("IDS_TOKEN_NOT_INTIALIAZED_MSG", IDS_TOKEN_NOT_INTIALIAZED_MSG, &text);
        found.name = "Token(" + text + ")";
    }
    return found;
}

}  // namespace

CK_RV CTokenManager::RefreshSlots(bool* changed) {
    CScopedLock lock(&m_lock, INFINITE_WAIT);
    if (!m_pFunctions) return CKR_FUNCTION_FAILED;
    // A library that could not start (no room for its shared objects, say) is started again.
    if (!m_bLoaded) {
        const CK_RV started = m_pFunctions->C_Initialize(nullptr);
        if (started != CKR_OK && started != CKR_CRYPTOKI_ALREADY_INITIALIZED) return started;
        m_bLoaded = true;
    }
    CK_SLOT_ID slots[kMaxSlots] = {};
    CK_ULONG count = kMaxSlots;
    // CK_TRUE asks only for slots holding a token. Any failure returns here, before the lists or
    // the unreadable flag are touched.
    const CK_RV rv = m_pFunctions->C_GetSlotList(CK_TRUE, slots, &count);
    if (rv != CKR_OK) return rv;
    // count is clamped so the loops below stay within slots even if the library reports more than
    // it wrote.
    count = std::min(count, kMaxSlots);

    m_bUnreadableSlot = false;
    // Entries retired by the previous refresh leave the maps only now, one refresh after they left
    // the list.
    _DropRetiredEntries();
    // The list differs when the count or any slot changed. For example, slots {1,2} after {1,3}
    // have the same count, but slot 2 is new.
    bool listChanged = count != m_tokens.size();
    for (CK_ULONG i = 0; i < count; ++i) listChanged = listChanged || !HasSlot(m_tokens, slots[i]);
    std::vector<TokenEntryPtr> previous;
    // m_tokens is emptied and refilled in slot order; whatever is still in previous afterwards
    // belonged to a slot that is no longer usable.
    previous.swap(m_tokens);
    for (CK_ULONG i = 0; i < count; ++i) {
        TokenEntryPtr entry = _RefreshSlot(slots[i], &previous, &listChanged);
        if (!entry) continue;
        m_tokenMap[entry->id] = entry;
        m_tokens.push_back(entry);
    }
    for (const TokenEntryPtr& gone : previous) {
        _RetireToken(gone.get());
        listChanged = true;
    }
    if (listChanged) {
        std::string names;
        for (const TokenEntryPtr& token : m_tokens) names += " \"" + DisplayName(*token) + "\"";
        QXLOG_INF("Keys listed:%s", names.empty() ? " none" : names.c_str());
    }
    *changed = listChanged;
    return CKR_OK;
}

CK_RV CTokenManager::RefreshToken(const TokenEntryPtr& token) {
    CScopedLock lock(&m_lock, INFINITE_WAIT);
    if (!m_pFunctions) return CKR_FUNCTION_FAILED;
    CK_SESSION_INFO info{};
    const CK_RV rv = m_pFunctions->C_GetSessionInfo(token->session, &info);
    if (rv != CKR_OK) return rv;
    token->state = info.state;
    _ReloadTokenCertificates(token.get());
    return CKR_OK;
}

TokenEntryPtr CTokenManager::_RefreshSlot(CK_SLOT_ID slot, std::vector<TokenEntryPtr>* previous,
                                          bool* changed) {
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    const CK_RV rv = m_pFunctions->C_GetTokenInfo(slot, &info);
    // Returning before the search leaves the slot's old entry in previous, so that entry is
    // retired at the end of this refresh.
    if (rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_REMOVED) {
        m_bUnreadableSlot = true;
        return nullptr;
    }
    TokenEntry found = FoundToken(slot, rv, info);

    const auto before =
        std::find_if(previous->begin(), previous->end(),
                     [slot](const TokenEntryPtr& entry) { return entry->slotId == slot; });
    if (before != previous->end()) {
        TokenEntryPtr entry = *before;
        // The old entry is taken out of previous in both cases, so it is not retired a second time
        // at the end.
        previous->erase(before);
        if (_KeepsToken(entry.get(), found, changed)) return entry;
        _RetireToken(entry.get());
        *changed = true;
    }
    return _OpenToken(std::move(found));
}

bool CTokenManager::_KeepsToken(TokenEntry* entry, const TokenEntry& found, bool* changed) {
    // Label, serial and initialised state must all match; another token with equal values would
    // keep the entry.
    if (entry->initialized != found.initialized || entry->serial != found.serial ||
        entry->name != found.name)
        return false;
    if (!entry->initialized) return true;
    CK_SESSION_INFO info{};
    // A session that no longer answers, for example after the key was pulled and put back, gives
    // the slot a new entry.
    if (m_pFunctions->C_GetSessionInfo(entry->session, &info) != CKR_OK) return false;
    if (info.state != entry->state) *changed = true;
    entry->state = info.state;
    if (_ReloadTokenCertificates(entry)) *changed = true;
    return true;
}

TokenEntryPtr CTokenManager::_OpenToken(TokenEntry found) {
    auto entry = std::make_shared<TokenEntry>(std::move(found));
    if (entry->initialized) {
        CK_SESSION_HANDLE session = 0;
        // Only an initialised token gets a read-write session; an uninitialised one is listed
        // without a session or certificates.
        if (m_pFunctions->C_OpenSession(entry->slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                        nullptr, &session) != CKR_OK)
            return nullptr;
        CK_SESSION_INFO info{};
        if (m_pFunctions->C_GetSessionInfo(session, &info) != CKR_OK) {
            m_pFunctions->C_CloseSession(session);
            return nullptr;
        }
        entry->session = session;
        entry->state = info.state;
    }
    entry->id = _NewId();
    if (entry->initialized) _ReloadTokenCertificates(entry.get());
    return entry;
}

void CTokenManager::_RetireToken(TokenEntry* token) {
    token->removed = true;
    // The session is closed at once, though the entry stays in the maps until the next refresh.
    if (token->session != 0) m_pFunctions->C_CloseSession(token->session);
    token->session = 0;
    token->state = 0;
    m_retiredTokens.push_back(token->id);
    for (const CertEntryPtr& certificate : token->certificates)
        m_retiredCertificates.push_back(certificate->id);
}

void CTokenManager::_DropRetiredEntries() {
    for (EntryId id : m_retiredTokens) m_tokenMap.erase(id);
    for (EntryId id : m_retiredCertificates) m_certificateMap.erase(id);
    m_retiredTokens.clear();
    m_retiredCertificates.clear();
}
