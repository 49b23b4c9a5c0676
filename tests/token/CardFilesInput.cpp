#include "token/CardFilesInput.h"

#include <array>

#include "device/EccBlob.h"
#include "softcrypto/Pkcs1V15.h"
#include "token/objects/DerItem.h"

namespace {

enum Reader : std::uint8_t { kDerItems, kPkcs1Block, kSm2PublicKey, kReaderCount };

bool Inside(const std::uint8_t* part, std::size_t partLength, const std::uint8_t* whole,
            std::size_t length) {
    return part >= whole && partLength <= length &&
           part - whole <= static_cast<std::ptrdiff_t>(length - partLength);
}

// Walks the items one after another and into each constructed one, as the certificate
// objects do; and reads the bytes as an RSAPublicKey.
bool ReadDerItems(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* modulus = nullptr;
    std::size_t modulusLength = 0;
    if (ReadRsaModulus(data, size, &modulus, &modulusLength) &&
        !Inside(modulus, modulusLength, data, size))
        return false;
    std::size_t offset = 0;
    for (int depth = 0; offset < size && depth < 64; ++depth) {
        DerItem item;
        if (!ReadDerItem(data + offset, size - offset, &item)) return true;
        if (item.size == 0 || item.size > size - offset ||
            !Inside(item.content, item.contentLength, data + offset, item.size))
            return false;
        // Into a constructed item, else past it.
        offset =
            (item.tag & 0x20) ? static_cast<std::size_t>(item.content - data) : offset + item.size;
    }
    return true;
}

bool ReadPkcs1Block(const std::uint8_t* data, std::size_t size) {
    const auto length = static_cast<std::uint32_t>(size);
    std::array<std::uint8_t, 512> out{};
    for (std::uint32_t type : {1u, 2u}) {
        for (std::uint32_t room : {0u, 16u, static_cast<std::uint32_t>(out.size())}) {
            std::uint32_t outLength = room;
            const QXR status = Pkcs1V15Decode(data, length, type, length, out.data(), &outLength);
            // Type 2 needs eight bytes of padding; type 1 takes any, as signatures always did.
            const std::uint32_t overhead = type == 2 ? 11 : 3;
            if (status == QXR_OK && (outLength > room || outLength + overhead > length))
                return false;
            if (status != QXR_OK && outLength != room) return false;
        }
    }
    return true;
}

bool ReadSm2PublicKey(const std::uint8_t* data, std::size_t size) {
    ECCPUBLICKEYBLOB key{};
    GetSM2PubKeyFromTLVData(data, static_cast<std::uint32_t>(size), &key);
    return true;
}

}  // namespace

bool ReadCardFilesInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    const std::uint8_t* input = data + 1;
    const std::size_t length = size - 1;
    switch (data[0] % kReaderCount) {
        case kDerItems:
            return ReadDerItems(input, length);
        case kPkcs1Block:
            return length > 512 || ReadPkcs1Block(input, length);
        default:
            return ReadSm2PublicKey(input, length);
    }
}
