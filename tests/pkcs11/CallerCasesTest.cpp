// What real callers met on a formatted key served as /dev/hidraw0, through the built module:
// copies and the originals they came from, refused initialisations, and what the module
// answers about its mechanisms and for inputs PKCS#11 allows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "softcrypto/OpenSslOracle.h"
#include "support/TestCertificates.h"

namespace {

// Token label the fixture serves under. The logout test also hands it to the Python script, which
// picks its slot by matching this text against the stripped token label.
constexpr const char* kLabel = "Callers";

// Fixture for every test below. SetUp serves the key under kLabel, and m_slot receives the slot
// that the tests open sessions on. The helpers record failures with EXPECT and return, so one bad
// call does not stop the test that made it.
class CallerCases : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        // A skipped base setup leaves nothing to serve, so returning here keeps ServeAndLoad from
        // running and m_slot stays 0.
        if (IsSkipped()) return;
        // Wrapping ServeAndLoad in ASSERT_NO_FATAL_FAILURE ends SetUp on a fatal failure inside
        // it, so no test body runs against a module that was never loaded.
        ASSERT_NO_FATAL_FAILURE(ServeAndLoad(kLabel, &m_slot));
    }

    // One-shot SHA256-RSA-PKCS signature over a fixed message, used as a yes-or-no probe that a
    // key still signs. It returns C_SignInit's code when that fails, otherwise C_Sign's code.
    CK_RV Sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "signed by the key";
        // 256 bytes holds a signature for a modulus of up to 2048 bits; the 1024-bit keys signed
        // here need 128.
        CK_BYTE signature[256];
        CK_ULONG length = sizeof signature;
        const CK_RV rv = m_pFunctions->C_SignInit(session, &mechanism, key);
        if (rv != CKR_OK) return rv;
        // sizeof data counts the terminating zero, so the signed message is the 17 visible
        // characters plus the NUL, 18 bytes.
        return m_pFunctions->C_Sign(session, data, sizeof data, signature, &length);
    }

    // Standard two-call read: the first call has a null pValue and only reports the length, the
    // second fills a buffer of that size. The resize then trims the buffer to whatever length the
    // second call reports.
    Bytes AttributeOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE read{type, nullptr, 0};
        EXPECT_EQ(m_pFunctions->C_GetAttributeValue(session, object, &read, 1), CKR_OK);
        Bytes value(read.ulValueLen);
        read.pValue = value.data();
        EXPECT_EQ(m_pFunctions->C_GetAttributeValue(session, object, &read, 1), CKR_OK);
        value.resize(read.ulValueLen);
        return value;
    }

    // A secret key of that type and value, kept as the template asks.
    CK_OBJECT_HANDLE SecretKey(CK_SESSION_HANDLE session, CK_KEY_TYPE keyType, const Bytes& value,
                               CK_BBOOL token = CK_FALSE) {
        CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE;
        // The value is copied because CK_ATTRIBUTE holds a non-const pointer and the parameter is
        // a const reference.
        Bytes copy = value;
        // Encrypt, decrypt, sign and verify are all set, so the one helper serves both the cipher
        // probes and the HMAC checks. Only CKA_TOKEN comes from the caller.
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &keyType, sizeof keyType},
            {CKA_TOKEN, &token, sizeof token},   {CKA_ENCRYPT, &yes, sizeof yes},
            {CKA_DECRYPT, &yes, sizeof yes},     {CKA_SIGN, &yes, sizeof yes},
            {CKA_VERIFY, &yes, sizeof yes},      {CKA_VALUE, copy.data(), copy.size()}};
        // Stays 0 when creation fails; the EXPECT records the failure and the caller receives the
        // 0 handle.
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(m_pFunctions->C_CreateObject(session, attributes, std::size(attributes), &key),
                  CKR_OK);
        return key;
    }

    // Runs pkcs11-tool against the built module, logged in with the user PIN. The arguments are
    // appended as given, and the shell splits them into words.
    Output Tool(const std::string& arguments) {
        return Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE + "' --login --pin " +
                   kUserPin + " " + arguments);
    }

    // A key and its self-signed certificate made by OpenSSL, as DER files name.key, name.crt.
    std::string OpenSslPair(const std::string& name) {
        // The returned base carries no extension, and callers append .key or .crt to it.
        const std::string base = Folder() + "/" + name;
        // req writes the key as PEM and the certificate as DER. -nodes leaves the key unencrypted,
        // so the following pkey step can convert it to DER without a passphrase. The && runs that
        // step only if req succeeded.
        const Output made =
            Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                " -keyout " + base + ".pem -outform DER -out " + base +
                ".crt && openssl pkey -in " + base + ".pem -outform DER -out " + base + ".key");
        // A failed command is reported with its output, but the base path is still returned.
        EXPECT_EQ(made.status, 0) << made.text;
        return base;
    }

    // A mechanism that claims wrapping wraps an AES key's value and unwraps it again: under
    // an RSA pair made for it, or under a secret key of the cipher's type.
    void WrapsAndUnwraps(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, CK_FLAGS flags,
                         CK_OBJECT_HANDLE secretWrapper, Bytes* parameter) {
        CK_BBOOL yes = CK_TRUE;
        CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        CK_KEY_TYPE aes = CKK_AES;
        // The AES value to be wrapped is 16 bytes. CKA_EXTRACTABLE is set because PKCS#11 wraps
        // only extractable keys.
        Bytes value = RandomBytes(16, 4);
        CK_ATTRIBUTE wrapped[] = {{CKA_CLASS, &secret, sizeof secret},
                                  {CKA_KEY_TYPE, &aes, sizeof aes},
                                  {CKA_WRAP, &yes, sizeof yes},
                                  {CKA_EXTRACTABLE, &yes, sizeof yes},
                                  {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(m_pFunctions->C_CreateObject(session, wrapped, std::size(wrapped), &key),
                  CKR_OK);
        // With a secret wrapper the same handle both wraps and unwraps. With 0, an RSA pair is
        // generated below: its public half wraps and its private half unwraps.
        CK_OBJECT_HANDLE wrapper = secretWrapper, unwrapper = secretWrapper;
        if (!secretWrapper) {
            CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_ULONG bits = 1024;
            CK_BYTE exponent[] = {0x01, 0x00, 0x01};
            // The label carries the mechanism number, so each pair made across the mechanism loop
            // gets its own label.
            std::string label = "wrapper" + std::to_string(type);
            CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                             {CKA_WRAP, &yes, sizeof yes},
                                             {CKA_LABEL, label.data(), label.size()},
                                             {CKA_MODULUS_BITS, &bits, sizeof bits},
                                             {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
            CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                              {CKA_PRIVATE, &yes, sizeof yes},
                                              {CKA_UNWRAP, &yes, sizeof yes},
                                              {CKA_LABEL, label.data(), label.size()}};
            ASSERT_EQ(m_pFunctions->C_GenerateKeyPair(
                          session, &generate, publicTemplate, std::size(publicTemplate),
                          privateTemplate, std::size(privateTemplate), &wrapper, &unwrapper),
                      CKR_OK);
        }
        // An empty parameter is passed as a null pointer with length 0, the form ECB and RSA
        // mechanisms take. Chained modes get the IV bytes their caller prepared.
        CK_MECHANISM mechanism{type, parameter->empty() ? nullptr : parameter->data(),
                               parameter->size()};
        // length goes in as the buffer's 512 bytes and comes back as the wrapped size, which the
        // unwrap below then uses.
        Bytes out(512);
        CK_ULONG length = out.size();
        if (flags & CKF_WRAP) {
            ASSERT_EQ(m_pFunctions->C_WrapKey(session, &mechanism, wrapper, key, out.data(),
                                              &length),
                      CKR_OK);
        }
        // A mechanism that only wraps stops here, since everything after needs CKF_UNWRAP.
        if (!(flags & CKF_UNWRAP)) return;
        // CKA_VALUE_LEN tells the module the unwrapped AES key must be 16 bytes, matching the
        // value made above.
        CK_ULONG valueLength = value.size();
        CK_ATTRIBUTE unwrapped[] = {{CKA_CLASS, &secret, sizeof secret},
                                    {CKA_KEY_TYPE, &aes, sizeof aes},
                                    {CKA_VALUE_LEN, &valueLength, sizeof valueLength}};
        CK_OBJECT_HANDLE made = 0;
        ASSERT_EQ(m_pFunctions->C_UnwrapKey(session, &mechanism, unwrapper, out.data(), length,
                                            unwrapped, std::size(unwrapped), &made),
                  CKR_OK);
        // The round trip holds only if the recovered key's value equals the original random bytes.
        EXPECT_EQ(AttributeOf(session, made, CKA_VALUE), value);
    }

    // Starts at 0xFF, which is neither CK_TRUE nor CK_FALSE. A read that fails then leaves a value
    // that every equality check in the tests rejects.
    CK_BBOOL TokenFlagOf(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
        CK_BBOOL token = 0xFF;
        CK_ATTRIBUTE read{CKA_TOKEN, &token, sizeof token};
        EXPECT_EQ(m_pFunctions->C_GetAttributeValue(session, object, &read, 1), CKR_OK);
        return token;
    }

    // C_Finalize drops all sessions and handles. Tests that call this therefore open a new session
    // and find their objects again by label.
    void Restart() {
        ASSERT_EQ(m_pFunctions->C_Finalize(nullptr), CKR_OK);
        m_pFunctions = nullptr;
        LoadAndInitialize();
    }

    // Slot used by every test; 0 until SetUp fills it.
    CK_SLOT_ID m_slot = 0;
};

}  // namespace

// A copy is the caller's own session object: destroying it leaves the original key pair on
// the card, where it still signs after a restart.
TEST_F(CallerCases, DestroyingACopyLeavesTheOriginalKey) {
    CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const auto [publicKey, privateKey] = GenerateRSAPair(session, 1024, "Original");
    ASSERT_NE(privateKey, 0u);
    CK_BBOOL yes = CK_TRUE;
    // The copy's template asks for CKA_TOKEN true, and the test expects the module to keep the
    // copy off the card anyway.
    CK_ATTRIBUTE toToken[] = {{CKA_TOKEN, &yes, sizeof yes}};
    for (CK_OBJECT_HANDLE original : {publicKey, privateKey}) {
        CK_OBJECT_HANDLE copy = 0;
        ASSERT_EQ(m_pFunctions->C_CopyObject(session, original, toToken, 1, &copy), CKR_OK);
        EXPECT_EQ(TokenFlagOf(session, copy), CK_FALSE) << "a copy is never stored";
        ASSERT_EQ(m_pFunctions->C_DestroyObject(session, copy), CKR_OK);
        // The original still reports itself as a token object after its copy is destroyed, showing
        // the destroy reached only the copy.
        EXPECT_EQ(TokenFlagOf(session, original), CK_TRUE);
    }
    // The private key is checked for signing only after both copies are gone.
    EXPECT_EQ(Sign(session, privateKey), CKR_OK);

    ASSERT_NO_FATAL_FAILURE(Restart());
    session = OpenSession(m_slot, true);
    // After the restart, exactly one private and one public key named Original remain, so neither
    // copy left anything on the card.
    const std::vector<CK_OBJECT_HANDLE> keys = Find(session, CKO_PRIVATE_KEY, "Original");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(Sign(session, keys[0]), CKR_OK);
    EXPECT_EQ(Find(session, CKO_PUBLIC_KEY, "Original").size(), 1u);
}

// Handles stay valid while their objects are on the card, whatever rebuilds the object
// list: a certificate just created and a CONTAINER object just found still answer after a
// key pair is generated and another destroyed.
TEST_F(CallerCases, HandlesOutliveRebuildsOfTheObjectList) {
    CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const auto holder = GenerateRSAPair(session, 1024, "Holder");
    ASSERT_NE(holder.second, 0u);
    // The public key is rebuilt from the modulus and exponent read off the card, so the
    // certificate issued below certifies the card's own key pair.
    const PkeyPtr publicKey = PublicPkey(AttributeOf(session, holder.first, CKA_MODULUS),
                                         AttributeOf(session, holder.first, CKA_PUBLIC_EXPONENT));
    ASSERT_NE(publicKey, nullptr);
    const TestCert root = MakeTestCert({{{"CN", "Root"}}, true});
    TestCertRequest request;
    request.subject = {{"CN", "Holder"}};
    TestCert issued =
        MakeTestCert(request, &root, TestKey(EVP_PKEY_dup(publicKey.get()), EVP_PKEY_free));
    // The first i2d_X509_NAME call, with no output pointer, returns the DER length. The second
    // writes into subject and advances cursor, leaving subject as the DER name given in
    // CKA_SUBJECT.
    Bytes subject(i2d_X509_NAME(X509_get_subject_name(issued.x509.get()), nullptr));
    unsigned char* cursor = subject.data();
    i2d_X509_NAME(X509_get_subject_name(issued.x509.get()), &cursor);

    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::string label = "Holder";
    CK_ATTRIBUTE certificate[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                  {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                  {CKA_TOKEN, &yes, sizeof yes},
                                  {CKA_LABEL, label.data(), label.size()},
                                  {CKA_SUBJECT, subject.data(), subject.size()},
                                  {CKA_VALUE, issued.der.data(), issued.der.size()}};
    CK_OBJECT_HANDLE created = 0;
    ASSERT_EQ(m_pFunctions->C_CreateObject(session, certificate, std::size(certificate), &created),
              CKR_OK);
    // Exactly one CONTAINER data object is expected once the certificate exists. Its handle is
    // kept to be read again after the list changes.
    const std::vector<CK_OBJECT_HANDLE> containers = Find(session, CKO_DATA, "CONTAINER");
    ASSERT_EQ(containers.size(), 1u);

    // Generating the Other pair, and later destroying its private key, both change the object
    // list. The earlier handles are read after each change.
    const auto other = GenerateRSAPair(session, 1024, "Other");
    ASSERT_NE(other.second, 0u);
    EXPECT_EQ(AttributeOf(session, created, CKA_VALUE), issued.der);
    // sizeof "Holder" is 7, the six letters plus the NUL, so that is the length expected of the
    // container's value.
    EXPECT_EQ(AttributeOf(session, containers[0], CKA_VALUE).size(), sizeof "Holder");
    ASSERT_EQ(m_pFunctions->C_DestroyObject(session, other.second), CKR_OK);
    EXPECT_EQ(AttributeOf(session, created, CKA_VALUE), issued.der);
    // Searching by label must return the handle made before the changes, not a new one.
    EXPECT_EQ(Find(session, CKO_CERTIFICATE, "Holder"), std::vector<CK_OBJECT_HANDLE>{created});
    EXPECT_EQ(m_pFunctions->C_DestroyObject(session, created), CKR_OK);
    EXPECT_TRUE(Find(session, CKO_CERTIFICATE, "Holder").empty());
}

// A wrong SO PIN leaves the card as it was, and the objects stay in view.
TEST_F(CallerCases, ARefusedInitialisationKeepsTheObjects) {
    CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const auto pair = GenerateRSAPair(session, 1024, "Kept");
    ASSERT_NE(pair.second, 0u);
    // The session is closed first because PKCS#11 refuses C_InitToken while sessions are open on
    // the slot.
    ASSERT_EQ(m_pFunctions->C_CloseSession(session), CKR_OK);
    // The token label is 32 bytes padded with spaces and has no terminator, the fixed-width form
    // C_InitToken takes.
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    CK_UTF8CHAR wrongPin[] = "SO-00000";
    // Only the first 8 bytes of the array are passed as the PIN, leaving out its NUL.
    ASSERT_EQ(m_pFunctions->C_InitToken(m_slot, wrongPin, 8, label), CKR_PIN_INCORRECT);

    // After the refused initialisation, a new session still sees both halves of the pair, and the
    // private key still signs.
    session = OpenSession(m_slot, true);
    EXPECT_EQ(Find(session, CKO_PUBLIC_KEY, "Kept").size(), 1u);
    const std::vector<CK_OBJECT_HANDLE> keys = Find(session, CKO_PRIVATE_KEY, "Kept");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(Sign(session, keys[0]), CKR_OK);
}

// Secret keys and copies are never stored: they say so. A stored key's label is its
// container's name, which setting it does not change.
TEST_F(CallerCases, WhatIsNotStoredSaysSoAndNoSuccessIsFalse) {
    CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    CK_MECHANISM generate{CKM_AES_KEY_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG length = 16;
    // The generated AES key asks to be a token object and gives its 16-byte length.
    CK_ATTRIBUTE tokenKey[] = {{CKA_TOKEN, &yes, sizeof yes},
                               {CKA_VALUE_LEN, &length, sizeof length}};
    CK_OBJECT_HANDLE generated = 0;
    ASSERT_EQ(m_pFunctions->C_GenerateKey(session, &generate, tokenKey, 2, &generated), CKR_OK);
    // The module keeps it as a session object and reports CKA_TOKEN false rather than claiming it
    // was stored.
    EXPECT_EQ(TokenFlagOf(session, generated), CK_FALSE);
    // A key created with CKA_TOKEN true through SecretKey is treated the same way.
    const CK_OBJECT_HANDLE created = SecretKey(session, CKK_AES, RandomBytes(16, 1), CK_TRUE);
    ASSERT_NE(created, 0u);
    EXPECT_EQ(TokenFlagOf(session, created), CK_FALSE);

    const auto pair = GenerateRSAPair(session, 1024, "Named");
    ASSERT_NE(pair.second, 0u);
    std::string other = "Renamed";
    CK_ATTRIBUTE rename{CKA_LABEL, other.data(), other.size()};
    // Changing the label is refused as read-only on both the public and the private key.
    for (CK_OBJECT_HANDLE key : {pair.first, pair.second})
        EXPECT_EQ(m_pFunctions->C_SetAttributeValue(session, key, &rename, 1),
                  CKR_ATTRIBUTE_READ_ONLY);
    // After the restart, the pair is still found as Named and nothing as Renamed, so the refused
    // change left the card as it was.
    ASSERT_NO_FATAL_FAILURE(Restart());
    session = OpenSession(m_slot, true);
    EXPECT_EQ(Find(session, CKO_PRIVATE_KEY, "Named").size(), 1u);
    EXPECT_TRUE(Find(session, CKO_PRIVATE_KEY, "Renamed").empty());
}

// Every listed mechanism does what its information says, at both ends of its key sizes, and
// wraps and unwraps where it claims to; what the module refuses it does not list.
TEST_F(CallerCases, MechanismInformationIsWhatTheModuleDoes) {
    CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    CK_ULONG count = 0;
    // Two-call list: the first call gives the count, the second fills a vector of that size.
    ASSERT_EQ(m_pFunctions->C_GetMechanismList(m_slot, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> mechanisms(count);
    ASSERT_EQ(m_pFunctions->C_GetMechanismList(m_slot, mechanisms.data(), &count), CKR_OK);
    // Maps each block cipher mechanism to the key type that SecretKey makes for it. Only these
    // mechanisms get the encrypt and secret-wrapper checks.
    const std::map<CK_MECHANISM_TYPE, CK_KEY_TYPE> cipherKeys = {
        {CKM_DES_ECB, CKK_DES},   {CKM_DES_CBC, CKK_DES},   {CKM_DES_CBC_PAD, CKK_DES},
        {CKM_DES3_ECB, CKK_DES3}, {CKM_DES3_CBC, CKK_DES3}, {CKM_DES3_CBC_PAD, CKK_DES3},
        {CKM_AES_ECB, CKK_AES},   {CKM_AES_CBC, CKK_AES},   {CKM_AES_CBC_PAD, CKK_AES}};
    // One 16-byte IV serves everything. AES takes all 16 bytes, and the DES and DES3 modes take
    // the first 8.
    Bytes iv(16, 0x5A);
    CK_BYTE block[16] = {};
    // Counts RSA pairs so each one generated in the loop gets its own label.
    int pairs = 0;
    for (CK_MECHANISM_TYPE type : mechanisms) {
        // Each failure is tagged with the mechanism number in hex.
        SCOPED_TRACE(testing::Message() << std::hex << type);
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(m_pFunctions->C_GetMechanismInfo(m_slot, type, &info), CKR_OK);
        // Every check runs at the minimum and again at the maximum key size from the mechanism's
        // info. When both are equal, it simply runs twice.
        for (CK_ULONG size : {info.ulMinKeySize, info.ulMaxKeySize}) {
            SCOPED_TRACE(size);
            if (info.flags & CKF_GENERATE) {
                CK_MECHANISM mechanism{type, nullptr, 0};
                CK_ATTRIBUTE length{CKA_VALUE_LEN, &size, sizeof size};
                // Only AES key generation is given CKA_VALUE_LEN; the other generators get no
                // template. Whichever it is, the length read back must equal the size from the
                // info.
                const bool sized = type == CKM_AES_KEY_GEN;
                CK_OBJECT_HANDLE key = 0;
                ASSERT_EQ(m_pFunctions->C_GenerateKey(
                              session, &mechanism, sized ? &length : nullptr, sized ? 1 : 0, &key),
                          CKR_OK);
                CK_ULONG made = 0;
                CK_ATTRIBUTE read{CKA_VALUE_LEN, &made, sizeof made};
                ASSERT_EQ(m_pFunctions->C_GetAttributeValue(session, key, &read, 1), CKR_OK);
                EXPECT_EQ(made, size);
            }
            if (info.flags & CKF_GENERATE_KEY_PAIR) {
                // For key-pair generators the size is used as RSA modulus bits, once at each end
                // of the range.
                const auto pair = GenerateRSAPair(session, size, "pair" + std::to_string(pairs++));
                EXPECT_NE(pair.second, 0u);
            }
            const auto cipher = cipherKeys.find(type);
            if (cipher != cipherKeys.end()) {
                EXPECT_TRUE(info.flags & CKF_ENCRYPT);
                const CK_OBJECT_HANDLE key =
                    SecretKey(session, cipher->second, RandomBytes(size, 2));
                // ECB modes take no IV. Every other entry in the map chains and receives one block
                // of IV.
                const bool chained =
                    type != CKM_DES_ECB && type != CKM_DES3_ECB && type != CKM_AES_ECB;
                // The block is 16 bytes for AES and 8 for DES and DES3.
                const CK_ULONG blockLength = cipher->second == CKK_AES ? 16 : 8;
                CK_MECHANISM mechanism{type, chained ? iv.data() : nullptr,
                                       chained ? blockLength : 0};
                ASSERT_EQ(m_pFunctions->C_EncryptInit(session, &mechanism, key), CKR_OK);
                CK_BYTE out[32];
                CK_ULONG outLength = sizeof out;
                // A single zero block is encrypted. The 32-byte output holds a padded result,
                // which grows by at most one block: 16 plus 16 for AES.
                EXPECT_EQ(m_pFunctions->C_Encrypt(session, block, blockLength, out, &outLength),
                          CKR_OK);
            }
        }
        // Wrapping is checked once per mechanism, outside the key-size loop.
        if (info.flags & (CKF_WRAP | CKF_UNWRAP)) {
            const auto cipher = cipherKeys.find(type);
            const bool secret = cipher != cipherKeys.end();
            const bool chained = secret && type != CKM_DES_ECB && type != CKM_DES3_ECB &&
                                 type != CKM_AES_ECB;
            // The parameter is the first block's worth of the IV, built the same way as for
            // encryption.
            Bytes parameter = chained ? Bytes(iv.begin(), iv.begin() + (cipher->second == CKK_AES
                                                                            ? 16
                                                                            : 8))
                                      : Bytes{};
            CK_OBJECT_HANDLE wrapper = 0;
            if (secret) {
                CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
                CK_BBOOL yes = CK_TRUE;
                CK_KEY_TYPE keyType = cipher->second;
                // The secret wrapper gets the maximum key size, made with both wrap and unwrap
                // set.
                Bytes key = RandomBytes(info.ulMaxKeySize, 3);
                CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                             {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                             {CKA_WRAP, &yes, sizeof yes},
                                             {CKA_UNWRAP, &yes, sizeof yes},
                                             {CKA_VALUE, key.data(), key.size()}};
                ASSERT_EQ(m_pFunctions->C_CreateObject(session, attributes, std::size(attributes),
                                                       &wrapper),
                          CKR_OK);
            }
            // Mechanisms outside the cipher map pass wrapper 0, so WrapsAndUnwraps generates an
            // RSA pair to wrap under.
            WrapsAndUnwraps(session, type, info.flags, wrapper, &parameter);
        }
        if (info.flags & CKF_DIGEST) {
            CK_MECHANISM mechanism{type, nullptr, 0};
            // 64 bytes fits the longest common digest, SHA-512.
            CK_BYTE digest[64];
            CK_ULONG digestLength = sizeof digest;
            ASSERT_EQ(m_pFunctions->C_DigestInit(session, &mechanism), CKR_OK);
            EXPECT_EQ(m_pFunctions->C_Digest(session, block, sizeof block, digest, &digestLength),
                      CKR_OK);
        }
    }
    // MD2 and DES2 key generation must both answer CKR_MECHANISM_INVALID and be absent from the
    // list.
    for (CK_MECHANISM_TYPE refused : {CKM_MD2, CKM_DES2_KEY_GEN}) {
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(m_pFunctions->C_GetMechanismInfo(m_slot, refused, &info), CKR_MECHANISM_INVALID);
        EXPECT_EQ(std::count(mechanisms.begin(), mechanisms.end(), refused), 0);
    }
}

// Empty data has a digest, a signature and a MAC; a MAC comes in parts; a random request of
// no bytes is answered. OpenSSL gives the same results.
TEST_F(CallerCases, InputsPkcs11AllowsAgreeWithOpenSsl) {
    CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    // A one-byte buffer gives a valid pointer to pass along with zero lengths.
    CK_BYTE nothing[1] = {};
    // A request for zero random bytes must succeed.
    EXPECT_EQ(m_pFunctions->C_GenerateRandom(session, nothing, 0), CKR_OK);

    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    Bytes digest(32);
    CK_ULONG digestLength = digest.size();
    // The empty digest is taken twice, once in parts with an empty update and once in one call.
    // Both must equal OpenSSL's SHA-256 of no input.
    ASSERT_EQ(m_pFunctions->C_DigestInit(session, &sha256), CKR_OK);
    ASSERT_EQ(m_pFunctions->C_DigestUpdate(session, nothing, 0), CKR_OK);
    ASSERT_EQ(m_pFunctions->C_DigestFinal(session, digest.data(), &digestLength), CKR_OK);
    EXPECT_EQ(digest, OpenSslDigest("SHA256", Bytes()));
    ASSERT_EQ(m_pFunctions->C_DigestInit(session, &sha256), CKR_OK);
    ASSERT_EQ(m_pFunctions->C_Digest(session, nothing, 0, digest.data(), &digestLength), CKR_OK);
    EXPECT_EQ(digest, OpenSslDigest("SHA256", Bytes()));

    const auto [publicKey, privateKey] = GenerateRSAPair(session, 1024, "Empty");
    ASSERT_NE(privateKey, 0u);
    CK_MECHANISM signing{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // 128 bytes is the signature length of the 1024-bit key generated above.
    Bytes signature(128);
    CK_ULONG signatureLength = signature.size();
    ASSERT_EQ(m_pFunctions->C_SignInit(session, &signing, privateKey), CKR_OK);
    ASSERT_EQ(m_pFunctions->C_Sign(session, nothing, 0, signature.data(), &signatureLength),
              CKR_OK);
    const PkeyPtr oracle = PublicPkey(AttributeOf(session, publicKey, CKA_MODULUS),
                                      AttributeOf(session, publicKey, CKA_PUBLIC_EXPONENT));
    ASSERT_NE(oracle, nullptr);
    // OpenSSL checks the module's signature of empty data against SHA-256 of nothing, using the
    // public key read off the card.
    EXPECT_TRUE(OpenSslVerifyDigest(oracle.get(), EVP_sha256(), OpenSslDigest("SHA256", Bytes()),
                                    signature));
    ASSERT_EQ(m_pFunctions->C_VerifyInit(session, &signing, publicKey), CKR_OK);
    EXPECT_EQ(m_pFunctions->C_Verify(session, nothing, 0, signature.data(), signature.size()),
              CKR_OK);

    // A 32-byte generic secret is the HMAC key, and the message is 100 random bytes.
    const Bytes value = RandomBytes(32, 3), data = RandomBytes(100, 4);
    const CK_OBJECT_HANDLE macKey = SecretKey(session, CKK_GENERIC_SECRET, value);
    for (const auto& [type, md] :
         {std::pair{CKM_SHA256_HMAC, EVP_sha256()}, std::pair{CKM_SHA_1_HMAC, EVP_sha1()},
          std::pair{CKM_MD5_HMAC, EVP_md5()}}) {
        SCOPED_TRACE(EVP_MD_get0_name(md));
        // Each HMAC is computed over the 100-byte message and over an empty one.
        for (const Bytes& message : {data, Bytes()}) {
            Bytes expected(EVP_MAX_MD_SIZE);
            unsigned expectedLength = 0;
            ASSERT_NE(HMAC(md, value.data(), value.size(), message.data(), message.size(),
                           expected.data(), &expectedLength),
                      nullptr);
            expected.resize(expectedLength);
            CK_MECHANISM mechanism{type, nullptr, 0};
            ASSERT_EQ(m_pFunctions->C_SignInit(session, &mechanism, macKey), CKR_OK);
            // half is 50 for the 100-byte message and 0 for the empty one. The MAC is fed in two
            // updates, 50 plus 50 or 0 plus 0.
            const CK_ULONG half = message.size() / 2;
            // Copied because C_SignUpdate takes a non-const pointer.
            Bytes input = message;
            ASSERT_EQ(m_pFunctions->C_SignUpdate(session, input.data(), half), CKR_OK);
            ASSERT_EQ(
                m_pFunctions->C_SignUpdate(session, input.data() + half, message.size() - half),
                CKR_OK);
            // The buffer is sized from OpenSSL's result: 32 bytes for SHA-256, 20 for SHA-1 and 16
            // for MD5.
            Bytes mac(expectedLength);
            CK_ULONG macLength = mac.size();
            ASSERT_EQ(m_pFunctions->C_SignFinal(session, mac.data(), &macLength), CKR_OK);
            EXPECT_EQ(mac, expected);
            // Verification feeds the whole message in one update, unlike signing's two.
            ASSERT_EQ(m_pFunctions->C_VerifyInit(session, &mechanism, macKey), CKR_OK);
            ASSERT_EQ(m_pFunctions->C_VerifyUpdate(session, input.data(), message.size()), CKR_OK);
            EXPECT_EQ(m_pFunctions->C_VerifyFinal(session, mac.data(), mac.size()), CKR_OK);
        }
    }

    // A mechanism that signs in one part only says so and ends the operation.
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(m_pFunctions->C_SignInit(session, &pkcs, privateKey), CKR_OK);
    EXPECT_EQ(m_pFunctions->C_SignUpdate(session, nothing, 1), CKR_FUNCTION_NOT_SUPPORTED);
    // The fresh C_SignInit succeeding, rather than failing as CKR_OPERATION_ACTIVE, is how the
    // test sees that the refused update ended the operation.
    EXPECT_EQ(m_pFunctions->C_SignInit(session, &pkcs, privateKey), CKR_OK);
}

// Another process logging in and out in a loop clears the card's security state each time;
// this process's login stays usable all the while, and its session says so.
TEST_F(CallerCases, AnotherProcesssLogoutLeavesThisLoginUsable) {
    CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const auto pair = GenerateRSAPair(session, 1024, "Busy");
    ASSERT_NE(pair.second, 0u);
    // The script is written into the test's folder, then run by the host's python3.
    const std::string script = Folder() + "/logouts.py";
    // The script loads the module, picks the slot by token label and opens a read-write session.
    // It then logs in and out repeatedly for the given number of seconds and prints how many
    // rounds it made.
    std::ofstream(script) << R"(import sys, time
import PyKCS11
module, label, pin, seconds = sys.argv[1:5]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = [s for s in lib.getSlotList(tokenPresent=True)
        if lib.getTokenInfo(s).label.strip() == label][0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
end, count = time.time() + float(seconds), 0
while time.time() < end:
    session.login(pin)
    session.logout()
    count += 1
print("logouts", count)
)";
    // Runs the other process on its own thread for 3 seconds, passing the module, label and user
    // PIN.
    auto other = std::async(std::launch::async, [&] {
        return Run(HostPrefix() + "/usr/bin/python3 " + script + " '" + QXK_P11_MODULE + "' " +
                   kLabel + " " + kUserPin + " 3");
    });
    int signatures = 0, failures = 0;
    CK_RV firstFailure = CKR_OK;
    // A zero-length wait polls the future, so this process keeps signing for as long as the other
    // process runs.
    while (other.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        const CK_RV rv = Sign(session, pair.second);
        ++signatures;
        // Only the first failing code is kept, for the message below; later failures just add to
        // the count.
        if (rv != CKR_OK && ++failures == 1) firstFailure = rv;
    }
    const Output ran = other.get();
    ASSERT_EQ(ran.status, 0) << ran.text;
    // The printed count shows the script reached its end and was not stopped by an exception.
    EXPECT_THAT(ran.text, testing::HasSubstr("logouts"));
    EXPECT_EQ(failures, 0) << signatures << " signatures, the first failure 0x" << std::hex
                           << firstFailure;
    CK_SESSION_INFO info{};
    ASSERT_EQ(m_pFunctions->C_GetSessionInfo(session, &info), CKR_OK);
    // After all the other process's logouts, this session still reports read-write user functions
    // and can still sign.
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(Sign(session, pair.second), CKR_OK);
}

// pkcs11-tool's usual order, a private key and then its certificate under one label, binds
// the certificate to the key; a certificate of no key of the card, without a label, goes
// into an authority container of its own, and under the label of other keys it is refused.
TEST_F(CallerCases, CertificatesFindTheirKeysInTheUsualOrder) {
    // The key and the certificate are written by pkcs11-tool in that order, both under the label
    // Imported.
    const std::string imported = OpenSslPair("Imported");
    const Output key = Tool("--write-object " + imported + ".key --type privkey --label Imported");
    ASSERT_EQ(key.status, 0) << key.text;
    const Output certificate =
        Tool("--write-object " + imported + ".crt --type cert --label Imported");
    ASSERT_EQ(certificate.status, 0) << certificate.text;

    CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    // Exactly one certificate and one private key are found under the label, and the imported key
    // signs.
    const std::vector<CK_OBJECT_HANDLE> certificates = Find(session, CKO_CERTIFICATE, "Imported");
    ASSERT_EQ(certificates.size(), 1u);
    const std::vector<CK_OBJECT_HANDLE> keys = Find(session, CKO_PRIVATE_KEY, "Imported");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(Sign(session, keys[0]), CKR_OK);

    const std::string authority = OpenSslPair("Authority");
    // The authority certificate is written without any label.
    const Output root = Tool("--write-object " + authority + ".crt --type cert");
    EXPECT_EQ(root.status, 0) << root.text;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE all{CKA_CLASS, &certificateClass, sizeof certificateClass};
    // The room for 4 handles is more than the 2 certificates expected: Imported and the
    // authority's.
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    ASSERT_EQ(m_pFunctions->C_FindObjectsInit(session, &all, 1), CKR_OK);
    ASSERT_EQ(m_pFunctions->C_FindObjects(session, found, 4, &count), CKR_OK);
    ASSERT_EQ(m_pFunctions->C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(count, 2u);

    // Writing the authority certificate under the Imported label must fail with
    // CKR_TEMPLATE_INCONSISTENT and leave the Imported certificates unchanged.
    const Output refused =
        Tool("--write-object " + authority + ".crt --type cert --label Imported");
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.text, testing::HasSubstr("CKR_TEMPLATE_INCONSISTENT"));
    EXPECT_EQ(Find(session, CKO_CERTIFICATE, "Imported"), certificates);
}

// A private data object written through the module lives in a file that the key opens to
// the user's PIN only (access bytes 44 44): the module lists it only once the user logged
// in, with its value, and no longer after the logout.
TEST_F(CallerCases, APrivateDataObjectOpensOnlyToTheUsersPin) {
    CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string label = "Secret";
    std::string value = "the private value";
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &data, sizeof data},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_PRIVATE, &yes, sizeof yes},
                                 {CKA_LABEL, label.data(), label.size()},
                                 {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE created = 0;
    ASSERT_EQ(m_pFunctions->C_CreateObject(session, attributes, std::size(attributes), &created),
              CKR_OK);
    // The show output is matched by regex rather than parsed, with .* skipping the fields between
    // the file's description and its creation bytes.
    const Output shown =
        Run(std::string(QXK_VIRTUALKEY_PROGRAM) + " show '" + Folder() + "/key0.state'");
    ASSERT_EQ(shown.status, 0) << shown.text;
    EXPECT_THAT(shown.text, testing::ContainsRegex("EF61  EF 00 binary .* creation 44 44 "));

    ASSERT_NO_FATAL_FAILURE(Restart());
    // After the restart, the session opened here is not yet logged in, and the data object is not
    // listed.
    session = OpenSession(m_slot, false);
    EXPECT_TRUE(Find(session, CKO_DATA, label).empty());
    std::string pin = kUserPin;
    // The PIN is copied into a string because C_Login takes a non-const pointer.
    ASSERT_EQ(m_pFunctions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                    pin.size()),
              CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> found = Find(session, CKO_DATA, label);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(AttributeOf(session, found[0], CKA_VALUE), Bytes(value.begin(), value.end()));
    ASSERT_EQ(m_pFunctions->C_Logout(session), CKR_OK);
    // Once logged out, the same session no longer lists the object.
    EXPECT_TRUE(Find(session, CKO_DATA, label).empty());
}
