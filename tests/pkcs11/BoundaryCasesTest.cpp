// What the built module answers a caller who gets the call wrong, on a formatted key served
// as /dev/hidraw0: login types and PIN lengths it must not take, input templates whose
// lengths lie, refused initialisations that must leave the sessions open, and the return
// codes PKCS#11 names for bad ciphertexts, signature inputs, wrapped keys, key handles and
// keys of the wrong kind. One table; each row is one call on keys the fixture made. Empty
// inputs, which PKCS#11 allows, are answered as OpenSSL answers them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "softcrypto/OpenSslOracle.h"

namespace {

using testing::AnyOfArray;

// The label handed to ServeAndLoad in SetUp for the key this fixture serves.
constexpr const char* kLabel = "Boundary";
// Bytes in every RSA modulus the fixture makes. MakeKeys asks for 128 * 8 = 1024 bits. The length
// rows derive k-1, k+1 and k-10 from this value; for example, 128 - 10 = 118 bytes is one more
// than the 117 (k-11) a PKCS#1 v1.5 block can carry.
constexpr CK_ULONG kModulusBytes = 128;
// A handle the key-handle rows expect to name no object. Each of those rows passes it in one key
// role and expects the return code PKCS#11 assigns to that role: the wrapping key, the unwrapping
// key, or the key itself.
constexpr CK_OBJECT_HANDLE kNoSuchHandle = 0x7FFF0001;

// The fixture has three parts. SetUp loads a served key and opens a read-write and a read-only
// session on its slot. MakeKeys fills the handle members. Each public helper then issues one
// PKCS#11 call sequence and hands back the first code that is not CKR_OK, or the last code, so a
// table row can compare it.
class BoundaryCases : public FormattedKeys {
protected:
    // The order is required: the slot exists only after ServeAndLoad, both sessions need the slot,
    // and MakeKeys needs the read-write session. A skipped base setup returns before any of this,
    // so nothing calls into a module that was never loaded.
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndLoad(kLabel, &m_slot));
        // The session every helper and most rows use. The check after the table and the probe in
        // InitToken both expect this session to be in CKS_RW_USER_FUNCTIONS.
        m_session = OpenSession(m_slot, true);
        // Opened without CKF_RW_SESSION, so this second session is read-only. Only the row that
        // generates a token pair in it uses it, and that row expects CKR_SESSION_READ_ONLY.
        ASSERT_EQ(F()->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &m_readOnly),
                  CKR_OK);
        ASSERT_NO_FATAL_FAILURE(MakeKeys());
    }

public:
    // What the rows of the table call.
    void MakeKeys() {
        // Generates a token RSA pair with exponent 65537 (bytes 01 00 01), then creates an AES
        // key, a 3DES key, a generic secret and a data object. Any refused call fails an
        // assertion, and through ASSERT_NO_FATAL_FAILURE in SetUp this stops the test before its
        // rows run.
        CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        // A CK_ULONG, the type CKA_MODULUS_BITS takes. 128 * 8 gives 1024.
        CK_ULONG bits = kModulusBytes * 8;
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        // The public half may encrypt, verify and wrap; the private half may decrypt, unwrap and
        // sign. One pair therefore serves the encryption, signature, verification, wrap and unwrap
        // rows.
        CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                         {CKA_ENCRYPT, &yes, sizeof yes},
                                         {CKA_VERIFY, &yes, sizeof yes},
                                         {CKA_WRAP, &yes, sizeof yes},
                                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                          {CKA_PRIVATE, &yes, sizeof yes},
                                          {CKA_DECRYPT, &yes, sizeof yes},
                                          {CKA_UNWRAP, &yes, sizeof yes},
                                          {CKA_SIGN, &yes, sizeof yes}};
        ASSERT_EQ(F()->C_GenerateKeyPair(m_session, &generate, publicTemplate,
                                         std::size(publicTemplate), privateTemplate,
                                         std::size(privateTemplate), &m_rsaPublic, &m_rsaPrivate),
                  CKR_OK);

        CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        CK_KEY_TYPE aes = CKK_AES;
        // Sixteen bytes of 0x42 make an AES-128 value. It is kept in m_aesValue so
        // OpenSslOfNothing can run the same key, and it is also reused as the data object's value.
        std::vector<CK_BYTE> value(16, 0x42);
        CK_ATTRIBUTE aesTemplate[] = {
            {CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aes, sizeof aes},
            {CKA_ENCRYPT, &yes, sizeof yes},     {CKA_DECRYPT, &yes, sizeof yes},
            {CKA_WRAP, &yes, sizeof yes},        {CKA_UNWRAP, &yes, sizeof yes},
            {CKA_EXTRACTABLE, &yes, sizeof yes}, {CKA_VALUE, value.data(), value.size()}};
        ASSERT_EQ(F()->C_CreateObject(m_session, aesTemplate, std::size(aesTemplate), &m_aes),
                  CKR_OK);
        m_aesValue = value;
        // 24 bytes, the three-key 3DES length. The bytes are kept so OpenSslOfNothing can run the
        // same key.
        m_des3Value = RandomBytes(24);
        CK_KEY_TYPE des3 = CKK_DES3;
        // The 3DES key reuses aesTemplate. Only entry 1 (the key type) and entry 7 (the value) are
        // replaced, so it keeps the same encrypt, decrypt, wrap, unwrap and extractable flags.
        // These indices must follow the order of aesTemplate's entries.
        aesTemplate[1] = {CKA_KEY_TYPE, &des3, sizeof des3};
        aesTemplate[7] = {CKA_VALUE, m_des3Value.data(), m_des3Value.size()};
        ASSERT_EQ(F()->C_CreateObject(m_session, aesTemplate, std::size(aesTemplate), &m_des3),
                  CKR_OK);
        CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
        // 32 bytes of 0x4D. A SHA-256 HMAC is 32 bytes long, so the HMAC rows offer 31 and 33
        // bytes as the wrong lengths.
        std::vector<CK_BYTE> macValue(32, 0x4D);
        CK_ATTRIBUTE macTemplate[] = {{CKA_CLASS, &secret, sizeof secret},
                                      {CKA_KEY_TYPE, &generic, sizeof generic},
                                      {CKA_SIGN, &yes, sizeof yes},
                                      {CKA_VERIFY, &yes, sizeof yes},
                                      {CKA_VALUE, macValue.data(), macValue.size()}};
        ASSERT_EQ(F()->C_CreateObject(m_session, macTemplate, std::size(macTemplate), &m_mac),
                  CKR_OK);

        CK_OBJECT_CLASS data = CKO_DATA;
        // The text the "leaves the label" row expects LabelOf to read back after its refused
        // C_SetAttributeValue.
        std::string label = "Plain data";
        CK_ATTRIBUTE dataTemplate[] = {{CKA_CLASS, &data, sizeof data},
                                       {CKA_LABEL, label.data(), label.size()},
                                       {CKA_VALUE, value.data(), value.size()}};
        ASSERT_EQ(F()->C_CreateObject(m_session, dataTemplate, std::size(dataTemplate), &m_data),
                  CKR_OK);
        // The copy row compares its copy's CKA_VALUE with these 16 bytes.
        m_dataValue = value;
    }

    // Every call in the fixture and the rows goes through this function list held by the base
    // fixture.
    CK_FUNCTION_LIST* F() const { return m_pFunctions; }

    // The PIN is copied because C_Login takes a non-const pointer. The length is a separate
    // argument so a row can pass one that differs from the text. For example, (1 << 32) + 9 =
    // 4294967305 would read as 9 if cut to 32 bits, which is the length the unknown-type row
    // passes with kUserPin. The unknown type 5 is none of CKU_SO (0), CKU_USER (1) or
    // CKU_CONTEXT_SPECIFIC (2).
    CK_RV Login(CK_USER_TYPE type, const std::string& pin, CK_ULONG length) {
        std::string text = pin;
        return F()->C_Login(m_session, type, reinterpret_cast<CK_UTF8CHAR*>(text.data()), length);
    }

    // A data object made from the template, destroyed again when one was made.
    CK_RV CreateData(std::vector<CK_ATTRIBUTE> attributes) {
        // made starts at 0, CK_INVALID_HANDLE, so C_DestroyObject runs only when the call handed
        // back an object. No row's object stays behind to change what later rows find. Taking the
        // vector by value lets a row pass a braced list, and data() gives the non-const pointer
        // C_CreateObject takes.
        CK_OBJECT_HANDLE made = 0;
        const CK_RV rv =
            F()->C_CreateObject(m_session, attributes.data(), attributes.size(), &made);
        if (made) F()->C_DestroyObject(m_session, made);
        return rv;
    }

    // A refused C_InitToken must leave the session open and logged in. The label's text is
    // padded with blanks.
    CK_RV InitToken(const std::string& soPin, const std::string& labelText = {}) {
        // The PIN is copied for C_InitToken's non-const pointer. The 32-byte label is blank-padded
        // with no terminator, the fixed field PKCS#11 defines. labelText must be at most 32 bytes,
        // because memcpy copies its whole size.
        std::string pin = soPin;
        CK_UTF8CHAR label[32];
        std::memset(label, ' ', sizeof label);
        std::memcpy(label, labelText.data(), labelText.size());
        const CK_RV rv =
            F()->C_InitToken(m_slot, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size(), label);
        // The session is probed whatever C_InitToken returned. A closed session returns the
        // probe's own error. A session no longer in CKS_RW_USER_FUNCTIONS returns
        // CKR_USER_NOT_LOGGED_IN. Only a session still logged in lets the row see C_InitToken's
        // code, so a refusal that dropped the login fails its row.
        CK_SESSION_INFO info{};
        const CK_RV still = F()->C_GetSessionInfo(m_session, &info);
        if (still != CKR_OK) return still;
        return info.state == CKS_RW_USER_FUNCTIONS ? rv : CKR_USER_NOT_LOGGED_IN;
    }

    // The signature of length bytes of data with the private key.
    CK_RV Sign(CK_MECHANISM_TYPE type, CK_ULONG length, std::vector<CK_BYTE>* signature = nullptr) {
        // The data is length bytes of 0x5C; the raw-signature test rebuilds its expected block
        // from this same byte. The output holds one modulus, the size of any signature this key
        // makes, so a too-small buffer never hides the code a row checks.
        CK_MECHANISM mechanism{type, nullptr, 0};
        if (CK_RV rv = F()->C_SignInit(m_session, &mechanism, m_rsaPrivate)) return rv;
        std::vector<CK_BYTE> data(length, 0x5C), out(kModulusBytes);
        CK_ULONG outLength = out.size();
        const CK_RV rv = F()->C_Sign(m_session, data.data(), data.size(), out.data(), &outLength);
        // The vector is shrunk to the length C_Sign reported, so the caller gets only the
        // signature's bytes.
        out.resize(outLength);
        if (signature) *signature = out;
        return rv;
    }

    // A verification of a signature given by pointer and length; with final, in parts.
    CK_RV Verify(const CK_BYTE* signature, CK_ULONG length, bool final) {
        // The data is eight zero bytes in both paths, and only the signature pointer and length
        // vary. The null and empty signature rows run through both C_Verify and C_VerifyFinal and
        // expect CKR_SIGNATURE_LEN_RANGE from each, including a null pointer that claims 128
        // bytes.
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (CK_RV rv = F()->C_VerifyInit(m_session, &mechanism, m_rsaPublic)) return rv;
        CK_BYTE data[8] = {};
        if (!final)
            return F()->C_Verify(m_session, data, sizeof data, const_cast<CK_BYTE*>(signature),
                                 length);
        if (CK_RV rv = F()->C_VerifyUpdate(m_session, data, sizeof data)) return rv;
        return F()->C_VerifyFinal(m_session, const_cast<CK_BYTE*>(signature), length);
    }

    // A verification under the mechanism of a signature of length bytes 0x01, with final in
    // parts, or the recovery of the data from such a signature.
    enum class VerifyCall { kOnce, kInParts, kRecover };
    CK_RV VerifyOfLength(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, CK_ULONG length,
                         VerifyCall call) {
        // Only the length changes between rows. At the full 128 bytes, a value of 0x01 bytes lies
        // below any 1024-bit modulus, whose top byte is at least 0x80. Such a value has a valid
        // length and range, and can fail only as CKR_SIGNATURE_INVALID. The HMAC rows use the same
        // bytes at 31, 33, 32 and 16.
        std::vector<CK_BYTE> signature(length, 0x01), data(8, 0x5C), recovered(kModulusBytes);
        if (call == VerifyCall::kRecover) {
            // The recover path never uses data. The row sees C_VerifyRecover's code for the given
            // length, including length 0, where signature.data() may be null.
            if (CK_RV rv = F()->C_VerifyRecoverInit(m_session, &mechanism, key)) return rv;
            CK_ULONG recoveredLength = recovered.size();
            return F()->C_VerifyRecover(m_session, signature.data(), length, recovered.data(),
                                        &recoveredLength);
        }
        // A refused init is returned first, so a rejected mechanism or key shows its own code
        // rather than an operation-state error from a later call.
        if (CK_RV rv = F()->C_VerifyInit(m_session, &mechanism, key)) return rv;
        if (call == VerifyCall::kOnce)
            return F()->C_Verify(m_session, data.data(), data.size(), signature.data(), length);
        if (CK_RV rv = F()->C_VerifyUpdate(m_session, data.data(), data.size())) return rv;
        return F()->C_VerifyFinal(m_session, signature.data(), length);
    }

    // The label an object reads back.
    std::string LabelOf(CK_OBJECT_HANDLE object) {
        // On success, C_GetAttributeValue sets ulValueLen to the label's real length, so the
        // string excludes the buffer's unused zeros. On failure it returns "(unread)", which
        // matches neither "Plain data" nor "text", the texts the rows compare against.
        char label[64] = {};
        CK_ATTRIBUTE read{CKA_LABEL, label, sizeof label};
        if (F()->C_GetAttributeValue(m_session, object, &read, 1) != CKR_OK) return "(unread)";
        return std::string(label, read.ulValueLen);
    }

    CK_RV Derive(CK_MECHANISM mechanism, CK_OBJECT_HANDLE base) {
        // The template gives only a class. The mechanism comes by value so a row can build it
        // inline, and any key made is destroyed at once so derived keys do not accumulate.
        CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &secret, sizeof secret}};
        CK_OBJECT_HANDLE made = 0;
        const CK_RV rv = F()->C_DeriveKey(m_session, &mechanism, base, attributes, 1, &made);
        if (made) F()->C_DestroyObject(m_session, made);
        return rv;
    }

    CK_RV GenerateRsaPair(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> publicTemplate) {
        // The private template holds only CKA_SIGN. The handles are dropped and the keys are not
        // destroyed, so each successful call leaves its pair on the token; the containers test
        // counts on that.
        CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &yes, sizeof yes}};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        return F()->C_GenerateKeyPair(session, &generate, publicTemplate.data(),
                                      publicTemplate.size(), privateTemplate, 1, &publicKey,
                                      &privateKey);
    }

    CK_RV Decrypt(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, std::vector<CK_BYTE> input) {
        // A 16-byte zero IV, one AES block, for the CBC modes. CKM_RSA_PKCS takes no parameter, so
        // for it the length is 0 and the pointer is cleared. The output is the input size plus 16,
        // room for any plaintext, so a buffer code never stands in for the code under test.
        std::vector<CK_BYTE> iv(16, 0);
        CK_MECHANISM mechanism{type, iv.data(), type == CKM_RSA_PKCS ? 0 : iv.size()};
        if (type == CKM_RSA_PKCS) mechanism.pParameter = nullptr;
        const CK_RV rv = F()->C_DecryptInit(m_session, &mechanism, key);
        if (rv != CKR_OK) return rv;
        std::vector<CK_BYTE> out(input.size() + 16);
        CK_ULONG length = out.size();
        return F()->C_Decrypt(m_session, input.data(), input.size(), out.data(), &length);
    }

    CK_RV Unwrap(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, std::vector<CK_BYTE> wrapped) {
        // The template asks for an AES secret key, so a successful unwrap makes one key, which is
        // destroyed again below.
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        CK_KEY_TYPE aes = CKK_AES;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &secret, sizeof secret},
                                     {CKA_KEY_TYPE, &aes, sizeof aes}};
        CK_OBJECT_HANDLE made = 0;
        const CK_RV rv = F()->C_UnwrapKey(m_session, &mechanism, key, wrapped.data(),
                                          wrapped.size(), attributes, 2, &made);
        if (made) F()->C_DestroyObject(m_session, made);
        return rv;
    }

    CK_RV Wrap(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        // 512 bytes, four times the modulus, so any wrapped key of these sizes fits and the row
        // sees only the wrap's own verdict.
        std::vector<CK_BYTE> out(512);
        CK_ULONG length = out.size();
        return F()->C_WrapKey(m_session, &mechanism, wrappingKey, key, out.data(), &length);
    }

    CK_SLOT_ID m_slot = 0;
    CK_SESSION_HANDLE m_session = 0;
    // The read-only session from SetUp, used only for the token pair that must be refused.
    CK_SESSION_HANDLE m_readOnly = 0;
    CK_OBJECT_HANDLE m_rsaPublic = 0;
    CK_OBJECT_HANDLE m_rsaPrivate = 0;
    CK_OBJECT_HANDLE m_aes = 0;
    CK_OBJECT_HANDLE m_des3 = 0;
    CK_OBJECT_HANDLE m_mac = 0;
    CK_OBJECT_HANDLE m_data = 0;
    // The raw key and data bytes behind m_aes, m_des3 and m_data. They let OpenSSL run the same
    // keys and the copy row check its copy.
    Bytes m_aesValue;
    Bytes m_des3Value;
    Bytes m_dataValue;
};

// A row passes when its call returns any entry of expected. "Signing with a data object" lists two
// codes and accepts either.
struct BoundaryCase {
    const char* name;
    std::function<CK_RV(BoundaryCases&)> call;
    std::vector<CK_RV> expected;
};

// Values a template row points at; they outlive the calls.
CK_OBJECT_CLASS g_dataClass = CKO_DATA;
// These values are non-const because CK_ATTRIBUTE and CK_MECHANISM hold void* pointers, and they
// live at namespace scope so every row can point at them.
CK_BBOOL g_yes = CK_TRUE;
// Eight bytes serve several rows: a value for templates, a non-null buffer for the zero-length
// signature rows, and a parameter shorter than the SSL3 derivation structures.
CK_BYTE g_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// The same 1024 bits as the fixture's pair, so a row using g_bits differs from a good template
// only in the attribute it tests.
CK_ULONG g_bits = 1024;
CK_BYTE g_exponent[] = {0x01, 0x00, 0x01};
// A class value the unknown-class row expects C_CreateObject to refuse with
// CKR_ATTRIBUTE_VALUE_INVALID.
CK_OBJECT_CLASS g_unknownClass = 0x1234;
CK_OBJECT_CLASS g_secretClass = CKO_SECRET_KEY;
CK_KEY_TYPE g_aesType = CKK_AES;
// A label with a zero byte inside its text, and one that ends in its C terminator.
char g_cutLabel[] = "\xff\x00\x01 odd";
// sizeof is 5: four letters and the terminator. The row passes all five bytes and expects LabelOf
// to give back the four letters "text".
char g_terminatedLabel[] = "text";
// CK_MAC_GENERAL_PARAMS is a CK_ULONG naming the MAC's length, here 16 of SHA-256's 32 bytes. A
// 32-byte signature is then a length error, while a 16-byte one is checked.
CK_ULONG g_macLength = 16;

}  // namespace

// One fixture serves every row in order. A row that left an operation active or a login changed
// would alter the codes of the rows after it, and the state check at the end catches a lost login.
TEST_F(BoundaryCases, EachBadCallGetsTheCodePkcs11NamesForIt) {
    // Rows run in order on one fixture, so each ends any operation it starts and destroys what it
    // makes. The two SO PINs of 5 bytes ("SO-12") and 17 bytes ("SO-1234567890ABCD") are the
    // lengths the table expects refused. "SO-00000" has an accepted length but the wrong text. The
    // label row builds std::string("ab\0cd", 5) with an explicit length, because without it the
    // constructor would stop at the zero byte and no zero would reach the label.
    const std::vector<BoundaryCase> cases = {
        // Initialisation refused for its PIN: the sessions stay open, logged in.
        {"C_InitToken with a 5-byte SO PIN",
         [](auto& t) { return t.InitToken("SO-12"); },
         {CKR_PIN_LEN_RANGE}},
        {"C_InitToken with a 17-byte SO PIN",
         [](auto& t) { return t.InitToken("SO-1234567890ABCD"); },
         {CKR_PIN_LEN_RANGE}},
        {"C_InitToken with a wrong SO PIN",
         [](auto& t) { return t.InitToken("SO-00000"); },
         {CKR_PIN_INCORRECT}},
        {"C_InitToken labelled with a zero byte inside",
         [](auto& t) { return t.InitToken(kSoPin, std::string("ab\0cd", 5)); },
         {CKR_ARGUMENTS_BAD}},

        // Login: only the two public user types, and no PIN length cut to 32 bits.
        {"login with the remember-only bit",
         [](auto& t) { return t.Login(0x80, "000000", 6); },
         {CKR_USER_TYPE_INVALID}},
        {"SO login with the remember-only bit",
         [](auto& t) { return t.Login(0x80 | CKU_SO, "000000", 6); },
         {CKR_USER_TYPE_INVALID}},
        {"login as an unknown user type",
         [](auto& t) { return t.Login(5, kUserPin, 9); },
         {CKR_USER_TYPE_INVALID}},
        {"PIN length over 32 bits",
         [](auto& t) { return t.Login(CKU_USER, kUserPin, (CK_ULONG{1} << 32) + 9); },
         {CKR_PIN_LEN_RANGE}},

        // Input templates: lengths checked against the value's type before anything is kept.
        {"value length of all ones",
         [](auto& t) {
             // A length of all ones against an 8-byte buffer. The module must refuse from the
             // length alone, before reading any value byte.
             return t.CreateData({{CKA_CLASS, &g_dataClass, sizeof g_dataClass},
                                  {CKA_VALUE, g_bytes, ~CK_ULONG{0}}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"value length beyond any card file",
         [](auto& t) {
             // 1 << 40 is 1099511627776 bytes. The length is refused without being trusted to size
             // anything.
             return t.CreateData({{CKA_CLASS, &g_dataClass, sizeof g_dataClass},
                                  {CKA_VALUE, g_bytes, CK_ULONG{1} << 40}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"null value with a length",
         [](auto& t) {
             // A null value pointer that still claims 5 bytes.
             return t.CreateData(
                 {{CKA_CLASS, &g_dataClass, sizeof g_dataClass}, {CKA_LABEL, nullptr, 5}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"one-byte class",
         [](auto& t) {
             // One byte where a CK_OBJECT_CLASS is sizeof(CK_ULONG) bytes. The class itself is
             // valid, so only the length can be refused.
             return t.CreateData({{CKA_CLASS, &g_dataClass, 1}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"four-byte boolean",
         [](auto& t) {
             // A CK_ULONG where CKA_TOKEN takes a one-byte CK_BBOOL. The value is true, so only
             // its width differs.
             CK_ULONG wide = CK_TRUE;
             return t.CreateData(
                 {{CKA_CLASS, &g_dataClass, sizeof g_dataClass}, {CKA_TOKEN, &wide, sizeof wide}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"search for a one-byte class",
         [](auto& t) {
             // An accepted search is ended at once, so no find operation stays active and blocks
             // later rows' C_FindObjectsInit.
             CK_ATTRIBUTE wanted{CKA_CLASS, &g_dataClass, 1};
             const CK_RV rv = t.F()->C_FindObjectsInit(t.m_session, &wanted, 1);
             if (rv == CKR_OK) t.F()->C_FindObjectsFinal(t.m_session);
             return rv;
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"label set with a length of all ones",
         [](auto& t) {
             // The same all-ones length on an existing object's label, through the set path
             // instead of creation.
             CK_ATTRIBUTE label{CKA_LABEL, g_bytes, ~CK_ULONG{0}};
             return t.F()->C_SetAttributeValue(t.m_session, t.m_data, &label, 1);
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"label with a zero byte inside",
         [](auto& t) {
             // sizeof - 1 drops only the trailing C terminator and keeps the zero inside, so that
             // inner zero is the only thing to refuse.
             return t.CreateData({{CKA_CLASS, &g_dataClass, sizeof g_dataClass},
                                  {CKA_LABEL, g_cutLabel, sizeof g_cutLabel - 1}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"token object labelled with a zero byte inside",
         [](auto& t) {
             // The same label on a token object that also has a value, so the check must hold on
             // the path that writes to the card.
             return t.CreateData({{CKA_CLASS, &g_dataClass, sizeof g_dataClass},
                                  {CKA_TOKEN, &g_yes, sizeof g_yes},
                                  {CKA_LABEL, g_cutLabel, sizeof g_cutLabel - 1},
                                  {CKA_VALUE, g_bytes, sizeof g_bytes}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"key pair labelled with a zero byte inside",
         [](auto& t) {
             // The label sits in both templates, so either half of the pair must cause the
             // refusal.
             CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             CK_ATTRIBUTE label{CKA_LABEL, g_cutLabel, sizeof g_cutLabel - 1};
             CK_ATTRIBUTE publicTemplate[] = {{CKA_VERIFY, &g_yes, sizeof g_yes},
                                              {CKA_MODULUS_BITS, &g_bits, sizeof g_bits},
                                              label};
             CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &g_yes, sizeof g_yes}, label};
             CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
             return t.F()->C_GenerateKeyPair(t.m_session, &generate, publicTemplate, 3,
                                             privateTemplate, 2, &publicKey, &privateKey);
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"label set with a zero byte inside, which leaves the label",
         [](auto& t) {
             // After the refused set, the label must still read "Plain data". Any other read-back
             // turns the row's code into CKR_GENERAL_ERROR, which it does not expect.
             CK_ATTRIBUTE label{CKA_LABEL, g_cutLabel, sizeof g_cutLabel - 1};
             const CK_RV rv = t.F()->C_SetAttributeValue(t.m_session, t.m_data, &label, 1);
             return t.LabelOf(t.m_data) == "Plain data" ? rv : CKR_GENERAL_ERROR;
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"label given with its C terminator reads back as its text",
         [](auto& t) {
             // The label is given with its terminator. The row expects the module to drop the
             // final zero and store the four letters; any other read-back becomes
             // CKR_GENERAL_ERROR.
             CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &g_dataClass, sizeof g_dataClass},
                                          {CKA_LABEL, g_terminatedLabel, sizeof g_terminatedLabel}};
             CK_OBJECT_HANDLE made = 0;
             const CK_RV rv = t.F()->C_CreateObject(t.m_session, attributes, 2, &made);
             if (rv != CKR_OK) return rv;
             const std::string label = t.LabelOf(made);
             t.F()->C_DestroyObject(t.m_session, made);
             return label == "text" ? CKR_OK : CKR_GENERAL_ERROR;
         },
         {CKR_OK}},
        {"key pair with four-byte modulus bits",
         [](auto& t) {
             CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             // A length of 4 for a CK_ULONG, which is eight bytes where unsigned long is eight
             // bytes, as on LP64 Linux.
             CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &g_bits, 4}};
             CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &g_yes, sizeof g_yes}};
             CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
             return t.F()->C_GenerateKeyPair(t.m_session, &generate, publicTemplate, 1,
                                             privateTemplate, 1, &publicKey, &privateKey);
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},

        // Return codes.
        {"RSA PKCS#1 input over k-11",
         [](auto& t) {
             // 128 - 10 = 118 bytes, over the 117 that 11 bytes of PKCS#1 padding leave in a
             // 128-byte block. The later signature row uses the same length with C_Sign.
             CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
             if (CK_RV rv = t.F()->C_EncryptInit(t.m_session, &mechanism, t.m_rsaPublic)) return rv;
             std::vector<CK_BYTE> data(kModulusBytes - 10, 0x33), out(kModulusBytes);
             CK_ULONG length = out.size();
             return t.F()->C_Encrypt(t.m_session, data.data(), data.size(), out.data(), &length);
         },
         {CKR_DATA_LEN_RANGE}},
        {"RSA ciphertext shorter than the modulus",
         [](auto& t) {
             // 127 bytes, one short of the modulus length every RSA ciphertext of this key has.
             return t.Decrypt(CKM_RSA_PKCS, t.m_rsaPrivate,
                              std::vector<CK_BYTE>(kModulusBytes - 1, 0x11));
         },
         {CKR_ENCRYPTED_DATA_LEN_RANGE}},
        {"RSA ciphertext without PKCS#1 padding",
         [](auto& t) {
             // All zeros. 0^d mod n is 0, so the recovered block is all zero, and its second byte,
             // 00, is not the 02 that PKCS#1 encryption padding needs.
             return t.Decrypt(CKM_RSA_PKCS, t.m_rsaPrivate, std::vector<CK_BYTE>(kModulusBytes, 0));
         },
         {CKR_ENCRYPTED_DATA_INVALID}},
        {"AES-CBC ciphertext of a partial block",
         [](auto& t) { return t.Decrypt(CKM_AES_CBC, t.m_aes, std::vector<CK_BYTE>(15, 0x11)); },
         {CKR_ENCRYPTED_DATA_LEN_RANGE}},
        {"AES-CBC-PAD ciphertext of a partial block",
         [](auto& t) {
             // 17 bytes: one full block and one extra byte. This is a length fault, not a padding
             // fault.
             return t.Decrypt(CKM_AES_CBC_PAD, t.m_aes, std::vector<CK_BYTE>(17, 0x11));
         },
         {CKR_ENCRYPTED_DATA_LEN_RANGE}},
        {"AES-CBC-PAD ciphertext with a bad padding",
         [](auto& t) {
             // Zeros under the key: a last byte of 0 is no padding.
             CK_BYTE iv[16] = {};
             // The encryption uses plain CBC with a zero IV, and Decrypt supplies the same zero
             // IV. CBC_PAD decryption therefore gets the 16 zeros back, and a pad byte must lie
             // between 1 and 16.
             CK_MECHANISM mechanism{CKM_AES_CBC, iv, sizeof iv};
             if (CK_RV rv = t.F()->C_EncryptInit(t.m_session, &mechanism, t.m_aes)) return rv;
             std::vector<CK_BYTE> zeros(16, 0), cipher(16);
             CK_ULONG length = cipher.size();
             if (CK_RV rv = t.F()->C_Encrypt(t.m_session, zeros.data(), zeros.size(), cipher.data(),
                                             &length))
                 return rv;
             return t.Decrypt(CKM_AES_CBC_PAD, t.m_aes, cipher);
         },
         {CKR_ENCRYPTED_DATA_INVALID}},
        {"RSA wrap under an AES key",
         [](auto& t) { return t.Wrap(CKM_RSA_PKCS, t.m_aes, t.m_aes); },
         {CKR_WRAPPING_KEY_TYPE_INCONSISTENT}},
        {"RSA unwrap under an AES key",
         [](auto& t) {
             // 128 bytes, a valid RSA length, so only the AES key's type can be at fault.
             return t.Unwrap(CKM_RSA_PKCS, t.m_aes, std::vector<CK_BYTE>(kModulusBytes, 1));
         },
         {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT}},
        {"wrapped key shorter than the modulus",
         [](auto& t) {
             // 127 bytes, one short of the modulus, under the right key type.
             return t.Unwrap(CKM_RSA_PKCS, t.m_rsaPrivate,
                             std::vector<CK_BYTE>(kModulusBytes - 1, 1));
         },
         {CKR_WRAPPED_KEY_LEN_RANGE}},
        {"wrapped key without PKCS#1 padding",
         [](auto& t) {
             // All zeros of the right length. As with decryption, the block comes back as zeros
             // with no 00 02 start.
             return t.Unwrap(CKM_RSA_PKCS, t.m_rsaPrivate, std::vector<CK_BYTE>(kModulusBytes, 0));
         },
         {CKR_WRAPPED_KEY_INVALID}},
        {"signing with a data object",
         [](auto& t) {
             // A data object is no key, and the row takes either code for this.
             CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
             return t.F()->C_SignInit(t.m_session, &mechanism, t.m_data);
         },
         {CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_HANDLE_INVALID}},
        {"copy with no handle to give back",
         [](auto& t) { return t.F()->C_CopyObject(t.m_session, t.m_data, nullptr, 0, nullptr); },
         {CKR_ARGUMENTS_BAD}},
        {"encrypt update into too small a buffer, then again",
         [](auto& t) {
             // 32 bytes are two AES blocks, so a full update writes 32 bytes. The first call
             // offers only 16.
             CK_BYTE iv[16] = {};
             CK_MECHANISM mechanism{CKM_AES_CBC, iv, sizeof iv};
             if (CK_RV rv = t.F()->C_EncryptInit(t.m_session, &mechanism, t.m_aes)) return rv;
             std::vector<CK_BYTE> data(32, 0x5A), out(32);
             CK_ULONG length = 16;
             CK_RV rv =
                 t.F()->C_EncryptUpdate(t.m_session, data.data(), data.size(), out.data(), &length);
             // The first call must answer CKR_BUFFER_TOO_SMALL, set length to the 32 bytes needed,
             // and keep the operation. CKR_CANCEL, which the row does not expect, stands for a
             // first call that returned CKR_OK; any other first code passes through.
             if (rv != CKR_BUFFER_TOO_SMALL || length != 32) return rv == CKR_OK ? CKR_CANCEL : rv;
             // The retry reuses length, now 32, and must succeed on the same operation. Final then
             // ends it.
             rv =
                 t.F()->C_EncryptUpdate(t.m_session, data.data(), data.size(), out.data(), &length);
             if (rv != CKR_OK) return rv;
             length = out.size();
             return t.F()->C_EncryptFinal(t.m_session, out.data(), &length);
         },
         {CKR_OK}},

        // Signature inputs.
        {"RSA PKCS#1 signature input over k-11",
         [](auto& t) { return t.Sign(CKM_RSA_PKCS, kModulusBytes - 10); },
         {CKR_DATA_LEN_RANGE}},
        {"raw RSA signature input over k",
         [](auto& t) { return t.Sign(CKM_RSA_X_509, kModulusBytes + 1); },
         {CKR_DATA_LEN_RANGE}},
        {"raw RSA signature input shorter than k",
         [](auto& t) { return t.Sign(CKM_RSA_X_509, 20); },
         {CKR_OK}},
        {"null signature to C_Verify",
         [](auto& t) { return t.Verify(nullptr, 128, false); },
         {CKR_SIGNATURE_LEN_RANGE}},
        {"empty signature to C_Verify",
         [](auto& t) { return t.Verify(g_bytes, 0, false); },
         {CKR_SIGNATURE_LEN_RANGE}},
        {"null signature to C_VerifyFinal",
         [](auto& t) { return t.Verify(nullptr, 128, true); },
         {CKR_SIGNATURE_LEN_RANGE}},
        {"empty signature to C_VerifyFinal",
         [](auto& t) { return t.Verify(g_bytes, 0, true); },
         {CKR_SIGNATURE_LEN_RANGE}},

        // Signatures of a length the key cannot make: one RSA modulus, one MAC.
        {"SHA256-RSA signature a byte short",
         [](auto& t) {
             // 127 bytes in one C_Verify, one short of the 128 every signature of this key has.
             return t.VerifyOfLength({CKM_SHA256_RSA_PKCS, nullptr, 0}, t.m_rsaPublic,
                                     kModulusBytes - 1, BoundaryCases::VerifyCall::kOnce);
         },
         {CKR_SIGNATURE_LEN_RANGE}},
        {"SHA256-RSA signature a byte long, in parts",
         [](auto& t) {
             // 129 bytes, one long, handed to C_VerifyFinal after an update.
             return t.VerifyOfLength({CKM_SHA256_RSA_PKCS, nullptr, 0}, t.m_rsaPublic,
                                     kModulusBytes + 1, BoundaryCases::VerifyCall::kInParts);
         },
         {CKR_SIGNATURE_LEN_RANGE}},
        {"PKCS#1 RSA signature a byte short",
         [](auto& t) {
             // The same short length under PKCS#1 without a hash, so the check does not depend on
             // the digest step.
             return t.VerifyOfLength({CKM_RSA_PKCS, nullptr, 0}, t.m_rsaPublic, kModulusBytes - 1,
                                     BoundaryCases::VerifyCall::kOnce);
         },
         {CKR_SIGNATURE_LEN_RANGE}},
        {"raw RSA signature a byte short, in parts",
         [](auto& t) {
             // Raw RSA in parts: a 127-byte signature must still fail by length at C_VerifyFinal.
             return t.VerifyOfLength({CKM_RSA_X_509, nullptr, 0}, t.m_rsaPublic, kModulusBytes - 1,
                                     BoundaryCases::VerifyCall::kInParts);
         },
         {CKR_SIGNATURE_LEN_RANGE}},
        {"RSA signature of one modulus that does not verify",
         [](auto& t) {
             // The full 128 bytes. The length is right, so the row expects the verdict itself,
             // CKR_SIGNATURE_INVALID.
             return t.VerifyOfLength({CKM_SHA256_RSA_PKCS, nullptr, 0}, t.m_rsaPublic,
                                     kModulusBytes, BoundaryCases::VerifyCall::kOnce);
         },
         {CKR_SIGNATURE_INVALID}},
        {"empty signature to C_VerifyRecover",
         [](auto& t) {
             // A zero-length signature to recovery.
             return t.VerifyOfLength({CKM_RSA_PKCS, nullptr, 0}, t.m_rsaPublic, 0,
                                     BoundaryCases::VerifyCall::kRecover);
         },
         {CKR_SIGNATURE_LEN_RANGE}},
        {"signature a byte short to C_VerifyRecover",
         [](auto& t) {
             // 127 bytes to raw recovery, one short of the modulus.
             return t.VerifyOfLength({CKM_RSA_X_509, nullptr, 0}, t.m_rsaPublic, kModulusBytes - 1,
                                     BoundaryCases::VerifyCall::kRecover);
         },
         {CKR_SIGNATURE_LEN_RANGE}},
        {"SHA256-HMAC a byte short",
         [](auto& t) {
             // 31 bytes, one short of SHA-256's 32.
             return t.VerifyOfLength({CKM_SHA256_HMAC, nullptr, 0}, t.m_mac, 31,
                                     BoundaryCases::VerifyCall::kOnce);
         },
         {CKR_SIGNATURE_LEN_RANGE}},
        {"SHA256-HMAC a byte long, in parts",
         [](auto& t) {
             // 33 bytes, one long, given at C_VerifyFinal.
             return t.VerifyOfLength({CKM_SHA256_HMAC, nullptr, 0}, t.m_mac, 33,
                                     BoundaryCases::VerifyCall::kInParts);
         },
         {CKR_SIGNATURE_LEN_RANGE}},
        {"16-byte general SHA256-HMAC of the full hash length",
         [](auto& t) {
             // The general mechanism fixes the MAC at 16 bytes, so the full 32-byte hash length is
             // the wrong length here.
             return t.VerifyOfLength({CKM_SHA256_HMAC_GENERAL, &g_macLength, sizeof g_macLength},
                                     t.m_mac, 32, BoundaryCases::VerifyCall::kOnce);
         },
         {CKR_SIGNATURE_LEN_RANGE}},
        {"16-byte general SHA256-HMAC that does not verify",
         [](auto& t) {
             // 16 bytes of 0x01: the right length, so the row expects the verdict,
             // CKR_SIGNATURE_INVALID.
             return t.VerifyOfLength({CKM_SHA256_HMAC_GENERAL, &g_macLength, sizeof g_macLength},
                                     t.m_mac, 16, BoundaryCases::VerifyCall::kOnce);
         },
         {CKR_SIGNATURE_INVALID}},

        // Key handles that name nothing, by the role of the key.
        {"C_SignInit with no such key",
         [](auto& t) {
             // Each key role is tried on its own init call, and every one expects
             // CKR_KEY_HANDLE_INVALID.
             CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
             return t.F()->C_SignInit(t.m_session, &mechanism, kNoSuchHandle);
         },
         {CKR_KEY_HANDLE_INVALID}},
        {"C_VerifyInit with no such key",
         [](auto& t) {
             CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
             return t.F()->C_VerifyInit(t.m_session, &mechanism, kNoSuchHandle);
         },
         {CKR_KEY_HANDLE_INVALID}},
        {"C_EncryptInit with no such key",
         [](auto& t) {
             CK_MECHANISM mechanism{CKM_AES_ECB, nullptr, 0};
             return t.F()->C_EncryptInit(t.m_session, &mechanism, kNoSuchHandle);
         },
         {CKR_KEY_HANDLE_INVALID}},
        {"C_DecryptInit with no such key",
         [](auto& t) {
             CK_MECHANISM mechanism{CKM_AES_ECB, nullptr, 0};
             return t.F()->C_DecryptInit(t.m_session, &mechanism, kNoSuchHandle);
         },
         {CKR_KEY_HANDLE_INVALID}},
        {"C_DigestKey with no such key",
         [](auto& t) {
             CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
             // The digest is always ended with C_DigestFinal, whatever C_DigestKey returned, so no
             // digest stays active for later rows. Only C_DigestKey's code is returned.
             if (CK_RV rv = t.F()->C_DigestInit(t.m_session, &mechanism)) return rv;
             const CK_RV rv = t.F()->C_DigestKey(t.m_session, kNoSuchHandle);
             CK_BYTE digest[32];
             CK_ULONG length = sizeof digest;
             t.F()->C_DigestFinal(t.m_session, digest, &length);
             return rv;
         },
         {CKR_KEY_HANDLE_INVALID}},
        {"C_WrapKey with no such wrapping key",
         [](auto& t) { return t.Wrap(CKM_RSA_PKCS, kNoSuchHandle, t.m_aes); },
         {CKR_WRAPPING_KEY_HANDLE_INVALID}},
        {"C_WrapKey of no such key",
         [](auto& t) { return t.Wrap(CKM_RSA_PKCS, t.m_rsaPublic, kNoSuchHandle); },
         {CKR_KEY_HANDLE_INVALID}},
        {"C_UnwrapKey with no such unwrapping key",
         [](auto& t) {
             // The same 128 bytes as a valid unwrap, so only the unwrapping handle can be at
             // fault.
             return t.Unwrap(CKM_RSA_PKCS, kNoSuchHandle, std::vector<CK_BYTE>(kModulusBytes, 1));
         },
         {CKR_UNWRAPPING_KEY_HANDLE_INVALID}},
        {"C_DeriveKey from no such key",
         [](auto& t) {
             // The SSL3 parameter is also missing here. The row expects the base key's handle to
             // be the code reported.
             return t.Derive({CKM_SSL3_MASTER_KEY_DERIVE, nullptr, 0}, kNoSuchHandle);
         },
         {CKR_KEY_HANDLE_INVALID}},

        // Templates: none where a count says there is one, classes and key sizes.
        {"C_FindObjectsInit with a null template and a count",
         [](auto& t) { return t.F()->C_FindObjectsInit(t.m_session, nullptr, 2); },
         {CKR_ARGUMENTS_BAD}},
        {"C_GetAttributeValue with a null template and a count",
         [](auto& t) { return t.F()->C_GetAttributeValue(t.m_session, t.m_data, nullptr, 1); },
         {CKR_ARGUMENTS_BAD}},
        {"C_SetAttributeValue with a null template and a count",
         [](auto& t) { return t.F()->C_SetAttributeValue(t.m_session, t.m_data, nullptr, 1); },
         {CKR_ARGUMENTS_BAD}},
        {"C_CopyObject with a null template and a count",
         [](auto& t) {
             // A template pointer of null with a count of 1 must be refused rather than read. The
             // same holds for C_FindObjectsInit, C_GetAttributeValue and C_SetAttributeValue
             // above.
             CK_OBJECT_HANDLE copy = 0;
             return t.F()->C_CopyObject(t.m_session, t.m_data, nullptr, 1, &copy);
         },
         {CKR_ARGUMENTS_BAD}},
        {"C_GenerateKey with a null template and a count",
         [](auto& t) {
             CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
             CK_OBJECT_HANDLE key = 0;
             // Null with a count of 2.
             return t.F()->C_GenerateKey(t.m_session, &mechanism, nullptr, 2, &key);
         },
         {CKR_ARGUMENTS_BAD}},
        {"C_GenerateKeyPair with a null template and a count",
         [](auto& t) {
             CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &g_yes, sizeof g_yes}};
             CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
             // Only the public template is null; the private one is valid.
             return t.F()->C_GenerateKeyPair(t.m_session, &mechanism, nullptr, 2, privateTemplate,
                                             1, &publicKey, &privateKey);
         },
         {CKR_ARGUMENTS_BAD}},
        {"C_UnwrapKey with a null template and a count",
         [](auto& t) {
             CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
             std::vector<CK_BYTE> wrapped(kModulusBytes, 1);
             CK_OBJECT_HANDLE key = 0;
             // The key and the wrapped bytes are valid, so the null template is the only fault.
             return t.F()->C_UnwrapKey(t.m_session, &mechanism, t.m_rsaPrivate, wrapped.data(),
                                       wrapped.size(), nullptr, 2, &key);
         },
         {CKR_ARGUMENTS_BAD}},
        {"C_CreateObject with a null template and a count",
         [](auto& t) {
             CK_OBJECT_HANDLE made = 0;
             // Null with a count of 3.
             return t.F()->C_CreateObject(t.m_session, nullptr, 3, &made);
         },
         {CKR_ARGUMENTS_BAD}},
        {"C_CreateObject with two classes",
         [](auto& t) {
             // Two CKA_CLASS entries with different values.
             return t.CreateData({{CKA_CLASS, &g_dataClass, sizeof g_dataClass},
                                  {CKA_CLASS, &g_secretClass, sizeof g_secretClass}});
         },
         {CKR_TEMPLATE_INCONSISTENT}},
        {"AES key created without a value",
         [](auto& t) {
             // A secret AES key with no CKA_VALUE.
             return t.CreateData({{CKA_CLASS, &g_secretClass, sizeof g_secretClass},
                                  {CKA_KEY_TYPE, &g_aesType, sizeof g_aesType}});
         },
         {CKR_TEMPLATE_INCOMPLETE}},
        {"AES key generated without a length",
         [](auto& t) {
             // A generation with no CKA_VALUE_LEN. A key made anyway is destroyed so it does not
             // persist.
             CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
             CK_ATTRIBUTE attributes[] = {{CKA_ENCRYPT, &g_yes, sizeof g_yes}};
             CK_OBJECT_HANDLE key = 0;
             const CK_RV rv = t.F()->C_GenerateKey(t.m_session, &mechanism, attributes, 1, &key);
             if (key) t.F()->C_DestroyObject(t.m_session, key);
             return rv;
         },
         {CKR_TEMPLATE_INCOMPLETE}},
        {"C_CreateObject of an unknown class",
         [](auto& t) {
             // One attribute with a class value the module does not know.
             return t.CreateData({{CKA_CLASS, &g_unknownClass, sizeof g_unknownClass}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"C_CreateObject without a class",
         [](auto& t) {
             // A token, value-bearing template that never says what class of object it is.
             return t.CreateData({{CKA_TOKEN, &g_yes, sizeof g_yes}, {CKA_VALUE, g_bytes, 8}});
         },
         {CKR_TEMPLATE_INCOMPLETE}},
        {"key pair without a modulus size",
         [](auto& t) {
             // An exponent without CKA_MODULUS_BITS.
             return t.GenerateRsaPair(t.m_session,
                                      {{CKA_VERIFY, &g_yes, sizeof g_yes},
                                       {CKA_PUBLIC_EXPONENT, g_exponent, sizeof g_exponent}});
         },
         {CKR_TEMPLATE_INCOMPLETE}},
        {"key pair of 512 bits",
         [](auto& t) {
             // The rows try 512, 1536 and 4096 bits, all refused, while the fixture's 1024-bit
             // pair succeeded.
             static CK_ULONG bits = 512;
             return t.GenerateRsaPair(t.m_session, {{CKA_VERIFY, &g_yes, sizeof g_yes},
                                                    {CKA_MODULUS_BITS, &bits, sizeof bits}});
         },
         {CKR_KEY_SIZE_RANGE}},
        {"key pair of 1536 bits",
         [](auto& t) {
             static CK_ULONG bits = 1536;
             return t.GenerateRsaPair(t.m_session, {{CKA_VERIFY, &g_yes, sizeof g_yes},
                                                    {CKA_MODULUS_BITS, &bits, sizeof bits}});
         },
         {CKR_KEY_SIZE_RANGE}},
        {"key pair of 4096 bits",
         [](auto& t) {
             static CK_ULONG bits = 4096;
             return t.GenerateRsaPair(t.m_session, {{CKA_VERIFY, &g_yes, sizeof g_yes},
                                                    {CKA_MODULUS_BITS, &bits, sizeof bits}});
         },
         {CKR_KEY_SIZE_RANGE}},
        {"token key pair in a read-only session",
         [](auto& t) {
             // A token pair asked of the read-only session.
             return t.GenerateRsaPair(t.m_readOnly, {{CKA_TOKEN, &g_yes, sizeof g_yes},
                                                     {CKA_VERIFY, &g_yes, sizeof g_yes},
                                                     {CKA_MODULUS_BITS, &g_bits, sizeof g_bits}});
         },
         {CKR_SESSION_READ_ONLY}},

        // PINs and mechanism parameters.
        {"C_SetPIN with a null new PIN",
         [](auto& t) {
             // A null new PIN that claims 9 bytes.
             std::string old = kUserPin;
             return t.F()->C_SetPIN(t.m_session, reinterpret_cast<CK_UTF8CHAR*>(old.data()),
                                    old.size(), nullptr, 9);
         },
         {CKR_ARGUMENTS_BAD}},
        {"C_SetPIN with a null old PIN",
         [](auto& t) {
             // A null old PIN that claims 9 bytes, with a valid new one.
             std::string fresh = "USER-0000";
             return t.F()->C_SetPIN(t.m_session, nullptr, 9,
                                    reinterpret_cast<CK_UTF8CHAR*>(fresh.data()), fresh.size());
         },
         {CKR_ARGUMENTS_BAD}},
        {"a digest given a parameter",
         [](auto& t) {
             // CKM_SHA256 takes no parameter, so 8 bytes given to it are refused.
             CK_MECHANISM mechanism{CKM_SHA256, g_bytes, sizeof g_bytes};
             return t.F()->C_DigestInit(t.m_session, &mechanism);
         },
         {CKR_MECHANISM_PARAM_INVALID}},
        {"C_WrapKey with a mechanism that does not wrap",
         [](auto& t) { return t.Wrap(CKM_AES_ECB, t.m_aes, t.m_des3); },
         {CKR_MECHANISM_INVALID}},
        {"C_WrapKey with a mechanism the module does not know",
         [](auto& t) { return t.Wrap(CKM_RSA_PKCS_OAEP, t.m_rsaPublic, t.m_aes); },
         {CKR_MECHANISM_INVALID}},
        {"C_UnwrapKey with a mechanism that does not unwrap",
         [](auto& t) { return t.Unwrap(CKM_AES_CBC_PAD, t.m_aes, std::vector<CK_BYTE>(16, 1)); },
         {CKR_MECHANISM_INVALID}},
        {"C_DeriveKey with a mechanism that does not derive",
         [](auto& t) {
             // AES-ECB is an encryption mechanism, refused by C_DeriveKey. The same holds for the
             // AES-ECB wrap and CBC_PAD unwrap rows above, and OAEP, which the module does not
             // list.
             return t.Derive({CKM_AES_ECB, nullptr, 0}, t.m_aes);
         },
         {CKR_MECHANISM_INVALID}},
        {"SSL3 master key derivation with short parameters",
         [](auto& t) {
             // 8 bytes, shorter than the parameter structure this SSL3 mechanism takes.
             return t.Derive({CKM_SSL3_MASTER_KEY_DERIVE, g_bytes, sizeof g_bytes}, t.m_aes);
         },
         {CKR_MECHANISM_PARAM_INVALID}},
        {"SSL3 key and MAC derivation with short parameters",
         [](auto& t) {
             // The same short parameter for key-and-MAC derivation.
             return t.Derive({CKM_SSL3_KEY_AND_MAC_DERIVE, g_bytes, sizeof g_bytes}, t.m_aes);
         },
         {CKR_MECHANISM_PARAM_INVALID}},

        // Inputs PKCS#11 allows: an empty template copies, an empty part is no fault.
        {"C_CopyObject with an empty template",
         [](auto& t) {
             // A null template with count 0 is allowed. The copy must carry the original's 16
             // value bytes, compared with m_dataValue. The copy is destroyed before the
             // comparison, so nothing is left behind.
             CK_OBJECT_HANDLE copy = 0;
             CK_RV rv = t.F()->C_CopyObject(t.m_session, t.m_data, nullptr, 0, &copy);
             if (rv != CKR_OK) return rv;
             CK_BYTE value[16] = {};
             CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
             rv = t.F()->C_GetAttributeValue(t.m_session, copy, &read, 1);
             t.F()->C_DestroyObject(t.m_session, copy);
             if (rv != CKR_OK) return rv;
             return Bytes(value, value + read.ulValueLen) == t.m_dataValue ? CKR_OK
                                                                           : CKR_GENERAL_ERROR;
         },
         {CKR_OK}},
        {"C_EncryptUpdate and C_DecryptUpdate of no bytes",
         [](auto& t) {
             // For each direction: a zero-length update must succeed and write 0 bytes. One full
             // block and a final must then still work, so the empty part leaves the ECB operation
             // usable.
             for (bool encrypting : {true, false}) {
                 CK_MECHANISM mechanism{CKM_AES_ECB, nullptr, 0};
                 CK_RV rv = encrypting ? t.F()->C_EncryptInit(t.m_session, &mechanism, t.m_aes)
                                       : t.F()->C_DecryptInit(t.m_session, &mechanism, t.m_aes);
                 if (rv != CKR_OK) return rv;
                 CK_BYTE in[16] = {}, out[16];
                 CK_ULONG length = sizeof out;
                 // The update and final pointer types have the same parameters in both directions,
                 // so the conditional picks one.
                 auto update = encrypting ? t.F()->C_EncryptUpdate : t.F()->C_DecryptUpdate;
                 auto final = encrypting ? t.F()->C_EncryptFinal : t.F()->C_DecryptFinal;
                 rv = update(t.m_session, in, 0, out, &length);
                 if (rv != CKR_OK) return rv;
                 if (length != 0) return CKR_GENERAL_ERROR;
                 length = sizeof out;
                 rv = update(t.m_session, in, sizeof in, out, &length);
                 if (rv != CKR_OK) return rv;
                 length = sizeof out;
                 rv = final(t.m_session, out, &length);
                 if (rv != CKR_OK) return rv;
             }
             return CKR_OK;
         },
         {CKR_OK}},
    };
    // SCOPED_TRACE and the streamed name both name the failing row, and the loop continues after a
    // mismatch, so one run reports every row that differs.
    for (const BoundaryCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_THAT(row.call(*this), AnyOfArray(row.expected)) << row.name;
    }
    // Nothing above logged anyone in or out.
    CK_SESSION_INFO info{};
    // After every row has run, the session must still hold the user login it started with.
    ASSERT_EQ(F()->C_GetSessionInfo(m_session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

// The remember-only bit never reaches a session: a public session stays public and keeps
// no SO PIN for a later C_InitPIN.
TEST_F(BoundaryCases, AnUncheckedSoLoginLeavesThePublicSessionPublic) {
    // Logging out first makes the session public, so any later change of state could come only
    // from the login below.
    ASSERT_EQ(F()->C_Logout(m_session), CKR_OK);
    // The PIN is also wrong, so the refusal must come from the user type before any PIN is
    // checked.
    EXPECT_EQ(Login(0x80 | CKU_SO, "wrong", 5), CKR_USER_TYPE_INVALID);
    CK_SESSION_INFO info{};
    ASSERT_EQ(F()->C_GetSessionInfo(m_session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    // C_InitPIN needs an SO session. CKR_USER_NOT_LOGGED_IN shows the refused login left no SO
    // state behind.
    std::string pin = "USER-0000";
    EXPECT_EQ(F()->C_InitPIN(m_session, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()),
              CKR_USER_NOT_LOGGED_IN);
}

namespace {

// Each case pairs a module mechanism with the OpenSSL cipher that runs it. bAes picks the key and
// the IV length; bPadding turns OpenSSL's block padding on or off to match.
struct EmptyInputCase {
    CK_MECHANISM_TYPE mechanism;
    bool bAes;  // else 3DES
    const EVP_CIPHER* (*cipher)();
    bool bPadding;
};

// OpenSSL's answer to no input: the output of a whole run, or nothing when it refuses.
std::optional<Bytes> OpenSslOfNothing(const EmptyInputCase& row, const Bytes& key, bool encrypt) {
    // The context is freed by the deleter on every return, including the refusals.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    // Sixteen zero IV bytes match the zero IV the test gives the module. OpenSSL reads only the
    // cipher's IV length, 8 bytes for 3DES.
    const Bytes iv(16, 0);
    Bytes out(32);
    int length = 0, last = 0;
    if (!EVP_CipherInit_ex(context.get(), row.cipher(), nullptr, key.data(), iv.data(),
                           encrypt ? 1 : 0) ||
        !EVP_CIPHER_CTX_set_padding(context.get(), row.bPadding ? 1 : 0) ||
        !EVP_CipherUpdate(context.get(), out.data(), &length, nullptr, 0))
        return std::nullopt;
    // With padding, encrypting nothing still yields one full block of padding: 16 bytes for AES, 8
    // for 3DES. Decrypting nothing finds no block and fails, so the result is nullopt. Without
    // padding, both directions return 0 bytes.
    if (!EVP_CipherFinal_ex(context.get(), out.data() + length, &last)) return std::nullopt;
    // The update wrote length bytes and the final wrote last more, so this is the whole output.
    out.resize(length + last);
    return out;
}

}  // namespace

// No bytes in one part, or in an update and a final, give what OpenSSL gives: nothing for
// the modes without padding, one block of padding from an encryption with it. Where OpenSSL
// refuses, the module refuses too, with the length code for a single part, and ends the
// operation.
TEST_F(BoundaryCases, EmptyInputsAreAnsweredAsOpenSslAnswersThem) {
    // Three AES and three 3DES modes, each without padding or with CBC padding. Every case runs in
    // both directions, in one part and in parts.
    const EmptyInputCase rows[] = {
        {CKM_AES_ECB, true, EVP_aes_128_ecb, false},
        {CKM_AES_CBC, true, EVP_aes_128_cbc, false},
        {CKM_AES_CBC_PAD, true, EVP_aes_128_cbc, true},
        {CKM_DES3_ECB, false, EVP_des_ede3_ecb, false},
        {CKM_DES3_CBC, false, EVP_des_ede3_cbc, false},
        {CKM_DES3_CBC_PAD, false, EVP_des_ede3_cbc, true},
    };
    for (const EmptyInputCase& row : rows) {
        for (bool encrypt : {true, false}) {
            for (bool multiPart : {false, true}) {
                SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << row.mechanism
                                                << (encrypt ? " encrypting" : " decrypting")
                                                << (multiPart ? " in parts" : " in one part"));
                // The expected result is computed from the same raw key bytes the module's key
                // object holds.
                const std::optional<Bytes> expected =
                    OpenSslOfNothing(row, row.bAes ? m_aesValue : m_des3Value, encrypt);
                CK_BYTE iv[16] = {};
                // The IV is one block: 16 bytes for AES, 8 for 3DES. The ECB modes take no
                // parameter, so they are reset to none.
                CK_MECHANISM mechanism{row.mechanism, iv, row.bAes ? 16ul : 8ul};
                if (row.mechanism == CKM_AES_ECB || row.mechanism == CKM_DES3_ECB)
                    mechanism = {row.mechanism, nullptr, 0};
                const CK_OBJECT_HANDLE key = row.bAes ? m_aes : m_des3;
                ASSERT_EQ(encrypt ? F()->C_EncryptInit(m_session, &mechanism, key)
                                  : F()->C_DecryptInit(m_session, &mechanism, key),
                          CKR_OK);
                // A one-byte array gives a real pointer while the length passed is 0.
                CK_BYTE in[1] = {};
                Bytes out(32);
                CK_ULONG length = out.size();
                CK_RV rv = CKR_OK;
                if (!multiPart) {
                    rv = encrypt ? F()->C_Encrypt(m_session, in, 0, out.data(), &length)
                                 : F()->C_Decrypt(m_session, in, 0, out.data(), &length);
                } else {
                    rv = encrypt ? F()->C_EncryptUpdate(m_session, in, 0, out.data(), &length)
                                 : F()->C_DecryptUpdate(m_session, in, 0, out.data(), &length);
                    // An update of nothing must succeed with 0 bytes in every mode, so the verdict
                    // comes only at the final.
                    ASSERT_EQ(rv, CKR_OK);
                    EXPECT_EQ(length, 0u);
                    length = out.size();
                    rv = encrypt ? F()->C_EncryptFinal(m_session, out.data(), &length)
                                 : F()->C_DecryptFinal(m_session, out.data(), &length);
                }
                // When OpenSSL produced output, the module must return it byte for byte. Otherwise
                // the refusal code depends on direction and on single or multi-part use.
                if (expected) {
                    ASSERT_EQ(rv, CKR_OK);
                    out.resize(length);
                    EXPECT_EQ(out, *expected);
                } else if (encrypt || !multiPart) {
                    EXPECT_EQ(rv, encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE);
                } else {
                    // The block engine finds no padding block to take off.
                    EXPECT_THAT(rv, testing::AnyOf(CKR_ENCRYPTED_DATA_LEN_RANGE,
                                                   CKR_ENCRYPTED_DATA_INVALID));
                }
                // The operation has ended either way.
                length = out.size();
                // Whether the call succeeded or was refused, another final must find no operation,
                // so the failure ended it.
                EXPECT_EQ(encrypt ? F()->C_EncryptFinal(m_session, out.data(), &length)
                                  : F()->C_DecryptFinal(m_session, out.data(), &length),
                          CKR_OPERATION_NOT_INITIALIZED);
            }
        }
    }
}

// A raw RSA signature of fewer bytes than the modulus is the signature of those bytes with
// zeros in front, as OpenSSL's public operation shows.
TEST_F(BoundaryCases, ARawSignatureOfAShortInputIsThatOfTheInputWithLeadingZeros) {
    std::vector<CK_BYTE> signature;
    // Twenty bytes of 0x5C, far under the 128-byte modulus.
    ASSERT_EQ(Sign(CKM_RSA_X_509, 20, &signature), CKR_OK);
    ASSERT_EQ(signature.size(), kModulusBytes);
    CK_BYTE modulus[kModulusBytes];
    CK_ATTRIBUTE read{CKA_MODULUS, modulus, sizeof modulus};
    ASSERT_EQ(F()->C_GetAttributeValue(m_session, m_rsaPublic, &read, 1), CKR_OK);
    // A public key rebuilt from the modulus the module reports, with exponent 65537.
    const PkeyPtr key = PublicPkey(Bytes(modulus, modulus + read.ulValueLen), {1, 0, 1});
    // 108 zero bytes, and resize then appends 20 bytes of 0x5C, giving 128 bytes in all.
    Bytes expected(kModulusBytes - 20, 0);
    expected.resize(kModulusBytes, 0x5C);
    EXPECT_EQ(OpenSslPublicRaw(key.get(), Bytes(signature.begin(), signature.end())), expected);
}

// A generated pair's public exponent reads as PKCS#11 writes numbers: big-endian, without
// leading zeros.
TEST_F(BoundaryCases, AGeneratedKeysPublicExponentHasNoLeadingZeros) {
    // Both halves carry CKA_PUBLIC_EXPONENT, and each must report it the same way.
    for (CK_OBJECT_HANDLE key : {m_rsaPublic, m_rsaPrivate}) {
        // The buffer is a whole modulus long, so a padded exponent would fit and show up in
        // ulValueLen.
        CK_BYTE exponent[kModulusBytes] = {};
        CK_ATTRIBUTE read{CKA_PUBLIC_EXPONENT, exponent, sizeof exponent};
        ASSERT_EQ(F()->C_GetAttributeValue(m_session, key, &read, 1), CKR_OK);
        // Exactly three bytes, 01 00 01. A value such as 00 01 00 01 would fail.
        EXPECT_EQ(Bytes(exponent, exponent + read.ulValueLen), Bytes({0x01, 0x00, 0x01}));
    }
}

// PKCS#1 v1.5 pads an empty message as any other: the card's raw private operation shows
// the block 00 02, non-zero padding, 00 and no message.
TEST_F(BoundaryCases, AnEmptyMessageEncryptsUnderPkcs1) {
    CK_MECHANISM pkcs1{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(F()->C_EncryptInit(m_session, &pkcs1, m_rsaPublic), CKR_OK);
    CK_BYTE none[1] = {};
    Bytes cipher(kModulusBytes);
    CK_ULONG length = cipher.size();
    // Zero bytes of message, through a non-null pointer.
    ASSERT_EQ(F()->C_Encrypt(m_session, none, 0, cipher.data(), &length), CKR_OK);
    // PKCS#1 encryption output is always one modulus long, 128 bytes.
    ASSERT_EQ(length, kModulusBytes);

    // Raw decryption undoes only the RSA step, so the padded block shows as it is.
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    ASSERT_EQ(F()->C_DecryptInit(m_session, &raw, m_rsaPrivate), CKR_OK);
    Bytes block(kModulusBytes);
    length = block.size();
    ASSERT_EQ(F()->C_Decrypt(m_session, cipher.data(), cipher.size(), block.data(), &length),
              CKR_OK);
    block.resize(length);
    // A raw result may come without its leading zero byte.
    if (block.size() == kModulusBytes - 1) block.insert(block.begin(), 0);
    // 128 = 2 header bytes + 125 padding bytes + 1 separator + 0 message bytes.
    ASSERT_EQ(block.size(), kModulusBytes);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    // Bytes 2 through 126 are the padding, and none may be zero.
    EXPECT_TRUE(std::all_of(block.begin() + 2, block.end() - 1, [](CK_BYTE b) { return b != 0; }));
    // With no message, the separator is the final byte.
    EXPECT_EQ(block.back(), 0x00);

    // Decrypting the same ciphertext under PKCS#1 must strip the padding and return nothing.
    ASSERT_EQ(F()->C_DecryptInit(m_session, &pkcs1, m_rsaPrivate), CKR_OK);
    Bytes plain(kModulusBytes);
    length = plain.size();
    EXPECT_EQ(F()->C_Decrypt(m_session, cipher.data(), cipher.size(), plain.data(), &length),
              CKR_OK);
    EXPECT_EQ(length, 0u);
}

// The card holds ten containers: the fixture's pair and nine more fill them, and another
// pair finds no room, which is no device fault.
TEST_F(BoundaryCases, AKeyPairBeyondTheContainersFindsNoRoom) {
    // Token pairs of 1024 bits. GenerateRsaPair keeps each one, so every success fills a
    // container.
    const std::vector<CK_ATTRIBUTE> publicTemplate = {{CKA_TOKEN, &g_yes, sizeof g_yes},
                                                      {CKA_VERIFY, &g_yes, sizeof g_yes},
                                                      {CKA_MODULUS_BITS, &g_bits, sizeof g_bits}};
    // made runs from 1 to 9, which gives nine pairs. With the fixture's pair, that makes ten.
    for (int made = 1; made < 10; ++made) {
        SCOPED_TRACE(made);
        ASSERT_EQ(GenerateRsaPair(m_session, publicTemplate), CKR_OK);
    }
    // The eleventh pair must be refused with CKR_DEVICE_MEMORY.
    EXPECT_EQ(GenerateRsaPair(m_session, publicTemplate), CKR_DEVICE_MEMORY);
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE wanted{CKA_CLASS, &privateClass, sizeof privateClass};
    // The array has room for 16, more than the 10 expected, so one C_FindObjects call returns them
    // all.
    CK_OBJECT_HANDLE found[16];
    CK_ULONG count = 0;
    ASSERT_EQ(F()->C_FindObjectsInit(m_session, &wanted, 1), CKR_OK);
    ASSERT_EQ(F()->C_FindObjects(m_session, found, std::size(found), &count), CKR_OK);
    ASSERT_EQ(F()->C_FindObjectsFinal(m_session), CKR_OK);
    // Ten private keys: the failed generation left no private key behind.
    EXPECT_EQ(count, 10u);
}
