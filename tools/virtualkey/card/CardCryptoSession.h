// The keys and operations the card holds only while it is powered: the keys chosen or
// loaded for the asymmetric commands with their chained data, the temporary keys of key
// agreements, the three session-key slots with their operations, and the digest.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "virtualkey/card/BlockCiphers.h"
#include "virtualkey/card/CardKeys.h"
#include "virtualkey/card/CardSm2.h"
#include "virtualkey/card/DataChain.h"

// Where a key came from: the host, or a key file or key record of an application, whose
// use needs that application current and its user PIN verified.
struct KeyOrigin {
    bool bFromFile = false;
    std::uint16_t dfId = 0;
};

// A key chosen for a command family.
struct ChosenKey {
    CardKey key;
    KeyOrigin origin;
};

struct Sm2DecryptionStart {
    Sm2Key key;
    KeyOrigin origin;
    Sm2Point c1{};
    std::array<std::uint8_t, kSm3Length> c3{};
};

// A temporary key pair of an agreement, found again by the value handed out with it.
struct AgreementEntry {
    std::array<std::uint8_t, 32> value{};
    Sm2Key temporaryKey;
};
inline constexpr std::size_t kMaxAgreements = 8;

struct SessionKeySlot {
    CCardBlockCipher cipher;
    std::optional<CipherOperation> operation;  // started by 80 A2 80 00
    SecretBytes ofbRegister;                   // of the one-shot command 80 BC
};
inline constexpr std::size_t kSessionKeySlots = 3;

// The e-seal cipher: SM4 under an e-seal key of the current application.
struct ESealOperation {
    CCardBlockCipher cipher;
    CipherOperation operation;
    KeyOrigin origin;
};
// What 80 A2 01 00 continues: a slot's operation, or the e-seal one.
inline constexpr std::size_t kESealOperation = kSessionKeySlots;

struct DigestState {
    struct ContextFree {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::uint8_t algorithm = 0;  // P1 of the digest commands
    std::unique_ptr<EVP_MD_CTX, ContextFree> context;
};

struct CardCryptoSession {
    // 80 CA and 00 CB: the private key and the data it signs or deciphers.
    std::optional<ChosenKey> privateKey;
    CDataChain privateKeyLoad;
    CDataChain privateData;
    // 80 C6: the key of the raw RSA commands and their data.
    std::optional<ChosenKey> rsaKey;
    CDataChain rsaKeyLoad;
    CDataChain rsaData;
    // 80 EA and 80 E8: SM2 encryption and decryption in progress.
    std::optional<Sm2EncryptionStart> sm2Encryption;
    CDataChain sm2Plaintext;
    std::optional<Sm2DecryptionStart> sm2Decryption;
    CDataChain sm2Ciphertext;
    // 80 CE 00: the pair being handed out item by item.
    std::optional<RsaKey> handedOutPair;
    std::deque<AgreementEntry> agreements;
    std::array<std::optional<SessionKeySlot>, kSessionKeySlots> sessionKeys;
    std::optional<ESealOperation> eseal;
    // The operation started last: a slot number or kESealOperation.
    std::optional<std::size_t> currentOperation;
    DigestState digest;
};
