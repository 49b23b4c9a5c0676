// An RSA public key of 1024 or 2048 bits. A token key is the public half of a key pair of a
// container: it is generated there, imported there, rebuilt from there, and taken off
// the container when it is destroyed.
#pragma once

#include "softcrypto/SoftRsaKey.h"
#include "token/objects/PublicKey.h"

struct ContainerInfoRecord;

class CPublicKeyRSA final : public CPublicKey {
public:
    explicit CPublicKeyRSA(IToken* token);
    CPublicKeyRSA& operator=(const CPublicKeyRSA&) = delete;

    // The pair's key on the card, released by the caller (*release true). A session key
    // has none (CKR_FUNCTION_NOT_SUPPORTED), a token key not on the card
    // CKR_KEY_HANDLE_INVALID.
    CK_RV GetKey(IKey** key, bool* release) override;
    // The size of the key record, whatever the key length.
    CK_RV GetObjectSize(CK_ULONG* size) const override;
    CK_RV Clone(QXK310::CObject** clone) const override;
    CK_RV IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                              CK_ULONG count) const override;
    // Set: the key block of the card follows. Create: an imported key, or a token key
    // rebuilt from its file. Generate: a new pair on the card in the container the label
    // names.
    CK_RV SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                       ContainerKeyBlock* keyBlock) override;

protected:
    CK_RV _RemoveStoredCopy() override;
    CK_RV _ValidateAttribute(ObjectAttrOperation code,
                             const CK_ATTRIBUTE& attribute) const override;
    CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const override;
    bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const override;

private:
    CPublicKeyRSA(const CPublicKeyRSA& source) = default;

    CK_ULONG _ModulusLength() const { return m_key.bits / 8; }
    const std::uint8_t* _Modulus() const;
    CK_RV _SetAttrValueForGen(const CAttributeMap& map);
    CK_RV _SetAttrValueForCreate(const CAttributeMap& map);
    // The key half into pair k of container index, its record made or completed.
    CK_RV _WritePubKeyToSCard(ContainerInfoRecord* record, bool created, const char* name,
                              std::uint32_t index);
    // The key block's attributes of the public half, when the template names one of them.
    CK_RV _UpdateAttrToSCard(const CAttributeMap& map);
    // The record's attributes of the half.
    CK_RV _ReadKeyAttrFromSCard(const ContainerKeyBlock* keyBlock);
    // A key rebuilt from the card reads its modulus from its file as it is listed: the
    // modulus tells it apart from a key that takes its files later. A key the card cannot
    // make is none.
    CK_RV _ReadModulusFromSCard();
    // The modulus of the pair's key, as its public key file holds it.
    CK_RV _TakeModulusOf(IKey* key);
    // The public key file: 'n' and 'e'.
    CK_RV _RRSAPPublicKeyToStdPubBLOB(std::uint8_t* file, std::uint32_t* length) const;
    void _WriteKeyBlock(ContainerKeyBlock* block, bool withIdentity) const;

    SoftRSAPublicKey m_key;
};
