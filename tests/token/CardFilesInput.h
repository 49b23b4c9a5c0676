// The readers of what the token takes from card files when it loads, over arbitrary bytes,
// for the seed test and the fuzz target alike: DER items of certificates and public keys,
// PKCS#1 v1.5 blocks the card deciphers, SM2 public-key encodings, certificates with the
// subject and identifier kept of them, public key files, the answers of secure reads, the
// key blocks of container records and the SM2 ciphers the card returns. The first byte picks the
// reader, the rest is its input.
#pragma once

#include <cstddef>
#include <cstdint>

enum CardFilesReader : std::uint8_t {
    kDerItems,
    kPkcs1Block,
    kSm2PublicKey,
    // A byte giving the key block's recorded identifier length (modulo 32), then the DER.
    kCardCertificate,
    kPublicKeyFile,
    // The length asked (1 + byte modulo 240), a byte whose low bit appends the right MAC,
    // then the answer.
    kSecureReadAnswer,
    // The key block of the pair, then the key block of the object list, zero-filled.
    kKeyBlockIdentity,
    // The length of C2, a byte whose low bit picks the order C1 C2 C3, then the cipher.
    kSm2CipherBlob,
    kCardFilesReaderCount
};

// False when a reader answers what no input may give: an item or a modulus outside the
// bytes, decoded data longer than the block leaves room for, a value beyond its field, a
// secure read that opens with a wrong MAC or deciphers other bytes than the card sent.
bool ReadCardFilesInput(const std::uint8_t* data, std::size_t size);
