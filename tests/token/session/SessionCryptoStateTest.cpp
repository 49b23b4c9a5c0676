// The session's cryptographic state machines over fake key objects and keys: which call is
// accepted in which state, what it answers, and whether the operation is still there
// afterwards; the checks of the initialisations; the mechanism parameters.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "softcrypto/CryptoTestSupport.h"
#include "token/SessionCryptoFakes.h"
#include "token/keys/ISymmBase.h"

namespace {

// The five operation families the table drives; Name indexes its string array by these
// enumerators' order, so the two must stay aligned.
enum class Family { kDigest, kSign, kVerify, kEncrypt, kDecrypt };
// kInactive means no init, kActive means init only, and kUpdated means init followed by one
// successful update of kData.
enum class State { kInactive, kActive, kUpdated };
// kSingle is the one-shot call (Digest, Sign, Verify, Encrypt, Decrypt); kFinal is the closing
// call of a multi-part run.
enum class Call { kUpdate, kSingle, kFinal };
// The caller's output: none (a length query), one byte short, or enough.
enum class Out { kNull, kShort, kEnough };

const char* Name(Family family) {
    static const char* const names[] = {"digest", "sign", "verify", "encrypt", "decrypt"};
    // Casts the enumerator to its ordinal, so a Family value outside the enum would read past the
    // array.
    return names[static_cast<int>(family)];
}

// One expectation: from the given state, the given call with the given output buffer answers
// expected, and activeAfter says whether the operation must still be under way afterwards.
struct StateRow {
    Family family;
    State state;
    Call call;
    Out out;
    CK_RV expected;
    // True when the call must leave the operation in progress, for example after a length query or
    // a too-small buffer. EachCallInEachState checks it by re-initialising and expecting the
    // family's ActiveAnswer.
    bool activeAfter;
};

constexpr CK_RV kOk = CKR_OK;
constexpr CK_RV kNotInit = CKR_OPERATION_NOT_INITIALIZED;
constexpr CK_RV kTooSmall = QXR_BUFFER_TOO_SMALL;

// Verify rows use only Out::kEnough because verification writes no output. Update rows that end in
// success keep the operation, and every kInactive row leaves nothing to end.
const StateRow kStateRows[] = {
    {Family::kDigest, State::kInactive, Call::kUpdate, Out::kEnough, kNotInit, false},
    {Family::kDigest, State::kInactive, Call::kSingle, Out::kEnough, kNotInit, false},
    {Family::kDigest, State::kInactive, Call::kFinal, Out::kEnough, kNotInit, false},
    {Family::kDigest, State::kActive, Call::kUpdate, Out::kEnough, kOk, true},
    {Family::kDigest, State::kActive, Call::kSingle, Out::kNull, kOk, true},
    {Family::kDigest, State::kActive, Call::kSingle, Out::kShort, kTooSmall, true},
    {Family::kDigest, State::kActive, Call::kSingle, Out::kEnough, kOk, false},
    {Family::kDigest, State::kActive, Call::kFinal, Out::kNull, kOk, true},
    {Family::kDigest, State::kActive, Call::kFinal, Out::kShort, kTooSmall, true},
    {Family::kDigest, State::kActive, Call::kFinal, Out::kEnough, kOk, false},
    {Family::kDigest, State::kUpdated, Call::kSingle, Out::kEnough, CKR_OPERATION_ACTIVE, true},
    {Family::kDigest, State::kUpdated, Call::kFinal, Out::kShort, kTooSmall, true},
    {Family::kDigest, State::kUpdated, Call::kFinal, Out::kEnough, kOk, false},

    {Family::kSign, State::kInactive, Call::kUpdate, Out::kEnough, kNotInit, false},
    {Family::kSign, State::kInactive, Call::kSingle, Out::kEnough, kNotInit, false},
    {Family::kSign, State::kInactive, Call::kFinal, Out::kEnough, kNotInit, false},
    {Family::kSign, State::kActive, Call::kUpdate, Out::kEnough, kOk, true},
    {Family::kSign, State::kActive, Call::kSingle, Out::kNull, kOk, true},
    {Family::kSign, State::kActive, Call::kSingle, Out::kShort, kTooSmall, true},
    {Family::kSign, State::kActive, Call::kSingle, Out::kEnough, kOk, false},
    {Family::kSign, State::kActive, Call::kFinal, Out::kEnough, kOk, false},
    {Family::kSign, State::kUpdated, Call::kSingle, Out::kEnough, QXR_OPERATION_ACTIVE, true},
    {Family::kSign, State::kUpdated, Call::kFinal, Out::kNull, kOk, true},
    {Family::kSign, State::kUpdated, Call::kFinal, Out::kShort, kTooSmall, true},
    {Family::kSign, State::kUpdated, Call::kFinal, Out::kEnough, kOk, false},

    {Family::kVerify, State::kInactive, Call::kUpdate, Out::kEnough, kNotInit, false},
    {Family::kVerify, State::kInactive, Call::kSingle, Out::kEnough, kNotInit, false},
    {Family::kVerify, State::kInactive, Call::kFinal, Out::kEnough, kNotInit, false},
    {Family::kVerify, State::kActive, Call::kUpdate, Out::kEnough, kOk, true},
    {Family::kVerify, State::kActive, Call::kSingle, Out::kEnough, kOk, false},
    {Family::kVerify, State::kUpdated, Call::kSingle, Out::kEnough, QXR_OPERATION_ACTIVE, true},
    {Family::kVerify, State::kUpdated, Call::kFinal, Out::kEnough, kOk, false},

    {Family::kEncrypt, State::kInactive, Call::kUpdate, Out::kEnough, kNotInit, false},
    {Family::kEncrypt, State::kInactive, Call::kSingle, Out::kEnough,
     QXR_KEY_OPERATION_NOT_INITIALIZED, false},
    {Family::kEncrypt, State::kInactive, Call::kFinal, Out::kEnough, kNotInit, false},
    {Family::kEncrypt, State::kActive, Call::kUpdate, Out::kEnough, kOk, true},
    // A buffer too small is told the length and keeps the operation, as everywhere.
    {Family::kEncrypt, State::kActive, Call::kUpdate, Out::kShort, kTooSmall, true},
    {Family::kEncrypt, State::kActive, Call::kSingle, Out::kNull, kOk, true},
    {Family::kEncrypt, State::kActive, Call::kSingle, Out::kShort, kTooSmall, true},
    {Family::kEncrypt, State::kActive, Call::kSingle, Out::kEnough, kOk, false},
    {Family::kEncrypt, State::kActive, Call::kFinal, Out::kEnough, CKR_DATA_INVALID, false},
    {Family::kEncrypt, State::kUpdated, Call::kSingle, Out::kEnough, QXR_OPERATION_ACTIVE, true},
    {Family::kEncrypt, State::kUpdated, Call::kFinal, Out::kNull, kOk, true},
    {Family::kEncrypt, State::kUpdated, Call::kFinal, Out::kShort, kTooSmall, true},
    {Family::kEncrypt, State::kUpdated, Call::kFinal, Out::kEnough, kOk, false},

    {Family::kDecrypt, State::kInactive, Call::kUpdate, Out::kEnough, kNotInit, false},
    {Family::kDecrypt, State::kInactive, Call::kSingle, Out::kEnough, kNotInit, false},
    {Family::kDecrypt, State::kInactive, Call::kFinal, Out::kEnough, kNotInit, false},
    {Family::kDecrypt, State::kActive, Call::kUpdate, Out::kEnough, kOk, true},
    {Family::kDecrypt, State::kActive, Call::kUpdate, Out::kShort, kTooSmall, true},
    {Family::kDecrypt, State::kActive, Call::kSingle, Out::kNull, kOk, true},
    {Family::kDecrypt, State::kActive, Call::kSingle, Out::kShort, kTooSmall, true},
    {Family::kDecrypt, State::kActive, Call::kSingle, Out::kEnough, kOk, false},
    {Family::kDecrypt, State::kActive, Call::kFinal, Out::kEnough, CKR_DATA_INVALID, false},
    {Family::kDecrypt, State::kUpdated, Call::kSingle, Out::kEnough, CKR_OPERATION_ACTIVE, true},
    {Family::kDecrypt, State::kUpdated, Call::kFinal, Out::kNull, kOk, true},
    {Family::kDecrypt, State::kUpdated, Call::kFinal, Out::kShort, kTooSmall, true},
    {Family::kDecrypt, State::kUpdated, Call::kFinal, Out::kEnough, kOk, false},
};

// Shared 16-byte input and 16-byte IV. 16 bytes is one AES block, and the IV length is the one
// AES-CBC accepts in InitialisationVectorsOfTheirOwnLength.
const Bytes kData = RandomBytes(16, 19);
const Bytes kIV = RandomBytes(16, 20);

class SessionCryptoState : public SessionFixture {
protected:
    // Each SetUp builds fresh RSA-1024 and AES-128 fake keys and token objects. The RSA object
    // serves signing and verification, the AES object serves both cipher directions, and the tests
    // re-run SetUp to start from a clean session.
    void SetUp() override {
        SessionFixture::SetUp();
        m_pRsaKey = Key(STD_ALG_RSA_1024);
        m_pAesKey = Key(STD_ALG_AES_128);
        m_pRsaObject = TokenObject(CKO_PRIVATE_KEY, CKK_RSA, m_pRsaKey);
        m_pAesObject = TokenObject(CKO_SECRET_KEY, CKK_AES, m_pAesKey);
    }

    // Starts the family's operation with a fixed mechanism: SHA-256 digest, SHA-256 with RSA PKCS
    // signing, raw RSA verification, and AES-CBC with kIV for both cipher directions.
    CK_RV Init(Family family) {
        CK_MECHANISM digest = {CKM_SHA256, nullptr, 0};
        CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_MECHANISM verify = {CKM_RSA_X_509, nullptr, 0};
        // const_cast is needed only because CK_MECHANISM's parameter pointer is non-const; the IV
        // is passed by address, with its 16-byte length.
        CK_MECHANISM cipher = {CKM_AES_CBC, const_cast<std::uint8_t*>(kIV.data()), kIV.size()};
        switch (family) {
            case Family::kDigest:
                return m_pSession->DigestInit(&digest);
            case Family::kSign:
                return m_pSession->SignInit(&sign, m_pRsaObject);
            case Family::kVerify:
                return m_pSession->VerifyInit(&verify, m_pRsaObject);
            case Family::kEncrypt:
                return m_pSession->EncryptInit(&cipher, m_pAesObject);
            case Family::kDecrypt:
                return m_pSession->DecryptInit(&cipher, m_pAesObject);
        }
        // Reached only for a value outside the enum; every row's expectation differs from this
        // code.
        return CKR_GENERAL_ERROR;
    }

    // What Init answers while the operation is under way.
    static CK_RV ActiveAnswer(Family family) {
        // Encrypt and decrypt report a repeated init with the standard code, while digest, sign
        // and verify report it with the QXR code; the table rows for kUpdated single calls follow
        // the same split.
        return family == Family::kEncrypt || family == Family::kDecrypt ? CKR_OPERATION_ACTIVE
                                                                        : QXR_OPERATION_ACTIVE;
    }

    // The length a single-part call or a final writes.
    static CK_ULONG Needed(Family family, Call call) {
        // Digest: 32 is the SHA-256 output length. Sign: 128 is one RSA-1024 modulus in bytes.
        // Encrypt/decrypt: a single call yields the 16 data bytes plus the fake key's tail, and a
        // final yields only the tail. Verify falls into default but is never checked, because it
        // writes nothing.
        switch (family) {
            case Family::kDigest:
                return 32;
            case Family::kSign:
                return 128;
            default:
                return call == Call::kSingle ? kData.size() + CFakeKey::kTailLength
                                             : CFakeKey::kTailLength;
        }
    }

    // Performs one call of the given kind and reports the length the session wrote back through
    // length. Updates ignore out except for the cipher families, which also return output.
    CK_RV Run(Family family, Call call, Out out, CK_ULONG* length) {
        // One buffer large enough for every Needed value used here, so Out::kEnough always passes
        // 300 as the capacity.
        Bytes buffer(300);
        *length = out == Out::kShort ? Needed(family, call) - 1 : buffer.size();
        // A null output pointer turns the call into a length query; the length still carries the
        // capacity.
        CK_BYTE* to = out == Out::kNull ? nullptr : buffer.data();
        if (family == Family::kEncrypt || family == Family::kDecrypt) {
            // A cipher update's output is the 16 bytes of kData, so a short update gets 15, one
            // under what it needs, rather than the single-call figure.
            if (call == Call::kUpdate && out == Out::kShort) *length = kData.size() - 1;
        }
        const bool encrypt = family == Family::kEncrypt;
        // What the fake key accepts for the data collected by an update of kData.
        const Bytes signature = CFakeKey::RawSignatureOf(kData, 128);
        switch (call) {
            case Call::kUpdate:
                switch (family) {
                    case Family::kDigest:
                        return m_pSession->DigestUpdate(kData.data(), kData.size());
                    case Family::kSign:
                        return m_pSession->SignUpdate(kData.data(), kData.size());
                    case Family::kVerify:
                        return m_pSession->VerifyUpdate(kData.data(), kData.size());
                    default:
                        return encrypt ? m_pSession->EncryptUpdate(kData.data(), kData.size(), to,
                                                                   length)
                                       : m_pSession->DecryptUpdate(kData.data(), kData.size(), to,
                                                                   length);
                }
            case Call::kSingle:
                switch (family) {
                    case Family::kDigest:
                        return m_pSession->Digest(kData.data(), kData.size(), to, length);
                    case Family::kSign:
                        return m_pSession->Sign(kData.data(), kData.size(), to, length);
                    case Family::kVerify:
                        return m_pSession->Verify(kData.data(), kData.size(), signature.data(),
                                                  signature.size());
                    default:
                        return encrypt
                                   ? m_pSession->Encrypt(kData.data(), kData.size(), to, length)
                                   : m_pSession->Decrypt(kData.data(), kData.size(), to, length);
                }
            case Call::kFinal:
                switch (family) {
                    case Family::kDigest:
                        return m_pSession->DigestFinal(to, length);
                    case Family::kSign:
                        return m_pSession->SignFinal(to, length);
                    case Family::kVerify:
                        return m_pSession->VerifyFinal(signature.data(), signature.size());
                    default:
                        return encrypt ? m_pSession->EncryptFinal(to, length)
                                       : m_pSession->DecryptFinal(to, length);
                }
        }
        return CKR_GENERAL_ERROR;
    }

    CFakeKey* m_pRsaKey = nullptr;
    CFakeKey* m_pAesKey = nullptr;
    CFakeKeyObject* m_pRsaObject = nullptr;
    CFakeKeyObject* m_pAesObject = nullptr;
};

// After a length query or a buffer too small the same call completes without a new init;
// an operation that ended takes a new init.
TEST_F(SessionCryptoState, EachCallInEachState) {
    // Each row starts from a fresh fixture; keys, objects and session are rebuilt, so no operation
    // carries over between rows.
    for (const StateRow& row : kStateRows) {
        // The trace prints the enum ordinals, so a failure names the family and the numeric state,
        // call and out.
        SCOPED_TRACE(std::string(Name(row.family)) + " state " +
                     std::to_string(static_cast<int>(row.state)) + " call " +
                     std::to_string(static_cast<int>(row.call)) + " out " +
                     std::to_string(static_cast<int>(row.out)));
        TearDown();
        SetUp();
        CK_ULONG length = 0;
        // Brings the session to the row's starting state. The update in kUpdated rows uses a full
        // buffer, so for cipher families its 16 bytes of output are consumed here.
        if (row.state != State::kInactive) {
            ASSERT_EQ(Init(row.family), CKR_OK);
        }
        if (row.state == State::kUpdated) {
            ASSERT_EQ(Run(row.family, Call::kUpdate, Out::kEnough, &length), CKR_OK);
        }

        EXPECT_EQ(Run(row.family, row.call, row.out, &length), row.expected);
        // Only single and final calls of families other than verify report an output length.
        const bool writes = row.call != Call::kUpdate && row.family != Family::kVerify;
        // The length must equal Needed after a query or a too-small answer, and after success. A
        // failed call with a full buffer, such as not-initialised or operation-active, is not
        // checked.
        if (writes && (row.out != Out::kEnough || row.expected == CKR_OK)) {
            EXPECT_EQ(length, Needed(row.family, row.call));
        }
        // The operation survived a query or a too-small buffer: repeating the same call with a
        // full buffer must now succeed and end it, for example a digest final with 31 bytes, then
        // 300, then a fresh DigestInit returning CKR_OK. Rows that answered operation-active are
        // excluded because repeating the refused call would be refused again.
        if (row.activeAfter && row.call != Call::kUpdate && row.expected != CKR_OPERATION_ACTIVE &&
            row.expected != QXR_OPERATION_ACTIVE) {
            EXPECT_EQ(Run(row.family, row.call, Out::kEnough, &length), CKR_OK);
            EXPECT_EQ(length, Needed(row.family, row.call));
            EXPECT_EQ(Init(row.family), CKR_OK) << "the completed operation ended";
        } else {
            // An operation still under way makes Init answer the family's active code; an ended or
            // never-started one lets Init succeed.
            EXPECT_EQ(Init(row.family), row.activeAfter ? ActiveAnswer(row.family) : CKR_OK);
        }
    }
}

TEST_F(SessionCryptoState, MissingArgumentsEndTheOperation) {
    // Capacity matching out, so the only missing or bad argument in each case is the one the
    // lambda leaves null.
    CK_ULONG length = 300;
    Bytes out(300);
    struct Case {
        Family family;
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    // Each lambda passes a null pointer, or a null length, in one argument of a started operation.
    // The expected code varies by call and family.
    const Case cases[] = {
        {Family::kDigest, [&] { return m_pSession->Digest(nullptr, 1, out.data(), &length); },
         QXR_INVALID_PARAM},
        {Family::kDigest, [&] { return m_pSession->DigestUpdate(nullptr, 16); }, QXR_INVALID_PARAM},
        {Family::kDigest, [&] { return m_pSession->DigestFinal(out.data(), nullptr); },
         QXR_INVALID_PARAM},
        {Family::kSign, [&] { return m_pSession->Sign(nullptr, 16, out.data(), &length); },
         QXR_INVALID_PARAM},
        {Family::kSign, [&] { return m_pSession->SignUpdate(nullptr, 1); }, QXR_INVALID_PARAM},
        {Family::kVerify, [&] { return m_pSession->Verify(kData.data(), 16, nullptr, 128); },
         CKR_SIGNATURE_LEN_RANGE},
        {Family::kVerify, [&] { return m_pSession->VerifyFinal(nullptr, 0); },
         CKR_SIGNATURE_LEN_RANGE},
        {Family::kEncrypt, [&] { return m_pSession->Encrypt(nullptr, 16, out.data(), &length); },
         QXR_INVALID_PARAM},
        {Family::kEncrypt,
         [&] { return m_pSession->EncryptUpdate(kData.data(), 16, out.data(), nullptr); },
         CKR_ARGUMENTS_BAD},
        {Family::kDecrypt, [&] { return m_pSession->Decrypt(nullptr, 16, out.data(), &length); },
         CKR_ARGUMENTS_BAD},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(Name(test.family));
        // Each case starts its own operation, so the check after the call isolates that call's
        // effect.
        ASSERT_EQ(Init(test.family), CKR_OK);
        EXPECT_EQ(test.call(), test.expected);
        // A second init succeeding shows that the failed call ended the operation rather than
        // leaving it active.
        EXPECT_EQ(Init(test.family), CKR_OK);
        // The fresh fixture means the next case's Init does not meet an operation left by this
        // one.
        TearDown();
        SetUp();
    }
}

TEST_F(SessionCryptoState, RawSignatureCollectsOneModulusOfTheLargestKey) {
    // A 2048-bit key, whose modulus is 256 bytes; data is one byte longer than that, to overflow
    // it.
    CFakeKey* key = Key(STD_ALG_RSA_2048);
    CFakeKeyObject* object = TokenObject(CKO_PRIVATE_KEY, CKK_RSA, key);
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    const Bytes data = RandomBytes(257, 21);

    ASSERT_EQ(m_pSession->SignInit(&raw, object), CKR_OK);
    // Updates of 200, 0 and 56 bytes collect exactly 256 bytes. The empty update is accepted and
    // adds nothing, and the final signs those 256 bytes in the order given.
    EXPECT_EQ(m_pSession->SignUpdate(data.data(), 200), CKR_OK);
    EXPECT_EQ(m_pSession->SignUpdate(data.data() + 200, 0), CKR_OK);
    EXPECT_EQ(m_pSession->SignUpdate(data.data() + 200, 56), CKR_OK);
    Bytes signature(256);
    CK_ULONG length = signature.size();
    ASSERT_EQ(m_pSession->SignFinal(signature.data(), &length), CKR_OK);
    EXPECT_EQ(signature, CFakeKey::SignatureOf(Bytes(data.begin(), data.begin() + 256), 256));

    ASSERT_EQ(m_pSession->SignInit(&raw, object), CKR_OK);
    EXPECT_EQ(m_pSession->SignUpdate(data.data(), 256), CKR_OK);
    // The 257th byte exceeds one modulus and is refused; the following final reports no operation,
    // so the overflow ended the signing.
    EXPECT_EQ(m_pSession->SignUpdate(data.data() + 256, 1), QXR_INVALID_PARAM);
    EXPECT_EQ(m_pSession->SignFinal(signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    // PKCS#1 signatures are single-part, and a recover operation accepts only its own call.
    CK_MECHANISM padded = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(m_pSession->SignInit(&padded, object), CKR_OK);
    // The refused update also ends the operation, which is why the immediate re-init succeeds.
    EXPECT_EQ(m_pSession->SignUpdate(data.data(), 16), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(m_pSession->SignInit(&padded, object), CKR_OK);
    // A final on a PKCS#1 signing run with nothing collected is refused as a mechanism error.
    EXPECT_EQ(m_pSession->SignFinal(signature.data(), &length), CKR_MECHANISM_INVALID);
    // A sign-recover operation rejects plain Sign and SignUpdate as not initialised. Its own call
    // answers a 1-byte buffer with the 256-byte modulus length, then succeeds with that length.
    ASSERT_EQ(m_pSession->SignRecoverInit(&padded, object), CKR_OK);
    EXPECT_EQ(m_pSession->Sign(data.data(), 16, signature.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(m_pSession->SignUpdate(data.data(), 16), CKR_OPERATION_NOT_INITIALIZED);
    length = 1;
    EXPECT_EQ(m_pSession->SignRecover(data.data(), 16, signature.data(), &length),
              QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(m_pSession->SignRecover(data.data(), 16, signature.data(), &length), CKR_OK);
    // Two signatures were made: the first final and the successful SignRecover. The refused calls
    // never reached the key.
    EXPECT_EQ(key->Signatures(), 2u);
}

struct InitRow {
    const char* what;
    Family family;
    CK_MECHANISM_TYPE mechanism;
    CK_RV expected;
};

TEST_F(SessionCryptoState, InitialisationChecks) {
    // Objects that share the fixture's keys but differ in one attribute or behaviour, so each case
    // fails for exactly one reason.
    CFakeKeyObject* noSign = TokenObject(CKO_PRIVATE_KEY, CKK_RSA, m_pRsaKey);
    noSign->SetFlag(CKA_SIGN, CK_FALSE);
    CFakeKeyObject* noEncrypt = TokenObject(CKO_SECRET_KEY, CKK_AES, m_pAesKey);
    noEncrypt->Forget(CKA_ENCRYPT);
    CFakeKeyObject* noKeyType = TokenObject(CKO_PRIVATE_KEY, CKK_RSA, m_pRsaKey);
    noKeyType->Forget(CKA_KEY_TYPE);
    CFakeKeyObject* failing = TokenObject(CKO_PRIVATE_KEY, CKK_RSA, m_pRsaKey);
    failing->FailGetKeyWith(CKR_DEVICE_ERROR);
    // A stack object never registered as a token object, used to provoke the handle check.
    CFakeKeyObject elsewhere(CKO_PRIVATE_KEY, CKK_RSA, m_pRsaKey);  // not the token's
    const Bytes iv15 = RandomBytes(15, 22);

    struct Case {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    CK_MECHANISM mechanism = {};
    // Rewrites the one shared mechanism and returns its address. The default empty parameter gives
    // a zero length, and iv15 supplies a parameter one byte short of the AES block.
    auto with = [&](CK_MECHANISM_TYPE type, const Bytes& parameter = {}) {
        mechanism = {type, const_cast<std::uint8_t*>(parameter.data()), parameter.size()};
        return &mechanism;
    };
    const Case cases[] = {
        {"no mechanism", [&] { return m_pSession->SignInit(nullptr, m_pRsaObject); },
         CKR_ARGUMENTS_BAD},
        {"no mechanism", [&] { return m_pSession->DigestInit(nullptr); }, CKR_ARGUMENTS_BAD},
        {"no mechanism", [&] { return m_pSession->EncryptInit(nullptr, m_pAesObject); },
         CKR_ARGUMENTS_BAD},
        {"SM2 signature has no row",
         [&] { return m_pSession->SignInit(with(0x80000401), m_pRsaObject); },
         CKR_MECHANISM_INVALID},
        {"SSL3 MAC has no row",
         [&] { return m_pSession->SignInit(with(CKM_SSL3_MD5_MAC), m_pRsaObject); },
         CKR_MECHANISM_INVALID},
        {"MD2 with RSA has no row",
         [&] { return m_pSession->VerifyInit(with(CKM_MD2_RSA_PKCS), m_pRsaObject); },
         CKR_MECHANISM_INVALID},
        {"MD5 with RSA has one",
         [&] { return m_pSession->SignInit(with(CKM_MD5_RSA_PKCS), m_pRsaObject); }, CKR_OK},
        {"unlisted SM4 row passes the gate, not the key",
         [&] { return m_pSession->EncryptInit(with(CKM_SM4_KEY_GEN), m_pAesObject); },
         CKR_MECHANISM_INVALID},
        {"MD2 is no mechanism of the session",
         [&] { return m_pSession->DigestInit(with(CKM_MD2)); }, CKR_MECHANISM_INVALID},
        {"a signature is not a digest",
         [&] { return m_pSession->DigestInit(with(CKM_SHA256_RSA_PKCS)); }, QXR_MECHANISM_INVALID},
        {"SM3 digest", [&] { return m_pSession->DigestInit(with(CKM_SM3)); }, CKR_OK},
        {"object of another session",
         [&] { return m_pSession->SignInit(with(CKM_RSA_PKCS), &elsewhere); },
         CKR_OBJECT_HANDLE_INVALID},
        {"CKA_SIGN false", [&] { return m_pSession->SignInit(with(CKM_SHA256_RSA_PKCS), noSign); },
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"CKA_ENCRYPT missing",
         [&] { return m_pSession->EncryptInit(with(CKM_AES_ECB), noEncrypt); },
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"CKA_KEY_TYPE missing",
         [&] { return m_pSession->VerifyInit(with(CKM_RSA_PKCS), noKeyType); },
         CKR_KEY_TYPE_INCONSISTENT},
        {"RSA mechanism on an AES key",
         [&] { return m_pSession->EncryptInit(with(CKM_RSA_PKCS), m_pAesObject); },
         CKR_KEY_TYPE_INCONSISTENT},
        {"15-byte IV", [&] { return m_pSession->SignInit(with(CKM_AES_CBC, iv15), m_pAesObject); },
         CKR_MECHANISM_PARAM_INVALID},
        {"a cipher mechanism does not sign",
         [&] { return m_pSession->SignInit(with(CKM_AES_ECB), m_pAesObject); }, CKR_ARGUMENTS_BAD},
        {"a digest mechanism takes no key",
         [&] { return m_pSession->SignInit(with(CKM_SHA_1), m_pRsaObject); },
         CKR_MECHANISM_INVALID},
        {"GetKey fails", [&] { return m_pSession->SignInit(with(CKM_RSA_PKCS), failing); },
         CKR_DEVICE_ERROR},
        {"GetKey fails", [&] { return m_pSession->DecryptInit(with(CKM_RSA_PKCS), failing); },
         CKR_DEVICE_ERROR},
    };
    // Every case runs in a fresh fixture, so a case that succeeds, such as the MD5-with-RSA sign
    // or the SM3 digest, leaves no active operation to disturb the next.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(test.call(), test.expected);
        TearDown();
        SetUp();
    }
}

// A verification with a cipher mechanism starts and the key refuses the data.
TEST_F(SessionCryptoState, VerificationLeavesOtherMechanismsToTheKey) {
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    // The init accepts an AES-ECB verification; the refusal comes from the single-part call, while
    // the update answers with a different code.
    ASSERT_EQ(m_pSession->VerifyInit(&ecb, m_pAesObject), CKR_OK);
    EXPECT_EQ(m_pSession->Verify(kData.data(), 16, kData.data(), 16), QXR_NOT_SUPPORTED);
    // The re-init succeeds, so the refused Verify ended the operation.
    ASSERT_EQ(m_pSession->VerifyInit(&ecb, m_pAesObject), CKR_OK);
    EXPECT_EQ(m_pSession->VerifyUpdate(kData.data(), 16), CKR_FUNCTION_NOT_SUPPORTED);
}

// Keys that the object gives away are released on every path: completion, failure, and
// the session's end with operations under way.
TEST_F(SessionCryptoState, KeysGivenAwayAreReleased) {
    // From here on each GetKey on these objects hands out a copy of the key, and CopiesAlive
    // counts the copies not yet released.
    m_pRsaObject->GiveCopies();
    m_pAesObject->GiveCopies();
    CK_MECHANISM sign = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_MECHANISM cipher = {CKM_AES_CBC_PAD, const_cast<std::uint8_t*>(kIV.data()), kIV.size()};
    Bytes out(300);
    CK_ULONG length = out.size();
    ASSERT_EQ(m_pSession->SignInit(&sign, m_pRsaObject), CKR_OK);
    EXPECT_EQ(m_pRsaKey->CopiesAlive(), 1);
    // A completed single-part signature releases the copy taken at init.
    ASSERT_EQ(m_pSession->Sign(kData.data(), kData.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(m_pRsaKey->CopiesAlive(), 0);

    CK_MECHANISM shortIV = {CKM_AES_CBC, const_cast<std::uint8_t*>(kIV.data()), 8};
    // An 8-byte IV is rejected at init, and the copy obtained for the check is released rather
    // than kept.
    EXPECT_EQ(m_pSession->EncryptInit(&shortIV, m_pAesObject), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(m_pAesKey->CopiesAlive(), 0);

    // Four operations are under way at once, two on each object. Each holds its own copy, giving
    // two live copies per key until the session is deleted.
    ASSERT_EQ(m_pSession->SignInit(&sign, m_pRsaObject), CKR_OK);
    ASSERT_EQ(m_pSession->VerifyRecoverInit(&sign, m_pRsaObject), CKR_OK);
    ASSERT_EQ(m_pSession->EncryptInit(&cipher, m_pAesObject), CKR_OK);
    ASSERT_EQ(m_pSession->DecryptInit(&cipher, m_pAesObject), CKR_OK);
    EXPECT_EQ(m_pRsaKey->CopiesAlive(), 2);
    EXPECT_EQ(m_pAesKey->CopiesAlive(), 2);
    delete m_pSession;
    // Cleared after the delete so no later use of the member reaches the freed session.
    m_pSession = nullptr;
    EXPECT_EQ(m_pRsaKey->CopiesAlive(), 0);
    EXPECT_EQ(m_pAesKey->CopiesAlive(), 0);
}

struct ParameterRow {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    STDALGID algId;
    // IV length in bytes that the key is given; without acceptsLonger it is the only accepted
    // length.
    std::uint32_t block;
    // Accepted lengths among 0, block - 1, block, block + 1.
    bool acceptsLonger;
};

// Each parameter lies in a buffer of exactly its length: a key that read an IV beyond it
// would be caught by the address sanitizer.
TEST_F(SessionCryptoState, InitialisationVectorsOfTheirOwnLength) {
    const ParameterRow rows[] = {
        {CKM_DES_CBC, CKK_DES, STD_ALG_DES, 8, false},
        {CKM_DES_CBC_PAD, CKK_DES, STD_ALG_DES, 8, false},
        {CKM_DES3_CBC, CKK_DES3, STD_ALG_3DES, 8, true},
        {CKM_DES3_CBC_PAD, CKK_DES3, STD_ALG_3DES, 8, true},
        {CKM_AES_CBC, CKK_AES, STD_ALG_AES_128, 16, false},
        {CKM_AES_CBC_PAD, CKK_AES, STD_ALG_AES_128, 16, false},
        {CKM_SSF33_CBC, CKK_SSF33, STD_ALG_SSF33, 16, false},
        {CKM_SSF33_CBC_PAD, CKK_SSF33, STD_ALG_SSF33, 16, false},
        {CKM_SM1_CBC, CKK_SM1, STD_ALG_SM1, 16, false},
        {CKM_SM1_CBC_PAD, CKK_SM1, STD_ALG_SM1, 16, false},
        {CKM_SM4_CBC, CKK_SM4, STD_ALG_SM4, 16, false},
        {CKM_SM4_CBC_PAD, CKK_SM4, STD_ALG_SM4, 16, false},
        {CKM_SM4_OFB, CKK_SM4, STD_ALG_SM4, 16, false},
    };
    for (const ParameterRow& row : rows) {
        // The four lengths probed per row. For an 8-byte block these are 0, 7, 8 and 9, so a DES3
        // row accepts 8 and 9 while a DES row accepts only 8.
        for (std::uint32_t length : {0u, row.block - 1, row.block, row.block + 1}) {
            SCOPED_TRACE("mechanism " + std::to_string(row.mechanism) + " length " +
                         std::to_string(length));
            // A fresh key per attempt, so IV, Mode and Encrypting reflect only this init.
            CFakeKey* key = Key(row.algId);
            CFakeKeyObject* object = TokenObject(CKO_SECRET_KEY, row.keyType, key);
            const Bytes iv = RandomBytes(length, 23);
            // A heap block of exactly length bytes, so any read past it by the key is an
            // out-of-bounds read the sanitizer reports.
            auto parameter = std::make_unique<std::uint8_t[]>(length);
            std::copy(iv.begin(), iv.end(), parameter.get());
            // A zero length passes a null parameter, which takes the same refusal as the short
            // lengths.
            CK_MECHANISM mechanism = {row.mechanism, length ? parameter.get() : nullptr, length};
            const bool accepted = length == row.block || (row.acceptsLonger && length > row.block);
            ASSERT_EQ(m_pSession->EncryptInit(&mechanism, object),
                      accepted ? CKR_OK : CKR_MECHANISM_PARAM_INVALID);
            if (!accepted) continue;
            // A longer DES3 IV is cut to the block: with length 9 the key receives the first 8
            // bytes.
            EXPECT_EQ(key->IV(), Bytes(iv.begin(), iv.begin() + row.block));
            EXPECT_EQ(key->Mode(), row.mechanism == CKM_SM4_OFB ? SYMM_MODE_STREAM : SYMM_MODE_CBC);
            EXPECT_TRUE(key->Encrypting());
            Bytes out(64);
            CK_ULONG outLength = out.size();
            // Completing the operation ends it, so the next accepted EncryptInit in this session
            // is not refused as already active. Rejected inits leave no operation, which is why
            // the continue above needs no cleanup.
            EXPECT_EQ(m_pSession->Encrypt(kData.data(), 16, out.data(), &outLength), CKR_OK);
        }
    }
}

// The ECB mechanisms of the standard ciphers and of SM4 take no parameter; those of SM1 and
// SSF33 accept one as they always did, and none of them hands it to the key as an IV.
TEST_F(SessionCryptoState, ElectronicCodebookTakesNoIV) {
    // withParameter is what DecryptInit answers when given a 3-byte parameter; padding is the
    // padding the key must report after a parameterless init.
    const struct {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        STDALGID algId;
        std::uint32_t padding;
        CK_RV withParameter;
    } rows[] = {
        {CKM_DES_ECB, CKK_DES, STD_ALG_DES, SYMM_PADDING_NONE, CKR_MECHANISM_PARAM_INVALID},
        {CKM_DES3_ECB, CKK_DES3, STD_ALG_3DES, SYMM_PADDING_NONE, CKR_MECHANISM_PARAM_INVALID},
        {CKM_AES_ECB, CKK_AES, STD_ALG_AES_128, SYMM_PADDING_NONE, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SM4_ECB, CKK_SM4, STD_ALG_SM4, SYMM_PADDING_NONE, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SM4_ECB_PAD, CKK_SM4, STD_ALG_SM4, SYMM_PADDING_BLOCK, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SSF33_ECB, CKK_SSF33, STD_ALG_SSF33, SYMM_PADDING_NONE, CKR_OK},
        {CKM_SSF33_ECB_PAD, CKK_SSF33, STD_ALG_SSF33, SYMM_PADDING_BLOCK, CKR_OK},
        {CKM_SM1_ECB, CKK_SM1, STD_ALG_SM1, SYMM_PADDING_NONE, CKR_OK},
        {CKM_SM1_ECB_PAD, CKK_SM1, STD_ALG_SM1, SYMM_PADDING_BLOCK, CKR_OK},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mechanism);
        CFakeKey* key = Key(row.algId);
        CFakeKeyObject* object = TokenObject(CKO_SECRET_KEY, row.keyType, key);
        auto parameter = std::make_unique<std::uint8_t[]>(3);
        CK_MECHANISM mechanism = {row.mechanism, parameter.get(), 3};
        EXPECT_EQ(m_pSession->DecryptInit(&mechanism, object), row.withParameter);
        // Prepares the parameterless mechanism for the second init below.
        mechanism = {row.mechanism, nullptr, 0};
        if (row.withParameter == CKR_OK) {
            // A parameterised init that was accepted left a decryption under way; the empty final
            // answers CKR_DATA_INVALID and ends it, so the next init is not refused as active.
            ASSERT_EQ(m_pSession->DecryptFinal(nullptr, nullptr), CKR_DATA_INVALID);
        }
        // Without a parameter every row is accepted, and the key is set to ECB with an empty IV
        // whether or not the parameter was allowed.
        ASSERT_EQ(m_pSession->DecryptInit(&mechanism, object), CKR_OK);
        EXPECT_TRUE(key->IV().empty());
        EXPECT_EQ(key->Mode(), SYMM_MODE_ECB);
        EXPECT_EQ(key->Padding(), row.padding);
        EXPECT_TRUE(key->Decrypting());
        // Ends this row's decryption with the same empty final, so the session is idle for the
        // next row's keys.
        ASSERT_EQ(m_pSession->DecryptFinal(nullptr, nullptr), CKR_DATA_INVALID);
    }
}

// DigestEncryptUpdate digests the plain part, DecryptDigestUpdate the deciphered one; a
// length query runs the cipher only.
TEST_F(SessionCryptoState, DualFunctionUpdatesTakeThePlainPart) {
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    CK_MECHANISM cipher = {CKM_AES_CBC, const_cast<std::uint8_t*>(kIV.data()), kIV.size()};
    // One AES block, the same size as kData, so whole-vector comparisons cover exactly the
    // transformed data.
    Bytes out(16);
    CK_ULONG length = 0;
    for (bool encrypting : {true, false}) {
        SCOPED_TRACE(encrypting);
        ASSERT_EQ(m_pSession->DigestInit(&sha256), CKR_OK);
        ASSERT_EQ(encrypting ? m_pSession->EncryptInit(&cipher, m_pAesObject)
                             : m_pSession->DecryptInit(&cipher, m_pAesObject),
                  CKR_OK);
        // A null destination also sets the length to zero, making the call a pure length query.
        // Otherwise the capacity is the 16-byte buffer.
        auto dual = [&](CK_BYTE* to) {
            length = to ? out.size() : 0;
            return encrypting
                       ? m_pSession->DigestEncryptUpdate(kData.data(), kData.size(), to, &length)
                       : m_pSession->DecryptDigestUpdate(kData.data(), kData.size(), to, &length);
        };
        // The query reports 16 bytes. Per the final digest check, it must not feed data into the
        // digest, or the digest would cover kData twice.
        ASSERT_EQ(dual(nullptr), CKR_OK);
        EXPECT_EQ(length, 16u);
        ASSERT_EQ(dual(out.data()), CKR_OK);
        // The fake key's cipher XORs each byte with 0x11 in both directions, so one expected
        // vector serves encryption and decryption.
        Bytes transformed = kData;
        for (std::uint8_t& byte : transformed) byte ^= 0x11;
        EXPECT_EQ(out, transformed);
        Bytes digest(32);
        length = digest.size();
        ASSERT_EQ(m_pSession->DigestFinal(digest.data(), &length), CKR_OK);
        // Encrypting digests the plain input kData; decrypting digests the deciphered output,
        // which is the XOR-transformed bytes.
        EXPECT_EQ(digest, OpenSslDigest("SHA256", encrypting ? kData : transformed));
        // A fresh session before the other direction, since the digest and cipher just used would
        // otherwise still be set up.
        TearDown();
        SetUp();
    }

    CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(m_pSession->SignInit(&sign, m_pRsaObject), CKR_OK);
    ASSERT_EQ(m_pSession->EncryptInit(&cipher, m_pAesObject), CKR_OK);
    length = out.size();
    // The combined call counts as a signing update, moving the signature into the multi-part
    // state.
    ASSERT_EQ(m_pSession->SignEncryptUpdate(kData.data(), kData.size(), out.data(), &length),
              CKR_OK);
    // The signature went on with an update: a single-part one is refused now.
    EXPECT_EQ(m_pSession->Sign(kData.data(), kData.size(), out.data(), &length),
              QXR_OPERATION_ACTIVE);

    // Verification and decryption start beside the still-active sign and encrypt operations; each
    // family holds its own state.
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    ASSERT_EQ(m_pSession->VerifyInit(&raw, m_pRsaObject), CKR_OK);
    ASSERT_EQ(m_pSession->DecryptInit(&cipher, m_pAesObject), CKR_OK);
    length = out.size();
    ASSERT_EQ(m_pSession->DecryptVerifyUpdate(kData.data(), kData.size(), out.data(), &length),
              CKR_OK);
    // The verification was fed the deciphered output of the combined update, so the expected
    // signature is computed over out, not over kData.
    const Bytes signature = CFakeKey::RawSignatureOf(out, 128);
    EXPECT_EQ(m_pSession->VerifyFinal(signature.data(), signature.size()), CKR_OK);
}

}  // namespace
