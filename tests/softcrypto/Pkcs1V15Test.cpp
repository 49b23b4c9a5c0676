/*
 * Tests Pkcs1V15Encode and Pkcs1V15Decode on their own and with RSA. It checks block layout for
 * types 1 and 2, length limits and argument errors, a table of decode cases, decoding into too
 * small a buffer, and encryption both ways with OpenSSL through a 2048-bit key imported into an
 * ISoftAsymCrypt engine. Failed calls must leave the output and its length untouched, so buffers
 * are prefilled with known bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "softcrypto/OpenSslOracle.h"
#include "softcrypto/SoftCrypto.h"

namespace {

// The status is checked with EXPECT, so a failed encode is reported and the test goes on with the
// zeroed block.
Bytes Encode(const Bytes& data, std::uint32_t blockType, std::uint32_t blockLength) {
    Bytes block(blockLength);
    EXPECT_EQ(Pkcs1V15Encode(data.data(), static_cast<std::uint32_t>(data.size()), blockType,
                             blockLength, block.data()),
              QXR_OK);
    return block;
}

// A block of the given type: 00, type, padding, 00, data.
Bytes Block(std::uint8_t type, const Bytes& padding, const Bytes& data) {
    Bytes block = {0x00, type};
    block.insert(block.end(), padding.begin(), padding.end());
    block.push_back(0x00);
    block.insert(block.end(), data.begin(), data.end());
    return block;
}

}  // namespace

TEST(Pkcs1V15, EncodingLayout) {
    const Bytes data = RandomBytes(35);
    const Bytes signatureBlock = Encode(data, 1, 128);
    // 35 data bytes in a 128-byte block leave 128 - 3 - 35 = 90 padding bytes of 0xFF.
    EXPECT_EQ(signatureBlock, Block(1, Bytes(90, 0xFF), data));

    const Bytes first = Encode(data, 2, 128);
    const Bytes second = Encode(data, 2, 128);
    // Type 2 padding is random, so two encodings of the same data differ.
    EXPECT_NE(first, second);
    for (const Bytes& block : {first, second}) {
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x02);
        // The test requires every one of the 90 padding bytes to be odd, which also keeps each one
        // nonzero.
        EXPECT_TRUE(std::all_of(block.begin() + 2, block.begin() + 92,
                                [](std::uint8_t b) { return (b & 1) == 1; }));
        EXPECT_EQ(block[92], 0x00);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), block.begin() + 93));
    }
    // Empty data in an 11-byte block gives the minimum 8 padding bytes.
    EXPECT_EQ(Encode({}, 1, 11), Block(1, Bytes(8, 0xFF), {}));
}

TEST(Pkcs1V15, EncodingLimits) {
    const Bytes data = RandomBytes(118);
    Bytes block(128, 0xAB);
    for (std::uint32_t type : {1u, 2u})
        EXPECT_EQ(Pkcs1V15Encode(data.data(), 117, type, 128, block.data()), QXR_OK) << type;
    EXPECT_EQ(Pkcs1V15Encode(data.data(), 118, 1, 128, block.data()), QXR_INVALID_DATA);
    // A 10-byte block cannot hold even the 11-byte minimum, so empty data is refused too.
    EXPECT_EQ(Pkcs1V15Encode(data.data(), 0, 2, 10, block.data()), QXR_INVALID_DATA);
    for (std::uint32_t type : {0u, 3u})
        EXPECT_EQ(Pkcs1V15Encode(data.data(), 16, type, 128, block.data()), QXR_INVALID_PARAM);
    EXPECT_EQ(Pkcs1V15Encode(data.data(), 16, 1, 128, nullptr), QXR_INVALID_PARAM);
    EXPECT_EQ(Pkcs1V15Encode(nullptr, 16, 1, 128, block.data()), QXR_INVALID_PARAM);
}

TEST(Pkcs1V15, DecodingTable) {
    const Bytes data = RandomBytes(20);
    // A single 0xFE breaks type 1 padding, which must be all 0xFF.
    Bytes badSignaturePadding(90, 0xFF);
    badSignaturePadding[40] = 0xFE;
    // A type 1 block that is 0xFF after the header all the way to its end, with no 00 separator.
    Bytes noSeparator = {0x00, 0x01};
    noSeparator.resize(128, 0xFF);
    Bytes badHead = Block(2, Bytes(90, 0x5A), data);
    badHead[0] = 0x01;
    // The first 00 after the padding ends it, so a later zero belongs to the data and is returned.
    Bytes zeroInData = data;
    zeroInData[5] = 0x00;

    struct Case {
        const char* name;
        Bytes block;
        std::uint32_t type;
        QXR expected;
        Bytes expectedData;
        // A nonzero value decodes against a different modulus length, which gives
        // QXR_INVALID_PARAM instead of a data error.
        std::uint32_t modulusLength = 0;  // the block's length when 0
    };
    // Type 2 needs at least 8 padding bytes (7 fails, 8 passes), while type 1 accepts none. A
    // wrong type byte is a data error; type 3 is a parameter error.
    const Case cases[] = {
        {"signature block", Block(1, Bytes(90, 0xFF), data), 1, QXR_OK, data},
        {"signature block with a 0xFE in its padding",
         Block(1, badSignaturePadding, data),
         1,
         QXR_INVALID_DATA,
         {}},
        {"signature block without separator", noSeparator, 1, QXR_INVALID_DATA, {}},
        {"signature block without padding", Block(1, {}, data), 1, QXR_OK, data},
        {"encryption block of any nonzero padding", Block(2, Bytes(90, 0xFE), zeroInData), 2,
         QXR_OK, zeroInData},
        {"encryption block with 8 padding bytes", Block(2, Bytes(8, 0x01), data), 2, QXR_OK, data},
        {"encryption block with 7 padding bytes",
         Block(2, Bytes(7, 0x01), data),
         2,
         QXR_INVALID_DATA,
         {}},
        {"encryption block without padding", Block(2, {}, data), 2, QXR_INVALID_DATA, {}},
        {"encryption block with empty data", Block(2, Bytes(125, 0x33), {}), 2, QXR_OK, {}},
        {"first byte not zero", badHead, 2, QXR_INVALID_DATA, {}},
        {"type byte not the one asked for",
         Block(1, Bytes(90, 0xFF), data),
         2,
         QXR_INVALID_DATA,
         {}},
        {"block type 3", Block(3, Bytes(90, 0xFF), data), 3, QXR_INVALID_PARAM, {}},
        {"block not of the modulus length",
         Block(1, Bytes(90, 0xFF), data),
         1,
         QXR_INVALID_PARAM,
         {},
         256},
        {"two bytes", {0x00, 0x02}, 2, QXR_INVALID_DATA, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes output(256, 0xAB);
        // Starts at 200 so each failing case can show the length was not written.
        std::uint32_t outputLength = 200;
        const auto length = static_cast<std::uint32_t>(c.block.size());
        EXPECT_EQ(Pkcs1V15Decode(c.block.data(), length, c.type,
                                 c.modulusLength ? c.modulusLength : length, output.data(),
                                 &outputLength),
                  c.expected);
        if (c.expected == QXR_OK) {
            ASSERT_EQ(outputLength, c.expectedData.size());
            EXPECT_TRUE(std::equal(c.expectedData.begin(), c.expectedData.end(), output.begin()));
        } else {
            EXPECT_EQ(outputLength, 200u);
        }
    }
}

TEST(Pkcs1V15, DecodingIntoAShortOutput) {
    const Bytes data = RandomBytes(20);
    // 2 + 105 + 1 + 20 = 128 bytes. The 20 data bytes cannot fit the 19-byte output, so the length
    // and output stay as they were.
    const Bytes block = Block(2, Bytes(105, 0x11), data);
    Bytes output(19, 0xAB);
    std::uint32_t outputLength = 19;
    EXPECT_EQ(Pkcs1V15Decode(block.data(), 128, 2, 128, output.data(), &outputLength),
              QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outputLength, 19u);
    EXPECT_EQ(output, Bytes(19, 0xAB));
    EXPECT_EQ(Pkcs1V15Decode(block.data(), 128, 2, 128, output.data(), nullptr), QXR_INVALID_PARAM);
    EXPECT_EQ(Pkcs1V15Decode(nullptr, 128, 2, 128, output.data(), &outputLength),
              QXR_INVALID_PARAM);
}

// Encryption both ways between our padding with our key operations and OpenSSL's.
TEST(Pkcs1V15, EncryptionInteroperatesWithOpenSsl) {
    const RsaKeyItems key = GenerateOpenSslKey(2048);
    ISoftAsymCrypt* engine = nullptr;
    ASSERT_EQ(CreateIAsymCrypt(STD_ALG_RSA_2048, &engine), QXR_OK);
    const Bytes tlv = PrivateKeyTlv(key);
    ASSERT_EQ(engine->ImportKey(tlv.data(), static_cast<std::uint32_t>(tlv.size())), QXR_OK);
    const Bytes secret = RandomBytes(32);

    // Our type 2 padding with the engine's public operation must decrypt to the same secret under
    // OpenSSL.
    Bytes block = Encode(secret, 2, 256);
    Bytes cipher(256);
    ASSERT_EQ(engine->PubKeyOperation(block.data(), 256, cipher.data()), QXR_OK);
    EXPECT_EQ(OpenSslDecryptPkcs1(key.pkey.get(), cipher), secret);

    // OpenSSL's encryption, the engine's private operation and our decode must recover the secret.
    cipher = OpenSslEncryptPkcs1(key.pkey.get(), secret);
    ASSERT_EQ(engine->PriKeyOperation(cipher.data(), 256, block.data()), QXR_OK);
    Bytes recovered(256);
    std::uint32_t recoveredLength = 256;
    ASSERT_EQ(Pkcs1V15Decode(block.data(), 256, 2, 256, recovered.data(), &recoveredLength),
              QXR_OK);
    recovered.resize(recoveredLength);
    EXPECT_EQ(recovered, secret);
    engine->Release();
}
