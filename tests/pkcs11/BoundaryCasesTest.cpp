// What the built module answers a caller who gets the call wrong, on a formatted key served
// as /dev/hidraw0: login types and PIN lengths it must not take, input templates whose
// lengths lie, and the return codes PKCS#11 names for bad ciphertexts, wrapped keys and
// keys of the wrong kind. One table; each row is one call on keys the fixture made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"

namespace {

using testing::AnyOfArray;

constexpr const char* kLabel = "Boundary";
constexpr CK_ULONG kModulusBytes = 128;

class BoundaryCases : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, kLabel));
        LoadAndInitialize();
        m_slot = SlotOf(kLabel);
        ASSERT_NE(m_slot, 0u);
        m_session = OpenSession(m_slot, true);
        ASSERT_NO_FATAL_FAILURE(MakeKeys());
    }

public:
    // What the rows of the table call.
    void MakeKeys() {
        CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = kModulusBytes * 8;
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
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
        std::vector<CK_BYTE> value(16, 0x42);
        CK_ATTRIBUTE aesTemplate[] = {
            {CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aes, sizeof aes},
            {CKA_ENCRYPT, &yes, sizeof yes},     {CKA_DECRYPT, &yes, sizeof yes},
            {CKA_WRAP, &yes, sizeof yes},        {CKA_UNWRAP, &yes, sizeof yes},
            {CKA_EXTRACTABLE, &yes, sizeof yes}, {CKA_VALUE, value.data(), value.size()}};
        ASSERT_EQ(F()->C_CreateObject(m_session, aesTemplate, std::size(aesTemplate), &m_aes),
                  CKR_OK);

        CK_OBJECT_CLASS data = CKO_DATA;
        std::string label = "Plain data";
        CK_ATTRIBUTE dataTemplate[] = {{CKA_CLASS, &data, sizeof data},
                                       {CKA_LABEL, label.data(), label.size()},
                                       {CKA_VALUE, value.data(), value.size()}};
        ASSERT_EQ(F()->C_CreateObject(m_session, dataTemplate, std::size(dataTemplate), &m_data),
                  CKR_OK);
    }

    CK_FUNCTION_LIST* F() const { return m_pFunctions; }

    CK_RV Login(CK_USER_TYPE type, const std::string& pin, CK_ULONG length) {
        std::string text = pin;
        return F()->C_Login(m_session, type, reinterpret_cast<CK_UTF8CHAR*>(text.data()), length);
    }

    // A data object made from the template, destroyed again when one was made.
    CK_RV CreateData(std::vector<CK_ATTRIBUTE> attributes) {
        CK_OBJECT_HANDLE made = 0;
        const CK_RV rv =
            F()->C_CreateObject(m_session, attributes.data(), attributes.size(), &made);
        if (made) F()->C_DestroyObject(m_session, made);
        return rv;
    }

    CK_RV Decrypt(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, std::vector<CK_BYTE> input) {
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
        std::vector<CK_BYTE> out(512);
        CK_ULONG length = out.size();
        return F()->C_WrapKey(m_session, &mechanism, wrappingKey, key, out.data(), &length);
    }

    CK_SLOT_ID m_slot = 0;
    CK_SESSION_HANDLE m_session = 0;
    CK_OBJECT_HANDLE m_rsaPublic = 0;
    CK_OBJECT_HANDLE m_rsaPrivate = 0;
    CK_OBJECT_HANDLE m_aes = 0;
    CK_OBJECT_HANDLE m_data = 0;
};

struct BoundaryCase {
    const char* name;
    std::function<CK_RV(BoundaryCases&)> call;
    std::vector<CK_RV> expected;
};

// Values a template row points at; they outlive the calls.
CK_OBJECT_CLASS g_dataClass = CKO_DATA;
CK_BBOOL g_yes = CK_TRUE;
CK_BYTE g_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
CK_ULONG g_bits = 1024;

}  // namespace

TEST_F(BoundaryCases, EachBadCallGetsTheCodePkcs11NamesForIt) {
    const std::vector<BoundaryCase> cases = {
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
             return t.CreateData({{CKA_CLASS, &g_dataClass, sizeof g_dataClass},
                                  {CKA_VALUE, g_bytes, ~CK_ULONG{0}}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"value length beyond any card file",
         [](auto& t) {
             return t.CreateData({{CKA_CLASS, &g_dataClass, sizeof g_dataClass},
                                  {CKA_VALUE, g_bytes, CK_ULONG{1} << 40}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"null value with a length",
         [](auto& t) {
             return t.CreateData(
                 {{CKA_CLASS, &g_dataClass, sizeof g_dataClass}, {CKA_LABEL, nullptr, 5}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"one-byte class",
         [](auto& t) {
             return t.CreateData({{CKA_CLASS, &g_dataClass, 1}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"four-byte boolean",
         [](auto& t) {
             CK_ULONG wide = CK_TRUE;
             return t.CreateData(
                 {{CKA_CLASS, &g_dataClass, sizeof g_dataClass}, {CKA_TOKEN, &wide, sizeof wide}});
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"search for a one-byte class",
         [](auto& t) {
             CK_ATTRIBUTE wanted{CKA_CLASS, &g_dataClass, 1};
             const CK_RV rv = t.F()->C_FindObjectsInit(t.m_session, &wanted, 1);
             if (rv == CKR_OK) t.F()->C_FindObjectsFinal(t.m_session);
             return rv;
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"label set with a length of all ones",
         [](auto& t) {
             CK_ATTRIBUTE label{CKA_LABEL, g_bytes, ~CK_ULONG{0}};
             return t.F()->C_SetAttributeValue(t.m_session, t.m_data, &label, 1);
         },
         {CKR_ATTRIBUTE_VALUE_INVALID}},
        {"key pair with four-byte modulus bits",
         [](auto& t) {
             CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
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
             CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
             if (CK_RV rv = t.F()->C_EncryptInit(t.m_session, &mechanism, t.m_rsaPublic)) return rv;
             std::vector<CK_BYTE> data(kModulusBytes - 10, 0x33), out(kModulusBytes);
             CK_ULONG length = out.size();
             return t.F()->C_Encrypt(t.m_session, data.data(), data.size(), out.data(), &length);
         },
         {CKR_DATA_LEN_RANGE}},
        {"RSA ciphertext shorter than the modulus",
         [](auto& t) {
             return t.Decrypt(CKM_RSA_PKCS, t.m_rsaPrivate,
                              std::vector<CK_BYTE>(kModulusBytes - 1, 0x11));
         },
         {CKR_ENCRYPTED_DATA_LEN_RANGE}},
        {"RSA ciphertext without PKCS#1 padding",
         [](auto& t) {
             return t.Decrypt(CKM_RSA_PKCS, t.m_rsaPrivate, std::vector<CK_BYTE>(kModulusBytes, 0));
         },
         {CKR_ENCRYPTED_DATA_INVALID}},
        {"AES-CBC ciphertext of a partial block",
         [](auto& t) { return t.Decrypt(CKM_AES_CBC, t.m_aes, std::vector<CK_BYTE>(15, 0x11)); },
         {CKR_ENCRYPTED_DATA_LEN_RANGE}},
        {"AES-CBC-PAD ciphertext of a partial block",
         [](auto& t) {
             return t.Decrypt(CKM_AES_CBC_PAD, t.m_aes, std::vector<CK_BYTE>(17, 0x11));
         },
         {CKR_ENCRYPTED_DATA_LEN_RANGE}},
        {"AES-CBC-PAD ciphertext with a bad padding",
         [](auto& t) {
             // Zeros under the key: a last byte of 0 is no padding.
             CK_BYTE iv[16] = {};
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
             return t.Unwrap(CKM_RSA_PKCS, t.m_aes, std::vector<CK_BYTE>(kModulusBytes, 1));
         },
         {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT}},
        {"wrapped key shorter than the modulus",
         [](auto& t) {
             return t.Unwrap(CKM_RSA_PKCS, t.m_rsaPrivate,
                             std::vector<CK_BYTE>(kModulusBytes - 1, 1));
         },
         {CKR_WRAPPED_KEY_LEN_RANGE}},
        {"wrapped key without PKCS#1 padding",
         [](auto& t) {
             return t.Unwrap(CKM_RSA_PKCS, t.m_rsaPrivate, std::vector<CK_BYTE>(kModulusBytes, 0));
         },
         {CKR_WRAPPED_KEY_INVALID}},
        {"signing with a data object",
         [](auto& t) {
             CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
             return t.F()->C_SignInit(t.m_session, &mechanism, t.m_data);
         },
         {CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_HANDLE_INVALID}},
        {"copy with no handle to give back",
         [](auto& t) { return t.F()->C_CopyObject(t.m_session, t.m_data, nullptr, 0, nullptr); },
         {CKR_ARGUMENTS_BAD}},
        {"encrypt update into too small a buffer, then again",
         [](auto& t) {
             CK_BYTE iv[16] = {};
             CK_MECHANISM mechanism{CKM_AES_CBC, iv, sizeof iv};
             if (CK_RV rv = t.F()->C_EncryptInit(t.m_session, &mechanism, t.m_aes)) return rv;
             std::vector<CK_BYTE> data(32, 0x5A), out(32);
             CK_ULONG length = 16;
             CK_RV rv =
                 t.F()->C_EncryptUpdate(t.m_session, data.data(), data.size(), out.data(), &length);
             if (rv != CKR_BUFFER_TOO_SMALL || length != 32) return rv == CKR_OK ? CKR_CANCEL : rv;
             rv =
                 t.F()->C_EncryptUpdate(t.m_session, data.data(), data.size(), out.data(), &length);
             if (rv != CKR_OK) return rv;
             length = out.size();
             return t.F()->C_EncryptFinal(t.m_session, out.data(), &length);
         },
         {CKR_OK}},
    };
    for (const BoundaryCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_THAT(row.call(*this), AnyOfArray(row.expected)) << row.name;
    }
    // Nothing above logged anyone in or out.
    CK_SESSION_INFO info{};
    ASSERT_EQ(F()->C_GetSessionInfo(m_session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

// The remember-only bit never reaches a session: a public session stays public and keeps
// no SO PIN for a later C_InitPIN.
TEST_F(BoundaryCases, AnUncheckedSoLoginLeavesThePublicSessionPublic) {
    ASSERT_EQ(F()->C_Logout(m_session), CKR_OK);
    EXPECT_EQ(Login(0x80 | CKU_SO, "wrong", 5), CKR_USER_TYPE_INVALID);
    CK_SESSION_INFO info{};
    ASSERT_EQ(F()->C_GetSessionInfo(m_session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    std::string pin = "USER-0000";
    EXPECT_EQ(F()->C_InitPIN(m_session, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()),
              CKR_USER_NOT_LOGGED_IN);
}
