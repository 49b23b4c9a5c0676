/*
 * Checks a set of card-file readers against rules each must keep, taking arbitrary bytes whose
 * first byte picks the reader. Each check returns false only when a reader's result contradicts
 * its input: a part pointing outside the bytes, a length that disagrees, a value that does not
 * round-trip, or a difference from what OpenSSL computes. A reader that refuses its input passes.
 * The helpers keep no state; ReadCardFilesInput is the only one visible outside the anonymous
 * namespace.
 */
#include "token/CardFilesInput.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "device/DerItem.h"
#include "device/DeviceKeys.h"
#include "device/EccBlob.h"
#include "device/KeyFileContent.h"
#include "device/SecureAnswer.h"
#include "softcrypto/Pkcs1V15.h"
#include "softcrypto/StdKeyTlv.h"
#include "token/objects/CardCertificate.h"
#include "token/objects/CertificateFiles.h"
#include "token/objects/CertificateX509.h"
#include "token/objects/KeyBlockIdentity.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// True when the range at part with partLength bytes lies wholly within whole's length bytes.
// Example: length 10, part at offset 7 with 3 bytes passes (7 <= 7); with 4 bytes it fails (7 >
// 6).
bool Inside(const std::uint8_t* part, std::size_t partLength, const std::uint8_t* whole,
            std::size_t length) {
    // partLength <= length is tested first, so length - partLength cannot wrap around.
    return part >= whole && partLength <= length &&
           part - whole <= static_cast<std::ptrdiff_t>(length - partLength);
}

// Walks the items one after another and into each constructed one, as the certificate
// objects do; reads the bytes as an RSAPublicKey and checks them as a certificate.
bool ReadDerItems(const std::uint8_t* data, std::size_t size) {
    // Whenever HasKeepableFields accepts the bytes, IsWholeCertificate must accept them too.
    if (HasKeepableFields(data, size) && !IsWholeCertificate(data, size)) return false;
    const std::uint8_t* modulus = nullptr;
    std::size_t modulusLength = 0;
    // A modulus that reads must point inside the bytes it came from.
    if (ReadRsaModulus(data, size, &modulus, &modulusLength) &&
        !Inside(modulus, modulusLength, data, size))
        return false;
    std::size_t offset = 0;
    // Each pass reads one item, and the count stops after 64 of them, so the walk always ends. An
    // item that does not read ends the walk as a pass.
    for (int depth = 0; offset < size && depth < 64; ++depth) {
        DerItem item;
        if (!ReadDerItem(data + offset, size - offset, &item)) return true;
        // A zero-sized item would leave offset unchanged, and a content outside its item would
        // send the next read elsewhere; both fail.
        if (item.size == 0 || item.size > size - offset ||
            !Inside(item.content, item.contentLength, data + offset, item.size))
            return false;
        // Into a constructed item, else past it.
        offset =
            (item.tag & 0x20) ? static_cast<std::size_t>(item.content - data) : offset + item.size;
    }
    return true;
}

// Tries block types 1 and 2 against three output capacities (none, 16 bytes and the whole buffer).
// The caller passes only inputs of at most 512 bytes, the buffer's size.
bool ReadPkcs1Block(const std::uint8_t* data, std::size_t size) {
    const auto length = static_cast<std::uint32_t>(size);
    std::array<std::uint8_t, 512> out{};
    for (std::uint32_t type : {1u, 2u}) {
        for (std::uint32_t room : {0u, 16u, static_cast<std::uint32_t>(out.size())}) {
            std::uint32_t outLength = room;
            // length is passed both as the data's length and as the following argument.
            const QXR status = Pkcs1V15Decode(data, length, type, length, out.data(), &outLength);
            // Type 2 needs eight bytes of padding; type 1 takes any, as signatures always did.
            const std::uint32_t overhead = type == 2 ? 11 : 3;
            // Success must fit the capacity and leave room for the overhead. Example: a 64-byte
            // type 2 block yields at most 53 bytes; type 1 yields at most 61.
            if (status == QXR_OK && (outLength > room || outLength + overhead > length))
                return false;
            // A failed decode must leave outLength as it was given.
            if (status != QXR_OK && outLength != room) return false;
        }
    }
    return true;
}

// An SM2 key in the card's form always reads; one that reads has its coordinates
// right-aligned behind zeros.
bool ReadSm2PublicKey(const std::uint8_t* data, std::size_t size) {
    // The data check comes before IsSM2PublicKeyForm so that a null pointer is never handed to it.
    const auto length = static_cast<std::uint32_t>(size);
    ECCPUBLICKEYBLOB key{};
    const QXR status = GetSM2PubKeyFromTLVData(data, length, &key);
    // X is read from data + 3 and Y from data + 6 + kSM2CoordinateSize; each must sit at the end
    // of its kEccCoordinateSize-byte field in the blob.
    if (data && IsSM2PublicKeyForm(data, length))
        return status == QXR_OK &&
               std::memcmp(key.XCoordinate + kEccCoordinateSize - kSM2CoordinateSize, data + 3,
                           kSM2CoordinateSize) == 0 &&
               std::memcmp(key.YCoordinate + kEccCoordinateSize - kSM2CoordinateSize,
                           data + 6 + kSM2CoordinateSize, kSM2CoordinateSize) == 0;
    // Outside the card's form, refusal passes, but any key that reads must report 256 bits.
    return status != QXR_OK || key.BitLen == 256;
}

// An encoded name or number that is one item, filling its bytes. A name keeps the
// certificate's own bytes, whatever their tag.
bool IsOneItem(const Bytes& bytes) {
    DerItem item;
    // Trailing bytes after the item, or an item that does not read, fail.
    return ReadDerItem(bytes.data(), bytes.size(), &item) && item.size == bytes.size();
}

// What the object list shows of a key block the load filled from the certificate.
bool KeptIdentityHolds(const CardCertificateValues& values) {
    // Writes the certificate's subject and identifier into a fresh block, then reads them back as
    // the object list does, with no list block to fall back on.
    ContainerKeyBlock block{};
    KeepCertificateInKeyBlock(&block, values.subject.data(), values.subject.size(),
                              values.id.data(), values.id.size());
    KeySubject subject;
    std::array<std::uint8_t, kKeyIdSize> id{};
    GetKeyIdentity(block, nullptr, &subject, &id);
    // An identifier longer than kKeyBlockIdSize is expected back cut to that length; id[0] carries
    // the kept length and the bytes follow it.
    const std::size_t keptId = std::min<std::size_t>(values.id.size(), kKeyBlockIdSize);
    // The subject read back must be a prefix of the certificate's subject and fit the block's
    // field.
    return subject.length <= kKeyBlockSubjectSize && subject.length <= values.subject.size() &&
           std::equal(subject.bytes.begin(), subject.bytes.begin() + subject.length,
                      values.subject.begin()) &&
           id[0] == keptId &&
           std::equal(id.begin() + 1, id.begin() + 1 + keptId, values.id.begin());
}

// Every property of the certificate, as the containers and the stores read them: an answer
// that fits its buffer, a length needed beyond one that does not, names as text
// terminated.
bool ReadCertificateProperties(const std::uint8_t* der, std::size_t length) {
    ICertificate* made = nullptr;
    // A certificate the class refuses passes.
    if (ICertificate::CreateICertificate(CERT_CLASS_USER, der, static_cast<std::uint32_t>(length),
                                         &made) != QXR_OK)
        return true;
    CertificatePtr certificate(made);
    // The loop walks the property numbers from CERT_PROP_SUBJECT to CERT_PROP_SUBJECT_KEY_ID.
    // Subject and issuer are asked for both raw and as text; every other property is asked for raw
    // only.
    for (std::uint32_t property = CERT_PROP_SUBJECT; property <= CERT_PROP_SUBJECT_KEY_ID;
         ++property) {
        const bool name = property == CERT_PROP_SUBJECT || property == CERT_PROP_ISSUER;
        for (bool text : {false, true}) {
            if (text && !name) continue;
            std::array<std::uint8_t, 1024> value{};
            auto room = static_cast<std::uint32_t>(value.size());
            const QXR status = made->GetProperty(property, value.data(), &room, text);
            // Reporting the buffer too small while asking for no more than the 1024 bytes given
            // contradicts itself.
            if (status == QXR_BUFFER_TOO_SMALL && room <= value.size()) return false;
            if (status != QXR_OK) continue;
            // Text must end in a zero byte, so an empty text answer fails too.
            if (text && (room == 0 || value[room - 1] != 0)) return false;
            const bool time = property == CERT_PROP_NOT_BEFORE || property == CERT_PROP_NOT_AFTER;
            if (time && room != 8) return false;
            // Retries a raw name with one byte less room; it must report too small and ask for the
            // full length again. Example: a 40-byte subject retried with 39 must return
            // QXR_BUFFER_TOO_SMALL with 40. The room test below keeps small, which wraps when room
            // is 0, from being used.
            std::uint32_t small = room - 1;
            if (name && !text && room &&
                (made->GetProperty(property, value.data(), &small, text) != QXR_BUFFER_TOO_SMALL ||
                 small != room))
                return false;
        }
    }
    return true;
}

// The key block records an identifier of n % 32 bytes (more than its field can hold from
// 21 on); the certificate's own is taken when it records none or one too long.
bool ReadCardCertificateFile(const std::uint8_t* data, std::size_t size) {
    // The first byte sets the recorded length (0 to 31); the rest is the certificate.
    if (size == 0) return true;
    ContainerKeyBlock block{};
    const std::uint32_t recorded = data[0] % 32;
    // Fills the block's identifier with A0, A1, A2 and so on, so that a recorded one can be told
    // apart from the certificate's own.
    for (std::uint32_t i = 0; i < sizeof block.id; ++i)
        block.id[i] = static_cast<std::uint8_t>(0xA0 + i);
    SetKeyBlockIdLength(&block, recorded);
    // Properties are checked before the card read, so certificates that the card read refuses are
    // still checked.
    if (!ReadCertificateProperties(data + 1, size - 1)) return false;
    CardCertificateValues values;
    if (ReadCardCertificate(data + 1, size - 1, block, &values) != QXR_OK) return true;
    // Serial, issuer and subject must each be a single item within its maximum, and the serial
    // must carry the INTEGER tag 0x02.
    if (values.serial.size() > kMaxCertSerialLength || !IsOneItem(values.serial) ||
        values.serial[0] != 0x02 || values.issuer.size() > kMaxCertIssuerLength ||
        !IsOneItem(values.issuer) || values.subject.size() > kMaxCertSubjectLength ||
        !IsOneItem(values.subject))
        return false;
    // A recorded length from 1 to the field's size must give exactly the block's first bytes.
    // Example: 5 gives A0 A1 A2 A3 A4, and a longer or shorter identifier fails.
    if (recorded != 0 && recorded <= sizeof block.id) {
        if (!std::equal(values.id.begin(), values.id.end(), block.id, block.id + recorded))
            return false;
    } else if (values.id.size() > kMaxCertIdLength) {
        return false;
    }
    return KeptIdentityHolds(values);
}

// A file that converts gives the two items it holds with 2-byte lengths; the raw bytes
// split as StdKeyTLV stay inside them.
bool ReadPublicKeyFile(const std::uint8_t* data, std::size_t size) {
    // Lengths are capped at 0xFFFF before being handed on.
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(size, 0xFFFF));
    std::vector<StdKeyTlvItem> items;
    if (ParseStdKeyTlv(data, length, items)) {
        // Each item takes a 3-byte header and its value, and together they must cover the bytes
        // exactly. Example: items of 4 and 2 bytes cover 3 + 4 + 3 + 2 = 12.
        std::size_t covered = 0;
        for (const StdKeyTlvItem& item : items) {
            if (!Inside(item.value, item.length, data, length)) return false;
            covered += 3 + std::size_t{item.length};
        }
        if (covered != length) return false;
    }
    std::array<std::uint8_t, 512> out{};
    std::uint32_t outLength = 0;
    // A file that does not convert passes; the null check also guards the data[1] read below.
    if (!data || ConvertKeyFile(data, length, out.data(), &outLength) != QXR_OK) return true;
    const std::uint32_t content = KeyFileContentLength(data[1]);
    // The converted length must be the content length that data[1] gives plus 2, and at most 266.
    if (outLength != content + 2 || outLength > 266) return false;
    if (!ParseStdKeyTlv(out.data(), outLength, items) || items.size() != 2) return false;
    // A data[1] of 0x20 expects items tagged x and y; anything else expects n and e.
    const bool sm2 = data[1] == 0x20;
    // The first value must match the input from data + 2 and the second from data + 4 past the
    // first value's length.
    if (items[0].tag != (sm2 ? 'x' : 'n') || items[1].tag != (sm2 ? 'y' : 'e') ||
        items[0].length != ItemLength(data[1]) ||
        std::memcmp(items[0].value, data + 2, items[0].length) != 0 ||
        std::memcmp(items[1].value, data + 4 + items[0].length, items[1].length) != 0)
        return false;
    ECCPUBLICKEYBLOB key{};
    // An SM2 result must also read as an SM2 public key.
    return !sm2 || (IsSM2PublicKeyForm(out.data(), outLength) &&
                    GetSM2PubKeyFromTLVData(out.data(), outLength, &key) == QXR_OK);
}

// OpenSSL's two-key triple DES over whole blocks, ECB or CBC from iv.
Bytes TripleDes(const std::uint8_t* key, const Bytes& input, const std::uint8_t* iv, bool encrypt) {
    // Eight spare bytes of output cover a cipher block. With padding off, one update handles all
    // the whole blocks, and a failure gives an empty result.
    Bytes output(input.size() + 8);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    const bool good = context &&
                      EVP_CipherInit_ex(context, iv ? EVP_des_ede_cbc() : EVP_des_ede_ecb(),
                                        nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                      EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                      EVP_CipherUpdate(context, output.data(), &written, input.data(),
                                       static_cast<int>(input.size())) == 1;
    EVP_CIPHER_CTX_free(context);
    output.resize(good ? static_cast<std::size_t>(written) : 0);
    return output;
}

// The card key and challenge shared by MacOf and OpenSecureReadAnswer, so that MACs built here
// match what the opener checks.
constexpr std::uint8_t kKeyC[kCardKeyLength] = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x97, 0xA8,
                                                0xB9, 0xCA, 0xDB, 0xEC, 0xFD, 0x0E, 0x1F, 0x20};
constexpr std::uint8_t kChallenge[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

// Appends 0x80 and zeros up to a multiple of 8, enciphers the result in CBC mode with the
// challenge as IV, and keeps the first kSecureMacLength bytes of the last block. Example: 16
// cipher bytes pad to 24, and the MAC comes from the third block. A failed cipher gives an empty
// MAC.
Bytes MacOf(const Bytes& cipher) {
    Bytes padded = cipher;
    padded.push_back(0x80);
    padded.resize((padded.size() + 7) / 8 * 8, 0);
    const Bytes chained = TripleDes(kKeyC, padded, kChallenge, true);
    if (chained.size() < 8) return {};
    return Bytes(chained.end() - 8, chained.end() - 8 + kSecureMacLength);
}

// What the card sent, checked against OpenSSL: only whole blocks of at most one secure
// block with their own MAC open, into the deciphered bytes asked for.
bool ReadSecureAnswer(const std::uint8_t* data, std::size_t size) {
    // Sizes beyond one secure block and two MACs are skipped.
    if (size < 2 || size > 2 + kMaxSecureBlockCipher + 2 * kSecureMacLength) return true;
    // The length asked for runs from 1 to 240.
    const std::uint32_t asked = 1 + data[0] % 240;
    Bytes answer(data + 2, data + size);
    // Bit 0 of data[1] set: all the remaining bytes are cipher and a correct MAC is appended.
    // Clear: up to the last four bytes stay as given after the cipher.
    const std::size_t cipherLength =
        data[1] & 1 ? answer.size() : answer.size() - std::min<std::size_t>(answer.size(), 4);
    const Bytes cipher(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(cipherLength));
    const bool wholeBlocks = cipherLength && cipherLength % kSecureBlockUnit == 0 &&
                             cipherLength <= kMaxSecureBlockCipher;
    if (data[1] & 1) {
        const Bytes mac = MacOf(cipher);
        answer.insert(answer.end(), mac.begin(), mac.end());
    }
    std::array<std::uint8_t, kMaxSecureBlockCipher> out{};
    // Starts at 0xFFFF so that a failure which leaves the length untouched is caught.
    std::uint32_t length = 0xFFFF;
    const QXR status =
        OpenSecureReadAnswer(kKeyC, kChallenge, answer.data(),
                             static_cast<std::uint32_t>(answer.size()), asked, out.data(), &length);
    // A failure must zero the length, and it is not allowed for whole blocks that carry their own
    // MAC.
    if (status != QXR_OK) return length == 0 && !(wholeBlocks && (data[1] & 1));
    // Success requires whole blocks and a trailing MAC equal to the one computed here.
    if (!wholeBlocks || MacOf(cipher) != Bytes(answer.end() - kSecureMacLength, answer.end()))
        return false;
    const Bytes plain = TripleDes(kKeyC, cipher, nullptr, false);
    // The output must be the first min(asked, cipherLength) bytes of the ECB decryption. Example:
    // asked 10 with 16 cipher bytes gives 10.
    return length == std::min<std::size_t>(asked, cipherLength) && plain.size() == cipherLength &&
           std::equal(out.begin(), out.begin() + length, plain.begin());
}

// The subject and identifier shown of a pair come from its own block, else the list's, each
// within its field, and go back into a block unchanged.
bool ReadKeyBlockIdentity(const std::uint8_t* data, std::size_t size) {
    ContainerKeyBlock blocks[2] = {};
    // Short input leaves the rest of both blocks zero.
    if (size) std::memcpy(blocks, data, std::min(size, sizeof blocks));
    // A list block is given only when the input reaches past the first block.
    const ContainerKeyBlock* listed = size > sizeof blocks[0] ? &blocks[1] : nullptr;
    KeySubject subject;
    std::array<std::uint8_t, kKeyIdSize> id{};
    GetKeyIdentity(blocks[0], listed, &subject, &id);
    // Lengths must fit their fields, and every byte past them must be zero.
    if (subject.length > kKeyBlockSubjectSize || id[0] > kKeyBlockIdSize ||
        std::any_of(subject.bytes.begin() + subject.length, subject.bytes.end(),
                    [](std::uint8_t byte) { return byte != 0; }) ||
        std::any_of(id.begin() + 1 + id[0], id.end(), [](std::uint8_t byte) { return byte != 0; }))
        return false;
    // The subject must come from the pair's own block when it has one, else from the list's;
    // writing it into a fresh block must reproduce that block's field byte for byte.
    const ContainerKeyBlock* subjectFrom = HasKeyBlockSubject(blocks[0]) ? &blocks[0] : listed;
    ContainerKeyBlock copy{};
    PutKeyBlockSubject(&copy, subject);
    if (subjectFrom && std::memcmp(copy.subject, subjectFrom->subject, sizeof copy.subject) != 0)
        return false;
    // The identifier must also survive a write into a block and a read back.
    PutKeyBlockId(&copy, id);
    std::array<std::uint8_t, kKeyIdSize> again{};
    GetKeyBlockId(copy, &again);
    return again == id;
}

// A raw SM2 cipher goes into a blob of exactly the room its C2 needs: C1 right-aligned,
// the hash and C2 from where the order puts them.
bool ReadSm2CipherBlob(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return true;
    // data[0] gives C2's length (0 to 255) and bit 0 of data[1] gives the order; the rest is the
    // raw cipher.
    const std::uint32_t cipherLength = data[0];
    const std::uint32_t order = data[1] & 1;
    const Bytes input(data + 2, data + size);
    constexpr std::size_t kC1 = 2 * kSM2CoordinateSize;
    // The blob gets exactly the room that EccCipherBlobSize gives for this C2 length.
    std::vector<std::uint8_t> room(EccCipherBlobSize(cipherLength));
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(room.data());
    const QXR status =
        ECCCipherBlobI2O(256, blob, room.size(), input.data(),
                         static_cast<std::uint32_t>(input.size()), cipherLength, order);
    // The input must hold C1, the hash and at least cipherLength bytes of C2; the conversion must
    // succeed exactly when it does.
    const bool fits =
        input.size() > kC1 + kSM2HashSize && cipherLength <= input.size() - kC1 - kSM2HashSize;
    if (status != QXR_OK) return !fits;
    if (!fits || blob->CipherLen != cipherLength) return false;
    // C1C3C2 puts the hash right after C1 and C2 after it; the other order puts C2 after C1 and
    // the hash at its end.
    const std::size_t hashAt = order == ECC_CIPHER_C1C3C2 ? kC1 : kC1 + cipherLength;
    const std::size_t cipherAt = order == ECC_CIPHER_C1C3C2 ? kC1 + kSM2HashSize : kC1;
    const std::size_t pad = kEccCoordinateSize - kSM2CoordinateSize;
    // X must be zero-padded on the left; C2 is compared in the byte buffer from the Cipher field's
    // offset.
    return std::all_of(blob->XCoordinate, blob->XCoordinate + pad,
                       [](std::uint8_t byte) { return byte == 0; }) &&
           std::memcmp(blob->XCoordinate + pad, input.data(), kSM2CoordinateSize) == 0 &&
           std::memcmp(blob->YCoordinate + pad, input.data() + kSM2CoordinateSize,
                       kSM2CoordinateSize) == 0 &&
           std::memcmp(blob->HASH, input.data() + hashAt, kSM2HashSize) == 0 &&
           std::memcmp(room.data() + offsetof(ECCCIPHERBLOB, Cipher), input.data() + cipherAt,
                       cipherLength) == 0;
}

}  // namespace

bool ReadCardFilesInput(const std::uint8_t* data, std::size_t size) {
    // Empty input passes; otherwise the first byte picks the reader and the rest is its input.
    if (size == 0) return true;
    const std::uint8_t* input = data + 1;
    const std::size_t length = size - 1;
    switch (data[0] % kCardFilesReaderCount) {
        case kDerItems:
            return ReadDerItems(input, length);
        case kPkcs1Block:
            // Inputs longer than the PKCS#1 check's 512-byte buffer are skipped.
            return length > 512 || ReadPkcs1Block(input, length);
        case kSm2PublicKey:
            return ReadSm2PublicKey(input, length);
        case kCardCertificate:
            return ReadCardCertificateFile(input, length);
        case kPublicKeyFile:
            return ReadPublicKeyFile(input, length);
        case kSecureReadAnswer:
            return ReadSecureAnswer(input, length);
        case kKeyBlockIdentity:
            return ReadKeyBlockIdentity(input, length);
        // Every selector past the named cases goes to the SM2 cipher blob check.
        default:
            return ReadSm2CipherBlob(input, length);
    }
}
