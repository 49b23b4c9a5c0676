// The session and login functions in the table of functions that hand their call to a session.
#include "pkcs11/SessionCalls.h"

using testing::Return;

// Rows for the session and login functions; each has a handle count of 0, so the object-handle
// arguments go unused and the unknown-handle test skips these rows.
std::vector<SessionCalls::Row> SessionCalls::SessionRows() {
    // The lambdas copy these pointers, and each expectation matches these exact fixture addresses,
    // so the session must receive the caller's buffers themselves rather than copies.
    CK_BYTE* in = m_in;
    CK_BYTE* out = m_out;
    CK_ULONG* outLen = &m_outLength;
    CK_SESSION_INFO* info = &m_info;
    CK_UTF8CHAR* pin = m_pin;
    CK_UTF8CHAR* newPin = m_newPin;
    return {
        {"C_GetSessionInfo", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, GetSessionInfo(info)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_GetSessionInfo(h, info);
         }},
        {"C_GetOperationState", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // The session's operation-state calls take no arguments, so only the returned status
             // is checked here.
             EXPECT_CALL(s, GetOperationState()).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_GetOperationState(h, out, outLen);
         }},
        {"C_SetOperationState", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SetOperationState()).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             // The two trailing zeros are the encryption and authentication key handles, so no
             // object lookup is involved.
             return C_SetOperationState(h, in, kInLength, 0, 0);
         }},
        {"C_Login", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // The length 8 covers the eight digits of m_pin without its terminator.
             EXPECT_CALL(s, Login(CKU_SO, pin, 8)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_Login(h, CKU_SO, pin, 8);
         }},
        {"C_Logout", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, Logout()).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) { return C_Logout(h); }},
        {"C_InitPIN", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, InitPIN(pin, 8)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_InitPIN(h, pin, 8);
         }},
        {"C_SetPIN", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // Passing 8 for the old PIN and 7 for the new one means a swapped pair of lengths
             // fails the match.
             EXPECT_CALL(s, SetPIN(pin, 8, newPin, 7)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_SetPIN(h, pin, 8, newPin, 7);
         }},
    };
}
