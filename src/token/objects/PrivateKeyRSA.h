// An RSA private key of 1024 or 2048 bits. A token key is the private half of a key pair
// of a container: its components go to the card's private key file under secure messaging
// and never come back; the object keeps the record's attributes of the half. A session key
// keeps its secret components in the secure pool, wiped when the object goes.
#pragma once

#include <vector>

#include "platform/SecurePool.h"
#include "softcrypto/SoftRsaKey.h"
#include "token/objects/PrivateKey.h"

struct ContainerInfoRecord;
struct KeyPairPlace;

class CPrivateKeyRSA final : public CPrivateKey {
public:
    explicit CPrivateKeyRSA(IToken* token);
    ~CPrivateKeyRSA() override = default;
    CPrivateKeyRSA& operator=(const CPrivateKeyRSA&) = delete;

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
    // rebuilt from its file. Generate: the private half of a pair its public half made.
    // Copy: the copy keeps what it was given, in the session.
    CK_RV SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                       ContainerKeyBlock* keyBlock) override;
    // The record's attributes of the private half, when the template names one of them.
    CK_RV WriteBack(const CAttributeMap& map);

protected:
    CK_RV _RemoveStoredCopy() override;
    CK_RV _ValidateAttribute(ObjectAttrOperation code,
                             const CK_ATTRIBUTE& attribute) const override;
    // The private components only from a key neither sensitive nor unextractable.
    CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const override;
    bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const override;

private:
    // The secret numbers of a key given whole, big-endian and right-aligned as the software
    // key records hold them.
    struct SecretComponents {
        std::uint8_t exponent[kSoftRsaModulusBytes];        // d
        std::uint8_t prime[2][kSoftRsaPrimeBytes];          // p, q
        std::uint8_t primeExponent[2][kSoftRsaPrimeBytes];  // d mod (p-1), d mod (q-1)
        std::uint8_t coefficient[kSoftRsaPrimeBytes];       // q^-1 mod p
    };
    // Empty, or the key's one set of secret numbers: in the secure pool, wiped when let go.
    using SecretStore = std::vector<SecretComponents, CSecurePoolAllocator<SecretComponents>>;

    // Throws std::bad_alloc when the pool has no room for the secret numbers.
    CPrivateKeyRSA(const CPrivateKeyRSA& source) = default;

    CK_ULONG _ModulusLength() const { return m_key.bits / 8; }
    CK_ULONG _PrimeLength() const { return m_key.bits / 16; }
    // The components of the template into the key record.
    CK_RV _ReadComponents(const CAttributeMap& map);
    CK_RV _SetAttrValueForCreate(const CAttributeMap& map);
    // A token key of the modulus of a card pair: the half written when the pair lacks it,
    // else the object stands for the card's half.
    CK_RV _BindToPair(const CAttributeMap& map, const KeyPairPlace& place);
    // The public half present in pair k of the record must have this key's modulus.
    CK_RV _CheckPublicHalf(const ContainerInfoRecord& record, const KeyPairPlace& place);
    CK_RV _WritePrivateKeyToSCard(ContainerInfoRecord* record, bool created, const char* name,
                                  const KeyPairPlace& place, std::uint8_t usage);
    // A key rebuilt from the card: the record's attributes of the half, and the modulus of
    // the pair's public key, which tells it apart from a key that takes its files later.
    CK_RV _ReadKeyAttrFromSCard(const ContainerKeyBlock* keyBlock);
    // The private key file: 'p', 'q', 'P', 'Q', 'I', then 'n' and 'e'.
    CK_RV _RRSAPPrivateKeyToStdPrivBLOB(std::uint8_t* file, std::uint32_t* length) const;
    // The pair's public key file, 'n' and 'e', for a pair that has no public half yet: a
    // certificate finds the pair of its key by it.
    CK_RV _WritePublicKeyFile(std::uint16_t fileId) const;
    void _WriteKeyBlock(ContainerKeyBlock* block, bool withIdentity) const;
    // The record's attributes of the private half, all of them.
    CK_RV _WriteKeyBlockToCard();
    // The last write of a generated pair: this half's uses join the record that the public
    // half reserved, and the pair becomes present in the same write, so that a generation
    // cut short leaves no pair rather than one whose private half lacks its uses.
    CK_RV _MakeGeneratedPairPresent();
    // The card keeps a token key's secret numbers; the object lets its own go, wiped.
    void _ForgetSecret() { SecretStore().swap(m_secret); }

    SoftRSAPublicKey m_key;  // the bits, the modulus and the public exponent
    SecretStore m_secret;
};
