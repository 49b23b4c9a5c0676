/*
 * Tests the conversion of a device's TLV-encoded SM2 public key into an ECCPUBLICKEYBLOB, and of a
 * raw SM2 ciphertext into an ECCCIPHERBLOB. The helpers build inputs of counting bytes, so each
 * copied byte shows the input offset it came from. The tests check that coordinates land
 * right-aligned in the 64-byte fields, that malformed key encodings are refused without writing
 * the blob, and that both ciphertext orders and the length limits are handled.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Hex.h"
#include "device/EccBlob.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills first, first+1, and so on; the uint8_t values wrap past 0xFF.
Bytes Sequence(std::size_t count, std::uint8_t first) {
    Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Each coordinate is a tag byte, a two-byte big-endian length and then the bytes, so 32-byte
// coordinates give 3+32+3+32 = 70 bytes.
Bytes KeyEncoding(const Bytes& x, const Bytes& y) {
    Bytes tlv = {'x', 0x00, static_cast<std::uint8_t>(x.size())};
    tlv.insert(tlv.end(), x.begin(), x.end());
    tlv.insert(tlv.end(), {'y', 0x00, static_cast<std::uint8_t>(y.size())});
    tlv.insert(tlv.end(), y.begin(), y.end());
    return tlv;
}

TEST(EccPublicKeyBlob, CoordinatesStandRightAligned) {
    const Bytes x = Sequence(32, 0x01);
    const Bytes y = Sequence(32, 0x81);
    const Bytes tlv = KeyEncoding(x, y);
    ASSERT_EQ(tlv.size(), 70u);
    ECCPUBLICKEYBLOB blob;
    ASSERT_EQ(GetSM2PubKeyFromTLVData(tlv.data(), tlv.size(), &blob), QXR_OK);
    EXPECT_EQ(std::uint32_t{blob.BitLen}, 256u);  // a copy: the field is packed
    // A 256-bit coordinate fills only the right half of its 64-byte field, and the left half stays
    // zero.
    EXPECT_EQ(Bytes(blob.XCoordinate, blob.XCoordinate + 32), Bytes(32, 0));
    EXPECT_EQ(Bytes(blob.XCoordinate + 32, blob.XCoordinate + 64), x);
    EXPECT_EQ(Bytes(blob.YCoordinate, blob.YCoordinate + 32), Bytes(32, 0));
    EXPECT_EQ(Bytes(blob.YCoordinate + 32, blob.YCoordinate + 64), y);
}

TEST(EccPublicKeyBlob, MalformedEncodingsAreRefused) {
    const Bytes good = KeyEncoding(Sequence(32, 1), Sequence(32, 0x41));
    struct Case {
        const char* name;
        Bytes tlv;
    };
    Bytes wrongFirstTag = good;
    wrongFirstTag[0] = 'n';
    Bytes wrongSecondTag = good;
    // Index 35 is the y tag, after the 3-byte x header and 32 bytes of x.
    wrongSecondTag[35] = 'z';
    Bytes longX = good;
    longX[1] = 0x01;  // 0x0120 bytes, more than a coordinate holds
    Bytes truncated(good.begin(), good.end() - 1);
    // Declares 0x40 = 64 bytes of x but supplies only two.
    Bytes xPastTheEnd = {'x', 0x00, 0x40, 0x01, 0x02};
    const Case cases[] = {
        {"first tag", wrongFirstTag},
        {"second tag", wrongSecondTag},
        {"long x", longX},
        {"truncated y", truncated},
        {"x past the end", xPastTheEnd},
        {"only the x tag", Bytes{'x'}},
    };
    for (const Case& c : cases) {
        ECCPUBLICKEYBLOB blob{};
        // The sentinel 7 shows whether a refused call left the blob untouched.
        blob.BitLen = 7;
        EXPECT_EQ(GetSM2PubKeyFromTLVData(c.tlv.data(), c.tlv.size(), &blob), QXR_INVALID_KEY_BLOB)
            << c.name;
        EXPECT_EQ(std::uint32_t{blob.BitLen}, 7u)
            << c.name << ": the blob is written only on success";
    }
}

struct CipherBuffer {
    // EccCipherBlobSize leaves room for the variable-length Cipher tail.
    explicit CipherBuffer(std::size_t cipherLength) : bytes(EccCipherBlobSize(cipherLength)) {}
    ECCCIPHERBLOB* Blob() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
    Bytes Cipher() {
        const std::uint8_t* start = bytes.data() + offsetof(ECCCIPHERBLOB, Cipher);
        // The length comes from CipherLen, which the conversion call writes.
        return Bytes(start, start + Blob()->CipherLen);
    }
    alignas(ECCCIPHERBLOB) std::vector<std::uint8_t> bytes;
};

TEST(EccCipherBlob, BothOrdersTakeHashAndCipherFromSwappedPlaces) {
    // C1 is bytes 0..63 (x, then y). In C1C3C2 the hash is bytes 64..95 and the cipher is bytes
    // 96..127; C1C2C3 swaps the two.
    const Bytes input = Sequence(128, 0);  // C1 (64), then 32 and 32 bytes
    CipherBuffer c1c3c2(32);
    ASSERT_EQ(ECCCipherBlobI2O(256, c1c3c2.Blob(), c1c3c2.bytes.size(), input.data(), input.size(),
                               32, ECC_CIPHER_C1C3C2),
              QXR_OK);
    CipherBuffer c1c2c3(32);
    ASSERT_EQ(ECCCipherBlobI2O(256, c1c2c3.Blob(), c1c2c3.bytes.size(), input.data(), input.size(),
                               32, ECC_CIPHER_C1C2C3),
              QXR_OK);

    // C1's x is right-aligned in the same way as a public key coordinate.
    EXPECT_EQ(Bytes(c1c3c2.Blob()->XCoordinate, c1c3c2.Blob()->XCoordinate + 32), Bytes(32, 0));
    EXPECT_EQ(Bytes(c1c3c2.Blob()->XCoordinate + 32, c1c3c2.Blob()->XCoordinate + 64),
              Sequence(32, 0));
    EXPECT_EQ(Bytes(c1c3c2.Blob()->YCoordinate + 32, c1c3c2.Blob()->YCoordinate + 64),
              Sequence(32, 32));
    EXPECT_EQ(Bytes(c1c3c2.Blob()->HASH, c1c3c2.Blob()->HASH + 32), Sequence(32, 64));
    EXPECT_EQ(c1c3c2.Cipher(), Sequence(32, 96));
    EXPECT_EQ(Bytes(c1c2c3.Blob()->HASH, c1c2c3.Blob()->HASH + 32), Sequence(32, 96));
    EXPECT_EQ(c1c2c3.Cipher(), Sequence(32, 64));
}

TEST(EccCipherBlob, LengthsAreCheckedAgainstInputAndRoom) {
    // 97 bytes are 64 of C1, 32 of hash and 1 of cipher, so the cipher is the byte valued 96.
    const Bytes input = Sequence(97, 0);
    CipherBuffer one(1);
    EXPECT_EQ(ECCCipherBlobI2O(256, one.Blob(), one.bytes.size(), input.data(), 97, 1, 0), QXR_OK);
    EXPECT_EQ(one.Cipher(), Bytes{96});

    CipherBuffer room(64);
    // Each of the following calls breaks one rule: a zero-length cipher, a 128-bit length, or a C2
    // of 2 that 97 input bytes cannot hold.
    EXPECT_EQ(ECCCipherBlobI2O(256, room.Blob(), room.bytes.size(), input.data(), 96, 0, 0),
              QXR_INVALID_PARAM);
    EXPECT_EQ(ECCCipherBlobI2O(128, room.Blob(), room.bytes.size(), input.data(), 97, 1, 0),
              QXR_INVALID_PARAM);
    EXPECT_EQ(ECCCipherBlobI2O(256, room.Blob(), room.bytes.size(), input.data(), 97, 2, 1),
              QXR_INVALID_PARAM)
        << "a C2 longer than the input holds";
    // Room one byte short of EccCipherBlobSize(1) gives QXR_BUFFER_TOO_SMALL rather than
    // QXR_INVALID_PARAM.
    EXPECT_EQ(ECCCipherBlobI2O(256, one.Blob(), one.bytes.size() - 1, input.data(), 97, 1, 0),
              QXR_BUFFER_TOO_SMALL);
}

}  // namespace
