// Every export but C_GetFunctionList, called through a function list with harmless
// arguments: handles and slots 1, NULL pointers, zero lengths.
#pragma once

#include <string>
#include <vector>

#include "pkcs11/Pkcs11Types.h"

// Pairs an export's name with a function that calls that export through the function list it is
// given.
struct ExportCall {
    std::string name;
    // A lambda without captures converts to this plain function pointer, so no row's lambda may
    // capture anything.
    CK_RV (*call)(CK_FUNCTION_LIST*);
};

// The table is a function-local static, built once on first use (C++11 makes that initialisation
// thread-safe) and kept until the program ends. Every call therefore returns a reference to the
// same vector, which callers may hold.
inline const std::vector<ExportCall>& AllFramedExports() {
    // Holds 67 rows, in the order of the CK_FUNCTION_LIST fields with C_GetFunctionList left out.
    // Each row passes slot, session or object handle 1, CKM_RSA_PKCS where a mechanism type is
    // taken by value, CKU_USER for the login, and NULL for every pointer with a zero length beside
    // it. No row hands the module a buffer owned by the test, and the rows only return the CK_RV
    // for the test to inspect.
    static const std::vector<ExportCall> kCalls = {
        {"C_Initialize", [](CK_FUNCTION_LIST* f) { return f->C_Initialize(nullptr); }},
        {"C_Finalize", [](CK_FUNCTION_LIST* f) { return f->C_Finalize(nullptr); }},
        {"C_GetInfo", [](CK_FUNCTION_LIST* f) { return f->C_GetInfo(nullptr); }},
        {"C_GetSlotList",
         [](CK_FUNCTION_LIST* f) { return f->C_GetSlotList(CK_TRUE, nullptr, nullptr); }},
        {"C_GetSlotInfo", [](CK_FUNCTION_LIST* f) { return f->C_GetSlotInfo(1, nullptr); }},
        {"C_GetTokenInfo", [](CK_FUNCTION_LIST* f) { return f->C_GetTokenInfo(1, nullptr); }},
        {"C_GetMechanismList",
         [](CK_FUNCTION_LIST* f) { return f->C_GetMechanismList(1, nullptr, nullptr); }},
        {"C_GetMechanismInfo",
         [](CK_FUNCTION_LIST* f) { return f->C_GetMechanismInfo(1, CKM_RSA_PKCS, nullptr); }},
        {"C_InitToken", [](CK_FUNCTION_LIST* f) { return f->C_InitToken(1, nullptr, 0, nullptr); }},
        {"C_InitPIN", [](CK_FUNCTION_LIST* f) { return f->C_InitPIN(1, nullptr, 0); }},
        {"C_SetPIN", [](CK_FUNCTION_LIST* f) { return f->C_SetPIN(1, nullptr, 0, nullptr, 0); }},
        {"C_OpenSession",
         [](CK_FUNCTION_LIST* f) {
             // C_OpenSession requires the CKF_SERIAL_SESSION flag under PKCS#11, while the
             // application pointer, notify callback and session-handle pointer all stay NULL.
             return f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr);
         }},
        {"C_CloseSession", [](CK_FUNCTION_LIST* f) { return f->C_CloseSession(1); }},
        {"C_CloseAllSessions", [](CK_FUNCTION_LIST* f) { return f->C_CloseAllSessions(1); }},
        {"C_GetSessionInfo", [](CK_FUNCTION_LIST* f) { return f->C_GetSessionInfo(1, nullptr); }},
        {"C_GetOperationState",
         [](CK_FUNCTION_LIST* f) { return f->C_GetOperationState(1, nullptr, nullptr); }},
        {"C_SetOperationState",
         [](CK_FUNCTION_LIST* f) { return f->C_SetOperationState(1, nullptr, 0, 0, 0); }},
        {"C_Login", [](CK_FUNCTION_LIST* f) { return f->C_Login(1, CKU_USER, nullptr, 0); }},
        {"C_Logout", [](CK_FUNCTION_LIST* f) { return f->C_Logout(1); }},
        {"C_CreateObject",
         [](CK_FUNCTION_LIST* f) { return f->C_CreateObject(1, nullptr, 0, nullptr); }},
        {"C_CopyObject",
         [](CK_FUNCTION_LIST* f) { return f->C_CopyObject(1, 1, nullptr, 0, nullptr); }},
        {"C_DestroyObject", [](CK_FUNCTION_LIST* f) { return f->C_DestroyObject(1, 1); }},
        {"C_GetObjectSize", [](CK_FUNCTION_LIST* f) { return f->C_GetObjectSize(1, 1, nullptr); }},
        {"C_GetAttributeValue",
         [](CK_FUNCTION_LIST* f) { return f->C_GetAttributeValue(1, 1, nullptr, 0); }},
        {"C_SetAttributeValue",
         [](CK_FUNCTION_LIST* f) { return f->C_SetAttributeValue(1, 1, nullptr, 0); }},
        {"C_FindObjectsInit",
         [](CK_FUNCTION_LIST* f) { return f->C_FindObjectsInit(1, nullptr, 0); }},
        {"C_FindObjects",
         [](CK_FUNCTION_LIST* f) { return f->C_FindObjects(1, nullptr, 0, nullptr); }},
        {"C_FindObjectsFinal", [](CK_FUNCTION_LIST* f) { return f->C_FindObjectsFinal(1); }},
        {"C_EncryptInit", [](CK_FUNCTION_LIST* f) { return f->C_EncryptInit(1, nullptr, 1); }},
        {"C_Encrypt",
         [](CK_FUNCTION_LIST* f) { return f->C_Encrypt(1, nullptr, 0, nullptr, nullptr); }},
        {"C_EncryptUpdate",
         [](CK_FUNCTION_LIST* f) { return f->C_EncryptUpdate(1, nullptr, 0, nullptr, nullptr); }},
        {"C_EncryptFinal",
         [](CK_FUNCTION_LIST* f) { return f->C_EncryptFinal(1, nullptr, nullptr); }},
        {"C_DecryptInit", [](CK_FUNCTION_LIST* f) { return f->C_DecryptInit(1, nullptr, 1); }},
        {"C_Decrypt",
         [](CK_FUNCTION_LIST* f) { return f->C_Decrypt(1, nullptr, 0, nullptr, nullptr); }},
        {"C_DecryptUpdate",
         [](CK_FUNCTION_LIST* f) { return f->C_DecryptUpdate(1, nullptr, 0, nullptr, nullptr); }},
        {"C_DecryptFinal",
         [](CK_FUNCTION_LIST* f) { return f->C_DecryptFinal(1, nullptr, nullptr); }},
        {"C_DigestInit", [](CK_FUNCTION_LIST* f) { return f->C_DigestInit(1, nullptr); }},
        {"C_Digest",
         [](CK_FUNCTION_LIST* f) { return f->C_Digest(1, nullptr, 0, nullptr, nullptr); }},
        {"C_DigestUpdate", [](CK_FUNCTION_LIST* f) { return f->C_DigestUpdate(1, nullptr, 0); }},
        {"C_DigestKey", [](CK_FUNCTION_LIST* f) { return f->C_DigestKey(1, 1); }},
        {"C_DigestFinal",
         [](CK_FUNCTION_LIST* f) { return f->C_DigestFinal(1, nullptr, nullptr); }},
        {"C_SignInit", [](CK_FUNCTION_LIST* f) { return f->C_SignInit(1, nullptr, 1); }},
        {"C_Sign", [](CK_FUNCTION_LIST* f) { return f->C_Sign(1, nullptr, 0, nullptr, nullptr); }},
        {"C_SignUpdate", [](CK_FUNCTION_LIST* f) { return f->C_SignUpdate(1, nullptr, 0); }},
        {"C_SignFinal", [](CK_FUNCTION_LIST* f) { return f->C_SignFinal(1, nullptr, nullptr); }},
        {"C_SignRecoverInit",
         [](CK_FUNCTION_LIST* f) { return f->C_SignRecoverInit(1, nullptr, 1); }},
        {"C_SignRecover",
         [](CK_FUNCTION_LIST* f) { return f->C_SignRecover(1, nullptr, 0, nullptr, nullptr); }},
        {"C_VerifyInit", [](CK_FUNCTION_LIST* f) { return f->C_VerifyInit(1, nullptr, 1); }},
        {"C_Verify", [](CK_FUNCTION_LIST* f) { return f->C_Verify(1, nullptr, 0, nullptr, 0); }},
        {"C_VerifyUpdate", [](CK_FUNCTION_LIST* f) { return f->C_VerifyUpdate(1, nullptr, 0); }},
        {"C_VerifyFinal", [](CK_FUNCTION_LIST* f) { return f->C_VerifyFinal(1, nullptr, 0); }},
        {"C_VerifyRecoverInit",
         [](CK_FUNCTION_LIST* f) { return f->C_VerifyRecoverInit(1, nullptr, 1); }},
        {"C_VerifyRecover",
         [](CK_FUNCTION_LIST* f) { return f->C_VerifyRecover(1, nullptr, 0, nullptr, nullptr); }},
        {"C_DigestEncryptUpdate",
         [](CK_FUNCTION_LIST* f) {
             // The dual-function updates take the same five arguments as a single update with
             // output: session, input, length, output and output-length pointer.
             return f->C_DigestEncryptUpdate(1, nullptr, 0, nullptr, nullptr);
         }},
        {"C_DecryptDigestUpdate",
         [](CK_FUNCTION_LIST* f) {
             return f->C_DecryptDigestUpdate(1, nullptr, 0, nullptr, nullptr);
         }},
        {"C_SignEncryptUpdate",
         [](CK_FUNCTION_LIST* f) {
             return f->C_SignEncryptUpdate(1, nullptr, 0, nullptr, nullptr);
         }},
        {"C_DecryptVerifyUpdate",
         [](CK_FUNCTION_LIST* f) {
             return f->C_DecryptVerifyUpdate(1, nullptr, 0, nullptr, nullptr);
         }},
        {"C_GenerateKey",
         [](CK_FUNCTION_LIST* f) { return f->C_GenerateKey(1, nullptr, nullptr, 0, nullptr); }},
        {"C_GenerateKeyPair",
         [](CK_FUNCTION_LIST* f) {
             // Two NULL templates, each with a count of 0, then NULL pointers for both the public
             // and the private key handles.
             return f->C_GenerateKeyPair(1, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr);
         }},
        {"C_WrapKey",
         [](CK_FUNCTION_LIST* f) { return f->C_WrapKey(1, nullptr, 1, 1, nullptr, nullptr); }},
        {"C_UnwrapKey",
         [](CK_FUNCTION_LIST* f) {
             // The unwrapping key is handle 1, and the wrapped bytes, the template and the new
             // key's handle pointer are all NULL with zero lengths.
             return f->C_UnwrapKey(1, nullptr, 1, nullptr, 0, nullptr, 0, nullptr);
         }},
        {"C_DeriveKey",
         [](CK_FUNCTION_LIST* f) { return f->C_DeriveKey(1, nullptr, 1, nullptr, 0, nullptr); }},
        {"C_SeedRandom", [](CK_FUNCTION_LIST* f) { return f->C_SeedRandom(1, nullptr, 0); }},
        {"C_GenerateRandom",
         [](CK_FUNCTION_LIST* f) { return f->C_GenerateRandom(1, nullptr, 0); }},
        {"C_GetFunctionStatus", [](CK_FUNCTION_LIST* f) { return f->C_GetFunctionStatus(1); }},
        {"C_CancelFunction", [](CK_FUNCTION_LIST* f) { return f->C_CancelFunction(1); }},
        {"C_WaitForSlotEvent",
         [](CK_FUNCTION_LIST* f) {
             // Takes no slot. CKF_DONT_BLOCK asks for an immediate return instead of a wait for an
             // event, and the slot pointer and the reserved pointer are NULL.
             return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr);
         }},
    };
    // Returns the static by reference, so the rows are never copied per call.
    return kCalls;
}
