// The signing and verifying functions in the table of functions that hand their call to a session.
#include "pkcs11/SessionCalls.h"

using testing::Return;

std::vector<SessionCalls::Row> SessionCalls::SignatureRows() {
    // The rows are built from local copies of the member addresses rather than from the members
    // themselves. Each [=] lambda therefore holds the same pointer values, and gmock matches
    // pointer arguments by equality. An expectation then holds only if the library hands the
    // session the caller's own buffer, not a copy. The pointers lead into this SessionCalls
    // object, so the rows are usable only while that object lives.
    CK_MECHANISM* mech = &m_mechanism;
    CK_BYTE* in = m_in;
    CK_BYTE* out = m_out;
    CK_BYTE* sig = m_signature;
    CK_ULONG* outLen = &m_outLength;
    // Each row pairs a function name and a flag with two lambdas. The first arms a single
    // expectation on the mock session that answers with the given rv. The second makes the
    // matching Cryptoki call. In every row shown, the flag is 1 exactly when the call takes a key
    // object handle; the expectation lambda then receives the IObject that the handle should
    // resolve to.
    return {
        {"C_SignInit", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             // The expected IObject o is the one the test resolved from the handle passed to
             // C_SignInit. A match therefore also checks that the handle-to-object lookup happened
             // before the session was called.
             EXPECT_CALL(s, SignInit(mech, o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_SignInit(h, mech, o);
         }},
        {"C_Sign", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // The input is checked by address with the fixed length kInLength. out and outLen are
             // checked by address too, so the session writes the signature and its length directly
             // into the caller's storage.
             EXPECT_CALL(s, Sign(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_Sign(h, in, kInLength, out, outLen);
         }},
        {"C_SignUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SignUpdate(in, kInLength)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_SignUpdate(h, in, kInLength);
         }},
        {"C_SignFinal", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // SignFinal gets only the output pair, since the data has already arrived through
             // earlier SignUpdate calls.
             EXPECT_CALL(s, SignFinal(out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_SignFinal(h, out, outLen);
         }},
        {"C_SignRecoverInit", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SignRecoverInit(mech, o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_SignRecoverInit(h, mech, o);
         }},
        {"C_SignRecover", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // The recovering sign takes the same four arguments as C_Sign, so it is checked the
             // same way.
             EXPECT_CALL(s, SignRecover(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_SignRecover(h, in, kInLength, out, outLen);
         }},
        {"C_VerifyInit", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, VerifyInit(mech, o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_VerifyInit(h, mech, o);
         }},
        {"C_Verify", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // Verify reads both buffers and writes nothing back, so the signature length is the
             // constant kSignatureLength and not a pointer.
             EXPECT_CALL(s, Verify(in, kInLength, sig, kSignatureLength)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_Verify(h, in, kInLength, sig, kSignatureLength);
         }},
        {"C_VerifyUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, VerifyUpdate(in, kInLength)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_VerifyUpdate(h, in, kInLength);
         }},
        {"C_VerifyFinal", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, VerifyFinal(sig, kSignatureLength)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_VerifyFinal(h, sig, kSignatureLength);
         }},
        {"C_VerifyRecoverInit", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, VerifyRecoverInit(mech, o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_VerifyRecoverInit(h, mech, o);
         }},
        {"C_VerifyRecover", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // The signature is the input here and the recovered data goes to out, which reverses
             // the roles that in and sig have in C_Verify.
             EXPECT_CALL(s, VerifyRecover(sig, kSignatureLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_VerifyRecover(h, sig, kSignatureLength, out, outLen);
         }},
    };
}
