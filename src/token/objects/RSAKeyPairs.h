// What the RSA key objects share about the key pairs of the containers on the card: where a
// half lies, which pair and usage its flags choose, the numbers of a key and the containers
// a key is written into (the record's key block is in KeyBlockIdentity.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/ReleasePtr.h"
#include "platform/StatusCode.h"
#include "token/container/ContainerLayout.h"
#include "token/keys/IKey.h"
#include "token/objects/KeyBlockIdentity.h"
#include "token/objects/ObjKey.h"

class IToken;

inline constexpr std::uint8_t kCardAlgRSA1024 = 0xA1;
inline constexpr std::uint8_t kCardAlgRSA2048 = 0xA2;
// A token key's identifier must fit the key block, which certificates fill the same way.
inline constexpr CK_ULONG kMaxTokenKeyIdLength = kKeyBlockIdSize;

using KeyPtr = ReleasePtr<IKey>;

struct ContainerRecords {
    ContainerInfoRecord records[kContainerCount];
};

struct KeyPairPlace {
    std::uint32_t index;  // container
    std::uint32_t pair;   // KeyPairIndex
};

struct KeyPairChoice {
    std::uint32_t pair;
    std::uint8_t usage;  // KeyPairUsage
};

// From the half's two uses (public: encrypt and verify; private: decrypt and sign): both
// the exchange pair for both uses, the first alone the exchange pair, else the signature
// pair.
KeyPairChoice ChooseKeyPair(bool first, bool second);
// The KEY_SPEC_* value of the same two uses: both 3, the second alone 2, else 1.
std::uint32_t KeySpecOfUses(bool first, bool second);
// The container and pair of a public (0x2F31 + 2i + k) or private (0x2F11 + 2i + k) key
// file; false for any other file.
bool PlaceOfKeyFile(std::uint16_t fileId, bool publicHalf, KeyPairPlace* place);
// 0xA1 for 1024 bits, 0xA2 for 2048, 0 for another length.
std::uint8_t CardAlgorithmOfBits(std::uint32_t bits);
std::uint32_t BitsOfCardAlgorithm(std::uint8_t algorithm);

// Big-endian numbers: the length without leading zeros, equality as numbers, and a number
// right-aligned in a field (false when it does not fit).
std::size_t SignificantLength(const std::uint8_t* number, std::size_t length);
bool SameNumber(const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b,
                std::size_t bLength);
bool RightAlign(const std::uint8_t* number, std::size_t length, std::uint8_t* field,
                std::size_t fieldLength);
// The only public exponent of the token's keys.
bool IsPublicExponent65537(const std::uint8_t* number, std::size_t length);
// A number of a template against a stored one, reading no further than the template.
bool MatchNumber(const CK_ATTRIBUTE& attribute, const std::uint8_t* stored, std::size_t length);
// A stored number read back as PKCS#11 gives numbers: big-endian, without leading zeros.
CK_RV ReadBackNumber(CK_ATTRIBUTE& attribute, const std::uint8_t* stored, std::size_t length);

// The RSA key of a pair (QXR_ALG_NOT_SUPPORTED for another algorithm byte); *key is
// null on failure.
QXR MakePairKey(IToken* token, std::uint8_t algorithm, const KeyPairPlace& place,
                std::uint32_t keySpec, IKey** key);
// The key of the pair a key half's file belongs to: CKR_KEY_HANDLE_INVALID for a file of
// no pair or a key that could not be made, CKR_HOST_MEMORY without memory.
CK_RV OpenKeyOfFile(IToken* token, std::uint8_t algorithm, std::uint16_t fileId, bool publicHalf,
                    std::uint32_t keySpec, IKey** key);
// The modulus of a key's exported public key, right-aligned in 256 bytes.
QXR ExportModulus(IKey* key, std::uint8_t (&modulus)[256], std::uint32_t* length);
// The first pair, in container and pair order, whose public half is present with the
// algorithm and the modulus; QXR_CONTAINER_NOT_EXISTS when none has.
QXR FindKeyPairByModulus(IToken* token, const ContainerRecords& records, std::uint8_t algorithm,
                         const std::uint8_t* modulus, std::size_t length, KeyPairPlace* place);

// The container of a name (its first 64 characters) that a key half may be written into:
// one in use that is of no type or RSA, whose pair has neither the half (presence bit)
// nor a key of another algorithm; or a new one when none has the name (*created true). A
// container that may not take the half is CKR_ATTRIBUTE_VALUE_INVALID, and nothing is
// written.
CK_RV ContainerForHalf(IToken* token, const char* name, std::uint32_t pair,
                       std::uint8_t presenceBit, std::uint8_t algorithm, std::uint32_t* index,
                       bool* created);
// A new container named by a fresh UUID text.
CK_RV ContainerForUuid(IToken* token, char (&name)[kContainerNameSize + 1], std::uint32_t* index);
// A record after a half of pair k was written: a new one named and in use as an RSA
// container, a used one keeping its status; the pair's algorithm, usage and presence bit.
// With no presence bit the pair is only reserved: a new record stays free, and a process
// that reads it sees no key until a later write makes the pair present.
void RecordHalf(ContainerInfoRecord* record, bool created, const char* name, std::uint32_t pair,
                std::uint8_t algorithm, std::uint8_t usage, std::uint8_t presenceBit);

// Takes a half off its container: its presence bit cleared; without a private half left,
// the container is freed and its certificate and key files deleted.
CK_RV TakeHalfOffContainer(IToken* token, std::uint16_t fileId, bool publicHalf);
