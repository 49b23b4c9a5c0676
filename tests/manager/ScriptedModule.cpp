/*
 * Acts as a PKCS#11 module for the manager's tests: C_GetFunctionList hands out a fixed function
 * table, and each function reads its answers from the one ScriptedModule that TheScript returns.
 * Most functions append a call string to its calls log, which Count matches exactly, so the text
 * format of each record matters. Tokens are looked up by slot, sessions map a handle to its slot,
 * and searchPositions hold one search cursor per session. The functions that take a session must
 * come after C_OpenSession. Objects are found after C_FindObjectsInit and read with
 * C_GetAttributeValue. Some functions also check how the caller prepared its buffers and clear
 * flags that tests read.
 */
#include "manager/ScriptedModule.h"

#include <algorithm>
#include <cstring>

namespace {

// The buffer sizes GetAttributeValue expects the caller to have set in its template before each
// read; any other length clears lengthsReset.
constexpr CK_ULONG kLabelBuffer = 200;
constexpr CK_ULONG kIdBuffer = 800;
constexpr CK_ULONG kValueBuffer = 65536;

// Appends to the shared call log; the strings must match what tests pass to Count character for
// character.
void Record(const std::string& call) { TheScript().calls.push_back(call); }

// Takes exactly length bytes without stopping at a NUL, so a PIN is logged as passed.
std::string Text(const CK_UTF8CHAR* data, CK_ULONG length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

// Fills a fixed-size, space-padded field with no terminator; longer text is cut to the field's
// size. For example, "Alpha" in a 32-byte label becomes Alpha followed by 27 spaces.
void PutPadded(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

CK_RV Initialize(CK_VOID_PTR) {
    Record("C_Initialize()");
    return TheScript().initializeStatus;
}

CK_RV Finalize(CK_VOID_PTR) {
    Record("C_Finalize()");
    return CKR_OK;
}

// The present flag is only logged. A call with a count smaller than the number of tokens, such as
// the size query with count 0, gets the needed count back and CKR_BUFFER_TOO_SMALL.
CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    Record("C_GetSlotList(" + std::to_string(present) + "," + std::to_string(*count) + ")");
    ScriptedModule& script = TheScript();
    if (script.slotListStatus != CKR_OK) return script.slotListStatus;
    // With two tokens, a first call with count 0 sets count to 2 and fails; a second call with
    // count 2 fills both slots.
    if (*count < script.tokens.size()) {
        *count = script.tokens.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    *count = 0;
    for (const auto& [slot, token] : script.tokens) slots[(*count)++] = slot;
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    Record("C_GetTokenInfo(" + std::to_string(slot) + ")");
    ScriptedModule& script = TheScript();
    // Any nonzero byte in the caller's struct before filling clears tokenInfoZeroed; nothing here
    // sets it back.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(info);
    if (std::any_of(bytes, bytes + sizeof *info, [](std::uint8_t b) { return b != 0; }))
        script.tokenInfoZeroed = false;
    const auto found = script.tokens.find(slot);
    if (found == script.tokens.end()) return CKR_SLOT_ID_INVALID;
    const ScriptedToken& token = found->second;
    if (token.infoStatus != CKR_OK) return token.infoStatus;
    PutPadded(info->label, sizeof info->label, token.label);
    PutPadded(info->serialNumber, sizeof info->serialNumber, token.serial);
    // Every token reports CKF_RNG; an initialized token also reports that it is initialized and
    // that login is required.
    info->flags = CKF_RNG | (token.initialized ? CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED : 0);
    // The scripted tries-left count is delivered in this field.
    info->ulFreePrivateMemory = token.triesLeft;
    return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
    Record("C_OpenSession(" + std::to_string(slot) + "," + std::to_string(flags) + "," +
           (application || notify ? "callback" : "none") + ")");
    ScriptedModule& script = TheScript();
    // at throws std::out_of_range for a slot with no token. The scripted open status is returned
    // before any handle is given.
    const ScriptedToken& token = script.tokens.at(slot);
    if (token.openStatus != CKR_OK) return token.openStatus;
    *session = ++script.lastSession;
    script.sessions[*session] = slot;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
    Record("C_CloseSession(" + std::to_string(session) + ")");
    // A handle that is not open, including one closed already, gets CKR_SESSION_HANDLE_INVALID.
    return TheScript().sessions.erase(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// The token of an open session; null for a handle that is not.
ScriptedToken* TokenOf(CK_SESSION_HANDLE session) {
    ScriptedModule& script = TheScript();
    const auto found = script.sessions.find(session);
    if (found == script.sessions.end()) return nullptr;
    return &script.tokens.at(found->second);
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    Record("C_GetSessionInfo(" + std::to_string(session) + ")");
    const ScriptedToken* token = TokenOf(session);
    if (!token) return CKR_SESSION_HANDLE_INVALID;
    if (token->sessionInfoStatus != CKR_OK) return token->sessionInfoStatus;
    *info = {TheScript().sessions[session], token->state, CKF_SERIAL_SESSION | CKF_RW_SESSION, 0};
    return CKR_OK;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    ScriptedModule& script = TheScript();
    // The template is copied before the session is checked, so a test can inspect it even when
    // init fails; this call is not logged.
    script.searchTemplate.clear();
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* value = static_cast<const std::uint8_t*>(attributes[i].pValue);
        script.searchTemplate.push_back(
            {attributes[i].type,
             std::vector<std::uint8_t>(value, value + attributes[i].ulValueLen)});
    }
    if (!TokenOf(session)) return CKR_SESSION_HANDLE_INVALID;
    if (script.findInitStatus != CKR_OK) return script.findInitStatus;
    // Starts or restarts the session's cursor at the first certificate.
    script.searchPositions[session] = 0;
    return CKR_OK;
}

// Returns at most one object per call, whatever the maximum. Handles are 1-based indices into the
// token's certificates. With two certificates, calls return 1, then 2, then a count of 0. This
// call is not logged.
CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maximum,
                  CK_ULONG_PTR count) {
    const ScriptedToken* token = TokenOf(session);
    if (!token || maximum < 1) return CKR_ARGUMENTS_BAD;
    // operator[] gives a cursor of 0 to a session that has none.
    std::size_t& position = TheScript().searchPositions[session];
    *count = 0;
    if (position < token->certificates.size()) {
        objects[0] = ++position;
        *count = 1;
    }
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
    Record("C_FindObjectsFinal(" + std::to_string(session) + ")");
    // A second final, or one without init, gets CKR_OPERATION_NOT_INITIALIZED.
    return TheScript().searchPositions.erase(session) ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

// Expects exactly four attributes, in the order label, ID, private and value. A wrong type or
// length only clears lengthsReset; the values are still written.
CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    ScriptedModule& script = TheScript();
    const ScriptedToken* token = TokenOf(session);
    if (!token || object == 0 || object > token->certificates.size() || count != 4)
        return CKR_ARGUMENTS_BAD;
    const ScriptedObject& certificate = token->certificates[object - 1];
    const CK_ATTRIBUTE_TYPE types[] = {CKA_LABEL, CKA_ID, CKA_PRIVATE, CKA_VALUE};
    const CK_ULONG lengths[] = {kLabelBuffer, kIdBuffer, sizeof(CK_BBOOL), kValueBuffer};
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type != types[i] || attributes[i].ulValueLen != lengths[i])
            script.lengthsReset = false;
    }
    attributes[0].ulValueLen = 4;
    std::memcpy(attributes[0].pValue, "cert", 4);
    // The ID is one byte holding the object handle; for example, object 2 gives the ID byte 2.
    attributes[1].ulValueLen = 1;
    *static_cast<CK_BYTE*>(attributes[1].pValue) = static_cast<CK_BYTE>(object);
    *static_cast<CK_BBOOL*>(attributes[2].pValue) = CK_FALSE;
    // This certificate reports its scripted length and writes no bytes. The certificate's scripted
    // status is returned either way, even after the values are written.
    if (certificate.reportsOwnLength) {
        attributes[3].ulValueLen = certificate.valueLength;
    } else {
        attributes[3].ulValueLen = certificate.value.size();
        std::copy(certificate.value.begin(), certificate.value.end(),
                  static_cast<CK_BYTE*>(attributes[3].pValue));
    }
    return certificate.status;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    Record("C_Login(" + std::to_string(session) + "," + std::to_string(user) + "," +
           Text(pin, length) + ")");
    ScriptedToken* token = TokenOf(session);
    if (!token) return CKR_SESSION_HANDLE_INVALID;
    // The PIN is never checked; one module-wide status decides, and success moves the token to the
    // user-functions state.
    const CK_RV rv = TheScript().loginStatus;
    if (rv == CKR_OK) token->state = CKS_RW_USER_FUNCTIONS;
    return rv;
}

CK_RV Logout(CK_SESSION_HANDLE session) {
    Record("C_Logout(" + std::to_string(session) + ")");
    ScriptedToken* token = TokenOf(session);
    if (!token) return CKR_SESSION_HANDLE_INVALID;
    // The scripted status takes precedence over the not-logged-in check; success returns the token
    // to a public session.
    if (TheScript().logoutStatus != CKR_OK) return TheScript().logoutStatus;
    if (token->state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    token->state = CKS_RW_PUBLIC_SESSION;
    return CKR_OK;
}

CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
             CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
    Record("C_SetPIN(" + std::to_string(session) + "," + Text(oldPin, oldLength) + "," +
           Text(newPin, newLength) + ")");
    // Neither PIN is checked; an open session gets the scripted status.
    return TokenOf(session) ? TheScript().setPinStatus : CKR_SESSION_HANDLE_INVALID;
}

CK_FUNCTION_LIST MakeFunctionList() {
    // Value-initialization leaves every entry not set below as a null pointer.
    CK_FUNCTION_LIST list{};
    list.version = {2, 11};
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetSlotList = GetSlotList;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_OpenSession = OpenSession;
    list.C_CloseSession = CloseSession;
    list.C_GetSessionInfo = GetSessionInfo;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    list.C_GetAttributeValue = GetAttributeValue;
    list.C_Login = Login;
    list.C_Logout = Logout;
    list.C_SetPIN = SetPIN;
    return list;
}

// Built once, during static initialization, and shared by every caller of C_GetFunctionList.
CK_FUNCTION_LIST g_functionList = MakeFunctionList();

}  // namespace

void ScriptedModule::DropSessions(CK_SLOT_ID slot) {
    // Forgets every session on the slot, so later calls with those handles get
    // CKR_SESSION_HANDLE_INVALID.
    std::erase_if(sessions, [slot](const auto& session) { return session.second == slot; });
}

std::size_t ScriptedModule::Count(const std::string& call) const {
    // Counts only log entries equal to the whole string, arguments included.
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

ScriptedModule& TheScript() {
    // A single function-local instance whose state lasts for the rest of the process.
    static ScriptedModule script;
    return script;
}

// Always succeeds, pointing the caller at the same static table.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    *list = &g_functionList;
    return CKR_OK;
}
