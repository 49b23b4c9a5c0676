// The dual-purpose and key management functions in the table of functions that hand their call to a
// session.
#include "pkcs11/SessionCalls.h"

using testing::Return;

// Each row gives a function's name, how many of the two object handles its call uses (0, 1 or 2),
// a setter that puts the expected call on the mock session with the objects those handles resolve
// to and the answer to give, and a caller that makes the C_ call with those handles.
std::vector<SessionCalls::Row> SessionCalls::KeyRows() {
    // The member pointers are copied into locals so that the [=] lambdas capture plain pointers
    // rather than this; they still point into this object, so the rows are only usable while it
    // lives.
    CK_MECHANISM* mech = &m_mechanism;
    CK_BYTE* in = m_in;
    CK_BYTE* out = m_out;
    CK_ULONG* outLen = &m_outLength;
    CK_ATTRIBUTE* attrs = m_attributes;
    CK_ATTRIBUTE* others = m_otherAttributes;
    CK_OBJECT_HANDLE* hNew = &m_hNew;
    CK_OBJECT_HANDLE* hOther = &m_hOtherNew;
    return {
        {"C_DigestEncryptUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // Matchers compare pointers by equality, so a row passes only if the session receives
             // the caller's own buffers and lengths; rv lets each test choose what the session
             // answers.
             EXPECT_CALL(s, DigestEncryptUpdate(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DigestEncryptUpdate(h, in, kInLength, out, outLen);
         }},
        {"C_DecryptDigestUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DecryptDigestUpdate(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DecryptDigestUpdate(h, in, kInLength, out, outLen);
         }},
        {"C_SignEncryptUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SignEncryptUpdate(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_SignEncryptUpdate(h, in, kInLength, out, outLen);
         }},
        {"C_DecryptVerifyUpdate", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DecryptVerifyUpdate(in, kInLength, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_DecryptVerifyUpdate(h, in, kInLength, out, outLen);
         }},
        {"C_GenerateKey", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, GenerateKey(mech, attrs, kAttributeCount, hNew)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_GenerateKey(h, mech, attrs, kAttributeCount, hNew);
         }},
        {"C_GenerateKeyPair", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // The first template and count are the public key's; others with count 1 is the
             // private template, and the two new handles must also arrive in this order.
             EXPECT_CALL(s, GenerateKeyPair(mech, attrs, kAttributeCount, others, 1, hNew, hOther))
                 .WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_GenerateKeyPair(h, mech, attrs, kAttributeCount, others, 1, hNew, hOther);
         }},
        {"C_WrapKey", 2,
         [=](MockSession& s, IObject* wrapping, IObject* key, CK_RV rv) {
             // The first handle resolves to the wrapping key and the second to the key being
             // wrapped; if the library swapped them, the expectation would not match.
             EXPECT_CALL(s, WrapKey(mech, wrapping, key, out, outLen)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key) {
             return C_WrapKey(h, mech, wrapping, key, out, outLen);
         }},
        {"C_UnwrapKey", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             // One handle, the unwrapping key; the wrapped bytes come from in and the new key's
             // handle goes to hNew.
             EXPECT_CALL(s, UnwrapKey(mech, o, in, kInLength, attrs, kAttributeCount, hNew))
                 .WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_UnwrapKey(h, mech, o, in, kInLength, attrs, kAttributeCount, hNew);
         }},
        {"C_DeriveKey", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DeriveKey(mech, o, attrs, kAttributeCount, hNew)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_DeriveKey(h, mech, o, attrs, kAttributeCount, hNew);
         }},
    };
}
