/*
 * Logs users in and out of a token's session and changes its PIN, turning a wrong PIN into a
 * status that carries the tries left.
 */
#include "manager/TokenManager.h"

namespace {

constexpr CK_ULONG kMaxReportedTries = 15;

}  // namespace

CK_RV CTokenManager::LoginToken(std::uint8_t* pin, CK_ULONG pinLength, CK_USER_TYPE userType,
                                const TokenEntryPtr& token, CK_ULONG* triesLeft) {
    if (!m_pFunctions) return CKR_FUNCTION_FAILED;
    // Its status is ignored, since nobody may be logged in.
    m_pFunctions->C_Logout(token->session);
    const CK_RV rv = m_pFunctions->C_Login(token->session, userType, pin, pinLength);
    return _WithTriesLeft(rv, *token, triesLeft);
}

CK_RV CTokenManager::LogoutToken(const TokenEntryPtr& token) {
    if (!m_pFunctions) return CKR_FUNCTION_FAILED;
    return m_pFunctions->C_Logout(token->session);
}

CK_RV CTokenManager::ChangeTokenPin(std::uint8_t* oldPin, CK_ULONG oldLength, std::uint8_t* newPin,
                                    CK_ULONG newLength, const TokenEntryPtr& token,
                                    CK_ULONG* triesLeft) {
    if (!m_pFunctions) return CKR_FUNCTION_FAILED;
    CK_RV rv = m_pFunctions->C_Login(token->session, CKU_USER, oldPin, oldLength);
    if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
    if (rv == CKR_OK)
        rv = m_pFunctions->C_SetPIN(token->session, oldPin, oldLength, newPin, newLength);
    return _WithTriesLeft(rv, *token, triesLeft);
}

// The library reports the user PIN's tries left in the free private memory of the token.
CK_RV CTokenManager::_WithTriesLeft(CK_RV status, const TokenEntry& token, CK_ULONG* triesLeft) {
    // A status is rewritten only for a wrong PIN whose caller asked for the tries; every other
    // status, success included, passes through unchanged.
    if (status != CKR_PIN_INCORRECT || !triesLeft) return status;
    CK_TOKEN_INFO info{};
    // When the token cannot be read, the answer carries 0 tries, as the header states.
    if (m_pFunctions->C_GetTokenInfo(token.slotId, &info) != CKR_OK) {
        *triesLeft = 0;
        return kWrongPinTriesLeft;
    }
    *triesLeft = info.ulFreePrivateMemory;
    // For example, 3 tries left gives 0xC00063C3. With 20, which is above 15, the caller gets
    // CKR_PIN_INCORRECT while *triesLeft still holds 20.
    return *triesLeft <= kMaxReportedTries ? kWrongPinTriesLeft | *triesLeft : status;
}
