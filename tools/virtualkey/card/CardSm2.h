// SM2 on the recommended curve as the card runs it. A signature is r || s over a 32-byte
// hash taken as it stands (the card computes no Z). A ciphertext is C1 (X || Y) || C2 || C3
// with C3 = SM3(x2 || M || y2). Key agreement follows GM/T 0003.3 without the optional
// confirmation hashes, the key derived with the SM3 KDF.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "virtualkey/card/CardKeys.h"

inline constexpr std::size_t kSm2PointLength = 2 * kSm2FieldLength;
inline constexpr std::size_t kSm2SignatureLength = 2 * kSm2FieldLength;
inline constexpr std::size_t kSm3Length = 32;

using Sm2Point = std::array<std::uint8_t, kSm2PointLength>;

// A key pair: d in [1, n - 2] and its point.
std::optional<Sm2Key> GenerateSm2Key();
// x and y of the point of d.
bool CompleteSm2Key(Sm2Key& key);
// An SM2 public key from X || Y; nullopt for a point not on the curve.
std::optional<Sm2Key> Sm2KeyFromPoint(std::span<const std::uint8_t> point);
Sm2Point PointOf(const Sm2Key& key);

std::optional<std::array<std::uint8_t, kSm2SignatureLength>> Sm2Sign(
    const Sm2Key& key, std::span<const std::uint8_t> hash);
bool Sm2Verify(const Sm2Key& key, std::span<const std::uint8_t> hash,
               std::span<const std::uint8_t> signature);

// Encryption in the two steps the card's commands split it into: C1 and the point the
// key stream comes from while the message is still unknown, then C2 || C3.
struct Sm2EncryptionStart {
    Sm2Point c1;
    SecretBytes sharedPoint;  // x2 || y2
};
std::optional<Sm2EncryptionStart> Sm2BeginEncryption(const Sm2Key& publicKey);
// nullopt when the key stream is all zero (the sender starts again with another k).
std::optional<std::vector<std::uint8_t>> Sm2FinishEncryption(const SecretBytes& sharedPoint,
                                                             std::span<const std::uint8_t> message);
// nullopt when C1 is not a point of the curve or C3 does not match.
std::optional<SecretBytes> Sm2Decrypt(const Sm2Key& privateKey, std::span<const std::uint8_t> c1,
                                      std::span<const std::uint8_t> c3,
                                      std::span<const std::uint8_t> c2);

// The shared key of one side of an agreement: its own static and temporary pairs, the
// other side's public keys, the identifiers of the initiator (A) and the responder (B).
struct Sm2AgreementParty {
    const Sm2Key& staticKey;
    const Sm2Key& temporaryKey;
};
std::optional<SecretBytes> Sm2AgreeKey(Sm2AgreementParty own, Sm2AgreementParty peer,
                                       bool ownIsInitiator, std::span<const std::uint8_t> idA,
                                       std::span<const std::uint8_t> idB, std::size_t keyLength);
