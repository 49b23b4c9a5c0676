// What a session's cryptographic operations see of key objects and keys, made small: an
// object with the attributes the session reads and the key it hands out, a key that acts
// as an RSA key, a symmetric engine or a secret value, and a session of a token that owns
// the objects.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "token/FakeTokenMgr.h"
#include "token/MockDevice.h"
#include "token/MockToken.h"
#include "token/keys/Key.h"
#include "token/objects/IObject.h"
#include "token/session/ISession.h"

using Bytes = std::vector<std::uint8_t>;

// A key object: CKA_CLASS and CKA_KEY_TYPE as CK_ULONG, the usage flags as CK_BBOOL, and a
// key that it keeps (the session releases nothing) unless it is told to give it away.
class CFakeKeyObject final : public IObject {
public:
    CFakeKeyObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, IKey* key) : m_pKey(key) {
        m_numbers[CKA_CLASS] = objectClass;
        m_numbers[CKA_KEY_TYPE] = keyType;
        for (CK_ATTRIBUTE_TYPE usage : {CKA_SIGN, CKA_VERIFY, CKA_ENCRYPT, CKA_DECRYPT})
            m_flags[usage] = CK_TRUE;
    }

    void SetFlag(CK_ATTRIBUTE_TYPE type, CK_BBOOL value) { m_flags[type] = value; }
    void Forget(CK_ATTRIBUTE_TYPE type) {
        m_flags.erase(type);
        m_numbers.erase(type);
    }
    // GetKey then hands out a copy the session must release.
    void GiveCopies() { m_bGiveCopies = true; }
    void FailGetKeyWith(CK_RV rv) { m_getKeyResult = rv; }

    CK_RV Destroy() override { return CKR_FUNCTION_NOT_SUPPORTED; }
    bool IsMatch(const CK_ATTRIBUTE*, CK_ULONG) const override { return false; }
    CK_RV GetKey(IKey** key, bool* release) override {
        if (m_getKeyResult != CKR_OK) return m_getKeyResult;
        if (!m_bGiveCopies) {
            *key = m_pKey;
            *release = false;
            return CKR_OK;
        }
        IKey* copy = nullptr;
        if (m_pKey->Duplicate(&copy) != QXR_OK) return CKR_GENERAL_ERROR;
        *key = copy;
        *release = true;
        return CKR_OK;
    }
    CK_RV Create(const CK_ATTRIBUTE*, CK_ULONG, ContainerKeyBlock*, TemplateOrigin) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV Generate(const CK_ATTRIBUTE*, CK_ULONG, TemplateOrigin) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV Modify(const CK_ATTRIBUTE*, CK_ULONG) override { return CKR_FUNCTION_NOT_SUPPORTED; }
    CK_RV Copy(const CK_ATTRIBUTE*, CK_ULONG, IObject**) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV GetObjectSize(CK_ULONG*) const override { return CKR_FUNCTION_NOT_SUPPORTED; }
    // Each value in exactly its own type's size.
    CK_RV GetAttributeValue(CK_ATTRIBUTE* attributes, CK_ULONG count) const override {
        CK_RV rv = CKR_OK;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_ATTRIBUTE& attribute = attributes[i];
            const CK_RV one = _Put(attribute);
            if (one != CKR_OK && rv == CKR_OK) rv = one;
        }
        return rv;
    }
    CK_RV SetAttributeValue(const CK_ATTRIBUTE*, CK_ULONG) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_OBJECT_HANDLE GetHandle() const override { return 1; }

private:
    template <typename Value>
    static CK_RV _Copy(const Value& value, CK_ATTRIBUTE& attribute) {
        if (!attribute.pValue) {
            attribute.ulValueLen = sizeof value;
            return CKR_OK;
        }
        if (attribute.ulValueLen < sizeof value) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(attribute.pValue, &value, sizeof value);
        attribute.ulValueLen = sizeof value;
        return CKR_OK;
    }
    CK_RV _Put(CK_ATTRIBUTE& attribute) const {
        if (auto flag = m_flags.find(attribute.type); flag != m_flags.end())
            return _Copy(flag->second, attribute);
        if (auto number = m_numbers.find(attribute.type); number != m_numbers.end())
            return _Copy(number->second, attribute);
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }

    IKey* m_pKey;
    std::map<CK_ATTRIBUTE_TYPE, CK_BBOOL> m_flags;
    std::map<CK_ATTRIBUTE_TYPE, CK_ULONG> m_numbers;
    bool m_bGiveCopies = false;
    CK_RV m_getKeyResult = CKR_OK;
};

// A key without a card. An RSA key's signature is its modulus of 0x5A bytes ending in the
// data it signed. A symmetric key enciphers by XOR with 0x11, adds a tail of 4 bytes 0xEE
// at every final, and, like the engines, ends its operation on any failure, a buffer too
// small among them. A secret key of another algorithm only gives its value.
class CFakeKey final : public CKey {
public:
    static constexpr std::uint32_t kTailLength = 4;

    CFakeKey(STDALGID algId, Bytes value = {})
        : CKey(nullptr, algId, kNoContainer, KEY_SPEC_NO_FILES), m_value(std::move(value)) {}

    // A copy counts itself among the copies alive until it is released.
    QXR Duplicate(IKey** key) override {
        auto* copy = new CFakeKey(m_dwAlgId, m_value);
        copy->m_pCopiesAlive = &m_nCopiesAlive;
        ++m_nCopiesAlive;
        *key = copy;
        return QXR_OK;
    }
    void Release() override {
        if (m_pCopiesAlive) --*m_pCopiesAlive;
        delete this;
    }

    QXR SetParam(std::uint32_t param, const std::uint8_t* data) override {
        std::uint32_t number = 0;
        switch (param) {
            case STD_KP_IV:
                // As the engines do: as many bytes as the IV has, whatever the caller gave.
                m_iv.assign(data, data + _IVLength());
                return QXR_OK;
            case STD_KP_MODE:
            case STD_KP_PADDING:
                std::memcpy(&number, data, sizeof number);
                (param == STD_KP_MODE ? m_dwMode : m_dwPadding) = number;
                return QXR_OK;
            default:
                return QXR_INVALID_PARAM;
        }
    }
    QXR GetParam(std::uint32_t param, std::uint8_t* out, std::uint32_t* length) override {
        std::uint32_t number = 0;
        if (param == STD_KP_IV && !_IsRsa()) {
            if (out) std::memcpy(out, m_iv.data(), std::min<std::size_t>(*length, m_iv.size()));
            *length = _IVLength();
            return QXR_OK;
        }
        if (param != STD_KP_BLOCKLEN || !_IsRsa()) return QXR_NOT_SUPPORTED;
        number = _ModulusLength() * 8;
        if (out) std::memcpy(out, &number, sizeof number);
        *length = sizeof number;
        return QXR_OK;
    }
    QXR Export(std::uint32_t, std::uint8_t* out, std::uint32_t* length) override {
        if (out && *length < m_value.size()) return QXR_BUFFER_TOO_SMALL;
        if (out) std::copy(m_value.begin(), m_value.end(), out);
        *length = static_cast<std::uint32_t>(m_value.size());
        return QXR_OK;
    }

    QXR Sign(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
             std::uint32_t* outLength) override {
        if (!_IsRsa()) return QXR_NOT_SUPPORTED;
        if (!out) {
            *outLength = _ModulusLength();
            return QXR_OK;
        }
        if (*outLength < _ModulusLength()) return QXR_BUFFER_TOO_SMALL;
        ++m_dwSignatures;
        const Bytes signature = SignatureOf(Bytes(data, data + length), _ModulusLength());
        std::copy(signature.begin(), signature.end(), out);
        *outLength = _ModulusLength();
        return QXR_OK;
    }
    QXR Verify(const std::uint8_t* data, std::uint32_t length, const std::uint8_t* signature,
               std::uint32_t signatureLength) override {
        if (!_IsRsa()) return QXR_NOT_SUPPORTED;
        const Bytes expected = SignatureOf(Bytes(data, data + length), _ModulusLength());
        return Bytes(signature, signature + signatureLength) == expected ? QXR_OK
                                                                         : QXR_SIGNATURE_INVALID;
    }

    QXR EncryptInit(std::uint32_t) override { return _Start(&m_bEncrypting); }
    QXR DecryptInit(std::uint32_t) override { return _Start(&m_bDecrypting); }
    QXR EncryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                      std::uint32_t* outLength, std::uint32_t) override {
        return _Step(&m_bEncrypting, in, inLength, out, outLength, false);
    }
    QXR DecryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                      std::uint32_t* outLength, std::uint32_t) override {
        return _Step(&m_bDecrypting, in, inLength, out, outLength, false);
    }
    QXR EncryptFinal(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                     std::uint32_t* outLength, std::uint32_t) override {
        return _Step(&m_bEncrypting, in, inLength, out, outLength, true);
    }
    QXR DecryptFinal(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                     std::uint32_t* outLength, std::uint32_t) override {
        return _Step(&m_bDecrypting, in, inLength, out, outLength, true);
    }

    static Bytes SignatureOf(const Bytes& data, std::uint32_t modulusLength) {
        Bytes signature(modulusLength, 0x5A);
        const std::size_t kept = std::min<std::size_t>(data.size(), modulusLength);
        std::copy(data.end() - static_cast<std::ptrdiff_t>(kept), data.end(),
                  signature.end() - static_cast<std::ptrdiff_t>(kept));
        return signature;
    }

    // What the key signs for data given to CKM_RSA_X_509: the number they make, one modulus
    // long with zeros in front.
    static Bytes RawSignatureOf(const Bytes& data, std::uint32_t modulusLength) {
        Bytes block(modulusLength - std::min<std::size_t>(data.size(), modulusLength), 0);
        block.insert(block.end(), data.begin(), data.end());
        return SignatureOf(block, modulusLength);
    }

    int CopiesAlive() const { return m_nCopiesAlive; }
    bool Encrypting() const { return m_bEncrypting; }
    bool Decrypting() const { return m_bDecrypting; }
    std::uint32_t Signatures() const { return m_dwSignatures; }
    std::uint32_t Mode() const { return m_dwMode; }
    std::uint32_t Padding() const { return m_dwPadding; }
    const Bytes& IV() const { return m_iv; }

private:
    bool _IsRsa() const { return m_dwAlgId == STD_ALG_RSA_1024 || m_dwAlgId == STD_ALG_RSA_2048; }
    std::uint32_t _IVLength() const {
        return m_dwAlgId >= STD_ALG_DES && m_dwAlgId <= STD_ALG_3DES ? 8 : 16;
    }
    std::uint32_t _ModulusLength() const { return m_dwAlgId == STD_ALG_RSA_1024 ? 128 : 256; }
    QXR _Start(bool* started) {
        m_bEncrypting = m_bDecrypting = false;
        *started = true;
        return QXR_OK;
    }
    QXR _Step(bool* started, const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
              std::uint32_t* outLength, bool final) {
        if (!*started) return QXR_KEY_OPERATION_NOT_INITIALIZED;
        const std::uint32_t produced = inLength + (final ? kTailLength : 0);
        if (!out) {
            *outLength = produced;
            return QXR_OK;
        }
        if (*outLength < produced) {
            *started = false;
            return QXR_BUFFER_TOO_SMALL;
        }
        for (std::uint32_t i = 0; i < inLength; ++i) out[i] = in[i] ^ 0x11;
        if (final) std::fill_n(out + inLength, kTailLength, 0xEE);
        *outLength = produced;
        if (final) *started = false;
        return QXR_OK;
    }

    Bytes m_value;
    Bytes m_iv;
    std::uint32_t m_dwMode = 0;
    std::uint32_t m_dwPadding = 0;
    bool m_bEncrypting = false;
    bool m_bDecrypting = false;
    std::uint32_t m_dwSignatures = 0;
    int m_nCopiesAlive = 0;
    int* m_pCopiesAlive = nullptr;  // the source's count, for a copy
};

// A session of a token whose object list the test fills; the token's device only carries
// the session's hashes.
class SessionFixture : public testing::Test {
protected:
    void SetUp() override {
        ON_CALL(m_token, GetTokenObjectList).WillByDefault(testing::ReturnRef(m_tokenObjects));
        ASSERT_EQ(ISession::CreateISession(&m_token, &m_pSession), CKR_OK);
    }
    void TearDown() override { delete m_pSession; }

    // An object of the token, reachable from the session.
    CFakeKeyObject* TokenObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, IKey* key) {
        m_objects.push_back(std::make_unique<CFakeKeyObject>(objectClass, keyType, key));
        m_tokenObjects.push_back(m_objects.back().get());
        return m_objects.back().get();
    }
    CFakeKey* Key(STDALGID algId, Bytes value = {}) {
        m_keys.push_back(std::make_unique<CFakeKey>(algId, std::move(value)));
        return m_keys.back().get();
    }

    CFakeTokenMgr m_manager;
    testing::NiceMock<MockToken> m_token{"", new testing::NiceMock<MockDevice>()};
    std::list<IObject*> m_tokenObjects;
    std::vector<std::unique_ptr<CFakeKeyObject>> m_objects;
    std::vector<std::unique_ptr<CFakeKey>> m_keys;
    ISession* m_pSession = nullptr;
};
