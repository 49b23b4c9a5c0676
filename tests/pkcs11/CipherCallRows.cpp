// The encryption, decryption and digest functions in the table of functions that hand their call to
// a session.
#include "pkcs11/SessionCalls.h"

using testing::Return;

// Builds one row per call that a C_ function hands to its session. Each row holds a name and a
// count that is 1 only for C_EncryptInit, C_DecryptInit and C_DigestKey, the rows whose lambdas
// use the first object. It also holds a setter that makes the mock session expect the call exactly
// once and return the given code, and a caller that invokes the C_ function. Running the setter
// before the caller lets a test compare the caller's result with that code.
std::vector<SessionCalls::Row> SessionCalls::CipherRows() {
    // The lambdas copy these pointers, not the members behind them, so the rows are usable only
    // while this object lives. gmock matches plain pointer arguments by equality, so an
    // expectation holds only if the exact mechanism and buffer addresses reach the session, not
    // copies of them.
    CK_MECHANISM* mech = &m_mechanism;
    CK_BYTE* in = m_in;
    CK_BYTE* out = m_out;
    CK_ULONG* outLen = &m_outLength;
    return {
        {"C_EncryptInit", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             // Only the first object argument is used here, matching the count of 1; every row
             // ignores the second object and the second handle.
             EXPECT_CALL(s, EncryptInit(mech, o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_EncryptInit(h, mech, o);
         }},
        {"C_Encrypt", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // All four arguments must arrive unchanged, including the fixed length kInLength and
             // the very outLen pointer.
             EXPECT_CALL(s, Encrypt(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_Encrypt(h, in, kInLength, out, outLen);
         }},
        {"C_EncryptUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, EncryptUpdate(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_EncryptUpdate(h, in, kInLength, out, outLen);
         }},
        {"C_EncryptFinal", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // Final steps carry no input, only the output buffer and its length pointer.
             EXPECT_CALL(s, EncryptFinal(out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_EncryptFinal(h, out, outLen);
         }},
        {"C_DecryptInit", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DecryptInit(mech, o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_DecryptInit(h, mech, o);
         }},
        {"C_Decrypt", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, Decrypt(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_Decrypt(h, in, kInLength, out, outLen);
         }},
        {"C_DecryptUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DecryptUpdate(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DecryptUpdate(h, in, kInLength, out, outLen);
         }},
        {"C_DecryptFinal", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DecryptFinal(out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DecryptFinal(h, out, outLen);
         }},
        {"C_DigestInit", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // Digesting needs no key, so unlike the encrypt and decrypt Init rows this row has
             // count 0 and passes only the mechanism.
             EXPECT_CALL(s, DigestInit(mech)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DigestInit(h, mech);
         }},
        {"C_Digest", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, Digest(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_Digest(h, in, kInLength, out, outLen);
         }},
        {"C_DigestUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // DigestUpdate has no output, so out and outLen are absent from both lambdas.
             EXPECT_CALL(s, DigestUpdate(in, kInLength)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DigestUpdate(h, in, kInLength);
         }},
        {"C_DigestKey", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             // DigestKey carries only the object, with no mechanism or data buffers.
             EXPECT_CALL(s, DigestKey(o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_DigestKey(h, o);
         }},
        {"C_DigestFinal", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DigestFinal(out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DigestFinal(h, out, outLen);
         }},
    };
}
