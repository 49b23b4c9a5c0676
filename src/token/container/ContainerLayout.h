// The key containers of an application directory as the card holds them: the container
// record file, the file ids of the key, certificate and root-certificate files, the items
// of the card key files and the configuration directory. Every deliverable that shares a
// key reads and writes these bytes, so they are a fixed format. Numbers are big-endian
// unless a field says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/StatusCode.h"
#include "token/token/IToken.h"

inline constexpr std::uint32_t kContainerCount = 10;
inline constexpr std::uint32_t kKeyPairCount = 2;

enum KeyPairIndex : std::uint32_t {
    KEY_PAIR_EXCHANGE = 0,
    KEY_PAIR_SIGNATURE = 1,
};

enum ContainerStatus : std::uint8_t {
    CONTAINER_FREE = 0,
    CONTAINER_IN_USE = 1,     // no certificate written
    CONTAINER_CERTIFIED = 2,  // set by every certificate write
};

enum ContainerType : std::uint8_t {
    CONTAINER_TYPE_NONE = 0,
    CONTAINER_TYPE_RSA = 1,
    CONTAINER_TYPE_SM2 = 2,
    CONTAINER_TYPE_CA = 16,
};

enum KeyPairUsage : std::uint8_t {
    KEY_USAGE_EXCHANGE = 1,
    KEY_USAGE_SIGNATURE = 2,
    KEY_USAGE_BOTH = 3,
};

// Bits of a pair's presence byte.
inline constexpr std::uint8_t KEY_PRESENT_PUBLIC = 0x01;
inline constexpr std::uint8_t KEY_PRESENT_PRIVATE = 0x10;

inline constexpr std::size_t kKeyBlockSubjectSize = 64;
inline constexpr std::size_t kKeyBlockIdSize = 20;

// What a container record keeps of one key pair's certificate and key usages; the usage
// bytes are 0 or 1.
struct ContainerKeyBlock {
    std::uint8_t subject[kKeyBlockSubjectSize];  // DER subject name, zero-filled
    std::uint8_t idLength[4];                    // little-endian
    std::uint8_t id[kKeyBlockIdSize];            // subject key identifier
    std::uint8_t derive;
    std::uint8_t wrap;
    std::uint8_t unwrap;
    std::uint8_t encrypt;
    std::uint8_t decrypt;
    std::uint8_t sign;
    std::uint8_t verify;
};
static_assert(sizeof(ContainerKeyBlock) == 95);
static_assert(offsetof(ContainerKeyBlock, idLength) == 64 && offsetof(ContainerKeyBlock, id) == 68);
static_assert(offsetof(ContainerKeyBlock, derive) == 88 &&
              offsetof(ContainerKeyBlock, verify) == 94);

// One container's record; the per-pair fields are indexed by KeyPairIndex.
struct ContainerInfoRecord {
    char name[kContainerNameSize];            // terminated when shorter than the field
    std::uint8_t status;                      // ContainerStatus
    std::uint8_t type;                        // ContainerType
    std::uint8_t algorithm[kKeyPairCount];    // card algorithm byte: A1, A2, A4; 0 none
    std::uint8_t usage[kKeyPairCount];        // KeyPairUsage; 0 none
    std::uint8_t presence[kKeyPairCount];     // KEY_PRESENT_* bits
    std::uint8_t certificate[kKeyPairCount];  // 1: the pair's certificate file holds one
    std::uint8_t rootCertificate;             // 1: the root-certificate file holds one
    ContainerKeyBlock keyBlocks[kKeyPairCount];
};
static_assert(sizeof(ContainerInfoRecord) == 265);
static_assert(offsetof(ContainerInfoRecord, status) == 64 &&
              offsetof(ContainerInfoRecord, type) == 65);
static_assert(offsetof(ContainerInfoRecord, algorithm) == 66 &&
              offsetof(ContainerInfoRecord, usage) == 68 &&
              offsetof(ContainerInfoRecord, presence) == 70 &&
              offsetof(ContainerInfoRecord, certificate) == 72);
static_assert(offsetof(ContainerInfoRecord, rootCertificate) == 74 &&
              offsetof(ContainerInfoRecord, keyBlocks) == 75 &&
              offsetof(ContainerInfoRecord, keyBlocks) + sizeof(ContainerKeyBlock) == 170);

inline constexpr std::uint16_t FID_CONTAINER_INFO = 0xEF02;
inline constexpr std::uint32_t kContainerInfoFileSize =
    kContainerCount * sizeof(ContainerInfoRecord);

std::uint32_t KeyBlockIdLength(const ContainerKeyBlock& block);
void SetKeyBlockIdLength(ContainerKeyBlock* block, std::uint32_t length);

// The name of a record as text: the field up to its terminator or its end, terminated.
// Answers the text's length (at most 64).
std::uint32_t ContainerNameToText(const char (&name)[kContainerNameSize],
                                  char (&text)[kContainerNameSize + 1]);

// Files of container index (0 to 9) and key pair.
constexpr std::uint16_t PrivateKeyFileId(std::uint32_t index, std::uint32_t pair) {
    return static_cast<std::uint16_t>(0x2F11 + 2 * index + pair);
}
constexpr std::uint16_t PublicKeyFileId(std::uint32_t index, std::uint32_t pair) {
    return static_cast<std::uint16_t>(0x2F31 + 2 * index + pair);
}
constexpr std::uint16_t CertificateFileId(std::uint32_t index, std::uint32_t pair) {
    return static_cast<std::uint16_t>(0x2F51 + 2 * index + pair);
}
constexpr std::uint16_t RootCertificateFileId(std::uint32_t index) {
    return static_cast<std::uint16_t>(0x2F71 + index);
}
// The certificate files the record of container index claims: its pairs' and its root's.
std::vector<std::uint16_t> ClaimedCertificateFiles(std::uint32_t index,
                                                   const ContainerInfoRecord& record);

// A certificate file holds a 2-byte length L, the DER certificate and zeros. Key
// certificates get files of L + 16 bytes, root and object certificates L + 18.
inline constexpr std::uint32_t kCertificateFileSlack = 16;
inline constexpr std::uint32_t kRootCertificateFileSlack = 18;
inline constexpr std::uint32_t kMaxRootCertificateLength = 2048;

// Card key files are a sequence of items {tag, length (0 stands for 256), value} with
// nothing between them; numbers are right-aligned in their length.
enum KeyItemTag : std::uint8_t {
    KEY_ITEM_MODULUS = 'n',
    KEY_ITEM_PUBLIC_EXPONENT = 'e',
    KEY_ITEM_PRIME_P = 'p',
    KEY_ITEM_PRIME_Q = 'q',
    KEY_ITEM_EXPONENT_P = 'P',   // d mod (p - 1)
    KEY_ITEM_EXPONENT_Q = 'Q',   // d mod (q - 1)
    KEY_ITEM_COEFFICIENT = 'I',  // q^-1 mod p
    KEY_ITEM_SM2_X = 'x',
    KEY_ITEM_SM2_Y = 'y',
    KEY_ITEM_SM2_PRIVATE = 'd',
};

inline constexpr std::uint32_t kMaxKeyItemLength = 256;
inline constexpr std::uint32_t kRSAPublicExponentLength = 4;
inline constexpr std::uint32_t kSM2CoordinateLength = 32;

// The value of an item points into the file it was read from.
struct KeyFileItem {
    std::uint8_t tag = 0;
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
};

// The item at *offset of a file of size bytes; *offset moves past it. An item that does not
// lie wholly within the file is QXR_INVALID_DATA, and *offset stays.
QXR ReadKeyFileItem(const std::uint8_t* file, std::uint32_t size, std::uint32_t* offset,
                    KeyFileItem* item);
// Writes the item at *offset of a buffer of capacity bytes, the number right-aligned in
// fieldLength (1 to 256) bytes; a longer number is taken when the bytes in excess are
// leading zeros. *offset moves past it. QXR_INVALID_PARAM for a number that does not fit
// its length, QXR_BUFFER_TOO_SMALL when the item does not fit the buffer; nothing is
// written then.
QXR WriteKeyFileItem(std::uint8_t* file, std::uint32_t capacity, std::uint32_t* offset,
                     std::uint8_t tag, const std::uint8_t* number, std::uint32_t numberLength,
                     std::uint32_t fieldLength);

// The configuration directory: entry i describes file FID_CONFIG_DIRECTORY + 1 + i. An
// entry of all 0x00 or all 0xFF bytes is free.
inline constexpr std::uint16_t FID_CONFIG_DIRECTORY = 0x5E00;
inline constexpr std::uint32_t kConfigEntryCount = 20;
inline constexpr std::size_t kConfigFileNameSize = 32;

struct ConfigFileEntry {
    char name[kConfigFileNameSize];  // terminated text, at most 31 characters
    std::uint8_t size[4];            // little-endian
    std::uint8_t reserved[8];
};
static_assert(sizeof(ConfigFileEntry) == 44 && offsetof(ConfigFileEntry, size) == 32);

struct ConfigDirectory {
    ConfigFileEntry entries[kConfigEntryCount];
};
static_assert(sizeof(ConfigDirectory) == 880);

constexpr std::uint16_t ConfigFileId(std::uint32_t index) {
    return static_cast<std::uint16_t>(FID_CONFIG_DIRECTORY + 1 + index);
}

bool IsConfigEntryInUse(const ConfigFileEntry& entry);
std::uint32_t ConfigFileSize(const ConfigFileEntry& entry);
