// A secret key: a DES, triple DES, AES, SM1, SM4 or SSF33 key in a session key of the
// token, or a generic secret in a value-only key. The object owns its key, which never goes
// to the card: a secret key marked CKA_TOKEN lives as long as the token's object list.
#pragma once

#include "softcrypto/AlgorithmId.h"
#include "token/objects/ObjKey.h"

class CSecretKeyObj final : public CObjKey {
public:
    explicit CSecretKeyObj(IToken* token) : CObjKey(token) {}
    // Releases the key.
    ~CSecretKeyObj() override;
    CSecretKeyObj& operator=(const CSecretKeyObj&) = delete;

    // Lends the key: the object keeps it (*release is false). CKR_OPERATION_NOT_INITIALIZED
    // before a key was made.
    CK_RV GetKey(IKey** key, bool* release) override;
    // The key length in bytes.
    CK_RV GetObjectSize(CK_ULONG* size) const override;
    // A new object with its own duplicate of the key.
    CK_RV Clone(QXK310::CObject** clone) const override;
    CK_RV IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                              CK_ULONG count) const override;
    // Creation imports CKA_VALUE into a new key; generation makes one of CKA_VALUE_LEN
    // bytes. CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE are fixed then and never raised
    // afterwards.
    CK_RV SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                       ContainerKeyBlock* keyBlock) override;

protected:
    CK_RV _ValidateAttribute(ObjectAttrOperation code,
                             const CK_ATTRIBUTE& attribute) const override;
    // CKA_VALUE only while the key is neither sensitive nor unextractable.
    CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const override;
    bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const override;

private:
    struct SecretValues {
        KeyValues key;
        CK_BBOOL bSensitive;
        CK_BBOOL bEncrypt;
        CK_BBOOL bDecrypt;
        CK_BBOOL bSign;
        CK_BBOOL bVerify;
        CK_BBOOL bWrap;
        CK_BBOOL bUnwrap;
        CK_BBOOL bExtractable;
    };

    // The same attributes, without a key yet.
    CSecretKeyObj(const CSecretKeyObj& source);

    SecretValues _SecretValues() const;
    CK_RV _ReadSecretValues(const CAttributeMap& map, SecretValues* values) const;
    void _ApplySecretValues(const SecretValues& values);
    // The key of the algorithm in place of the present one; CKR_HOST_MEMORY when none
    // could be made.
    CK_RV _MakeKey(STDALGID algId);
    CK_RV _SetAttrValueForCreate(const std::uint8_t* value, CK_ULONG length);
    CK_RV _SetAttrValueForGen(const CAttributeMap& map, const CK_ATTRIBUTE* attributes,
                              CK_ULONG count);
    // A generic secret of the length from the card's random numbers.
    CK_RV _GenerateValue(CK_ULONG length);
    // The flags' rules: wrapping needs encryption, unwrapping decryption, and the key has a
    // use in each direction.
    static bool _IsConsistent(const SecretValues& values);

    CK_BBOOL m_bSensitive = CK_FALSE;
    CK_BBOOL m_bEncrypt = CK_TRUE;
    CK_BBOOL m_bDecrypt = CK_TRUE;
    CK_BBOOL m_bSign = CK_TRUE;
    CK_BBOOL m_bVerify = CK_TRUE;
    CK_BBOOL m_bWrap = CK_TRUE;
    CK_BBOOL m_bUnwrap = CK_TRUE;
    CK_BBOOL m_bExtractable = CK_TRUE;
    CK_BBOOL m_bAlwaysSensitive = CK_FALSE;
    CK_BBOOL m_bNeverExtractable = CK_FALSE;
    CK_ULONG m_ulValueLen = 0;
    IKey* m_pIKey = nullptr;
};
