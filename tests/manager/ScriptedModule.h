// A PKCS#11 module that answers the functions the certificate manager calls from a script
// the test writes, and records the calls. It is built under the real module's file name in
// a folder of its own and linked into the test, so the module the manager loads from that
// folder is this copy, with the test's script.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkcs11/Pkcs11Types.h"

#define SCRIPTED_MODULE_EXPORT __attribute__((visibility("default")))

struct ScriptedObject {
    CK_RV status = CKR_OK;  // of C_GetAttributeValue
    std::vector<std::uint8_t> value;
    bool reportsOwnLength = false;  // CKA_VALUE comes back with valueLength, nothing copied
    CK_ULONG valueLength = 0;
};

struct ScriptedToken {
    CK_RV infoStatus = CKR_OK;  // nothing is written with another status
    bool initialized = true;
    std::string label;   // padded with blanks to 32 bytes
    std::string serial;  // 16 bytes
    CK_ULONG triesLeft = 10;
    CK_RV openStatus = CKR_OK;
    CK_RV sessionInfoStatus = CKR_OK;
    CK_STATE state = CKS_RW_PUBLIC_SESSION;
    std::vector<ScriptedObject> certificates;
};

struct SearchAttribute {
    CK_ATTRIBUTE_TYPE type;
    std::vector<std::uint8_t> value;
};

struct SCRIPTED_MODULE_EXPORT ScriptedModule {
    CK_RV initializeStatus = CKR_OK;
    CK_RV slotListStatus = CKR_OK;
    std::map<CK_SLOT_ID, ScriptedToken> tokens;  // the slots holding a token
    CK_RV loginStatus = CKR_OK;
    CK_RV logoutStatus = CKR_OK;      // another status leaves the login as it was
    CK_RV findInitStatus = CKR_OK;    // of C_FindObjectsInit
    CK_RV setPinStatus = CKR_OK;

    // "C_Name(arguments)" for each call of the functions below but the searches.
    std::vector<std::string> calls;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;  // those open
    CK_SESSION_HANDLE lastSession = 0;
    bool tokenInfoZeroed = true;  // every C_GetTokenInfo was handed a zeroed structure
    std::vector<SearchAttribute> searchTemplate;
    // Every certificate read reset the lengths of the four attributes to their buffers'.
    bool lengthsReset = true;
    std::map<CK_SESSION_HANDLE, std::size_t> searchPositions;

    // The slot's sessions end, as when its key is pulled and put back.
    void DropSessions(CK_SLOT_ID slot);
    std::size_t Count(const std::string& call) const;
};

// The one script of the process; a test starts by assigning a fresh one.
SCRIPTED_MODULE_EXPORT ScriptedModule& TheScript();
