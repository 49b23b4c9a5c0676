// The RSA exports on a device handle against a served virtual key, OpenSSL the oracle: a pair
// generated for the caller, signature checks and the raw operations with the caller's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "skf/exports/ConnectedSKFKey.h"
#include "skf/exports/GMBlobOracle.h"

namespace {

using asym::Bytes;
using namespace gmblob;

// The fixture is parameterised by modulus size in bits.
class ExtRSAKeysTest : public ConnectedSKFKey, public testing::WithParamInterface<std::size_t> {
protected:
    std::size_t Bits() const { return GetParam(); }
    // Example: 1024 bits gives 128 bytes, and 2048 bits gives 256.
    std::size_t ModulusLength() const { return Bits() / 8; }
};

// The blob as OpenSSL's private key, every CRT value from the blob.
asym::PKey OpenSSLKeyOf(const RSAPRIVATEKEYBLOB& blob) {
    // full is the modulus length in bytes. The primes and CRT values each take half of it, e.g.
    // 128 and 64 for a 1024-bit blob.
    const std::size_t full = blob.BitLen / 8;
    const std::size_t half = full / 2;
    std::unique_ptr<OSSL_PARAM_BLD, asym::Deleter<OSSL_PARAM_BLD_free>> builder(
        OSSL_PARAM_BLD_new());
    // The builder keeps pointers to the pushed BIGNUMs, not copies. This vector keeps them alive
    // until the key is built from the parameters.
    std::vector<asym::BigNum> numbers;
    auto push = [&](const char* name, const Bytes& value) {
        numbers.emplace_back(BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr));
        asym::Check(OSSL_PARAM_BLD_push_BN(builder.get(), name, numbers.back().get()) == 1, name);
    };
    push(OSSL_PKEY_PARAM_RSA_N, TakeRight(blob.Modulus, full));
    // Only the last 4 bytes of the exponent field are read.
    push(OSSL_PKEY_PARAM_RSA_E, TakeRight(blob.PublicExponent, 4));
    push(OSSL_PKEY_PARAM_RSA_D, TakeRight(blob.PrivateExponent, full));
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, TakeRight(blob.Prime1, half));
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, TakeRight(blob.Prime2, half));
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, TakeRight(blob.Prime1Exponent, half));
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, TakeRight(blob.Prime2Exponent, half));
    // The blob's Coefficient is taken as OpenSSL's first CRT coefficient, q^-1 mod p.
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, TakeRight(blob.Coefficient, half));
    return asym::FromParams("RSA", builder.get(), EVP_PKEY_KEYPAIR);
}

TEST_P(ExtRSAKeysTest, GenExtRSAKeyHandsOutAPairThatSignsForOpenSSL) {
    RSAPRIVATEKEYBLOB blob{};
    ASSERT_EQ(SKF_EXPORT(SKF_GenExtRSAKey)(m_hDev, static_cast<ULONG>(Bits()), &blob), SAR_OK);
    EXPECT_EQ(blob.AlgID, static_cast<ULONG>(SGD_RSA));
    ASSERT_EQ(blob.BitLen, Bits());

    const std::size_t half = ModulusLength() / 2;
    // BN_bin2bn reads the whole field and ignores leading zero bytes, so the right-aligned value
    // comes out whatever the field width.
    asym::BigNum n(BN_bin2bn(blob.Modulus, sizeof blob.Modulus, nullptr));
    asym::BigNum p(BN_bin2bn(blob.Prime1, sizeof blob.Prime1, nullptr));
    asym::BigNum q(BN_bin2bn(blob.Prime2, sizeof blob.Prime2, nullptr));
    asym::BigNum product(BN_new());
    std::unique_ptr<BN_CTX, asym::Deleter<BN_CTX_free>> bnContext(BN_CTX_new());
    ASSERT_EQ(BN_mul(product.get(), p.get(), q.get(), bnContext.get()), 1);
    EXPECT_EQ(BN_cmp(product.get(), n.get()), 0) << "n = p q";
    // Both n and p must have their full bit count, e.g. 1024 and 512. This rules out short primes
    // padded to fill the field.
    EXPECT_EQ(BN_num_bits(n.get()), static_cast<int>(Bits()));
    EXPECT_EQ(BN_num_bits(p.get()), static_cast<int>(half * 8));

    const asym::PKey key = OpenSSLKeyOf(blob);
    asym::PKeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The pairwise check asks OpenSSL to confirm that the private values fit the public ones.
    EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);
    const Bytes digest = Sha256(RandomBytes(40));
    const Bytes signature = RsaSign(key.get(), EVP_sha256(), digest);
    // The public key is built from n and e alone. The verify therefore only succeeds if the public
    // half of the blob matches the private values that signed.
    const asym::PKey publicKey = asym::RsaPublicKey(TakeRight(blob.Modulus, ModulusLength()),
                                                    TakeRight(blob.PublicExponent, 4));
    EXPECT_TRUE(asym::RsaVerifies(publicKey.get(), EVP_sha256(), digest, signature));

    // A second pair is another pair.
    RSAPRIVATEKEYBLOB second{};
    ASSERT_EQ(SKF_EXPORT(SKF_GenExtRSAKey)(m_hDev, static_cast<ULONG>(Bits()), &second), SAR_OK);
    // Comparing moduli is enough to tell that a fresh pair was made rather than one handed out
    // twice.
    EXPECT_NE(std::memcmp(second.Modulus, blob.Modulus, sizeof blob.Modulus), 0);
}

TEST_P(ExtRSAKeysTest, RSAVerifyAcceptsOpenSSLSignaturesOfExactlyTheSignedData) {
    const asym::PKey key = asym::NewRsa(Bits());
    RSAPUBLICKEYBLOB blob = RsaPublicBlob(asym::PartsOf(key.get()));
    auto verify = SKF_EXPORT(SKF_RSAVerify);
    const ULONG modulusLength = static_cast<ULONG>(ModulusLength());

    Bytes digestInfo = Sha256DigestInfo(Sha256(RandomBytes(100)));
    // OpenSSL is given the bare 32-byte hash with SHA-256 set and adds the DigestInfo prefix
    // itself. The signed data therefore equals digestInfo, which is what the export is handed.
    Bytes signature =
        RsaSign(key.get(), EVP_sha256(), Bytes(digestInfo.end() - 32, digestInfo.end()));
    EXPECT_EQ(verify(m_hDev, &blob, digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                     signature.data(), modulusLength),
              SAR_OK);
    // Dropping the last byte leaves a prefix that only padding checks would catch. The key must
    // report a data error, not accept it.
    EXPECT_EQ(verify(m_hDev, &blob, digestInfo.data(), static_cast<ULONG>(digestInfo.size() - 1),
                     signature.data(), modulusLength),
              SAR_INDATAERR)
        << "a proper prefix of the signed data";
    Bytes flipped = signature;
    flipped.back() ^= 0x01;
    EXPECT_EQ(verify(m_hDev, &blob, digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                     flipped.data(), modulusLength),
              SAR_INDATAERR);

    // The longest data a block takes verifies; one byte more is refused before any command.
    const Bytes longest = RandomBytes(modulusLength - 11);
    // With no digest OpenSSL pads and signs the bytes as they are, matching what the export
    // checks.
    signature = RsaSign(key.get(), nullptr, longest);
    EXPECT_EQ(verify(m_hDev, &blob, const_cast<BYTE*>(longest.data()),
                     static_cast<ULONG>(longest.size()), signature.data(), modulusLength),
              SAR_OK);
    const std::size_t before = Commands();
    Bytes tooLong = longest;
    tooLong.push_back(0);
    EXPECT_EQ(verify(m_hDev, &blob, tooLong.data(), static_cast<ULONG>(tooLong.size()),
                     signature.data(), modulusLength),
              SAR_INVALIDPARAMERR);
    // A signature one byte shorter than the modulus is refused even though the data length is
    // fine.
    EXPECT_EQ(verify(m_hDev, &blob, tooLong.data(), 10, signature.data(), modulusLength - 1),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(verify(m_hDev, nullptr, tooLong.data(), 10, signature.data(), modulusLength),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(verify(m_hDev, &blob, tooLong.data(), 10, nullptr, modulusLength),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(Commands(), before);
}

TEST_P(ExtRSAKeysTest, TheRawOperationsEqualOpenSSLsRawRSA) {
    const asym::PKey key = asym::NewRsa(Bits());
    const asym::RsaParts parts = asym::PartsOf(key.get());
    RSAPUBLICKEYBLOB publicBlob = RsaPublicBlob(parts);
    RSAPRIVATEKEYBLOB privateBlob = RsaPrivateBlob(parts);
    Bytes input = RandomBytes(ModulusLength());
    // The generated modulus has its top bit set. A zero first byte therefore keeps the input below
    // the modulus, as the raw operation needs.
    input[0] = 0;  // below the modulus
    const ULONG inputLength = static_cast<ULONG>(input.size());

    // The raw operation with the private or the public blob.
    auto operation = [&](bool usePrivate, ULONG inLength, BYTE* out, ULONG* outLength) {
        return usePrivate ? SKF_EXPORT(SKF_ExtRSAPriKeyOperation)(
                                m_hDev, &privateBlob, input.data(), inLength, out, outLength)
                          : SKF_EXPORT(SKF_ExtRSAPubKeyOperation)(m_hDev, &publicBlob, input.data(),
                                                                  inLength, out, outLength);
    };
    for (const bool usePrivate : {false, true}) {
        SCOPED_TRACE(usePrivate ? "private" : "public");
        auto run = [&](BYTE* out, ULONG* outLength) {
            return operation(usePrivate, inputLength, out, outLength);
        };
        ULONG length = 0;
        // A null output is a size query and must report the modulus length.
        ASSERT_EQ(run(nullptr, &length), SAR_OK);
        EXPECT_EQ(length, ModulusLength());
        Bytes output(ModulusLength());
        length = static_cast<ULONG>(output.size() - 1);
        EXPECT_EQ(run(output.data(), &length), SAR_BUFFER_TOO_SMALL);
        length = static_cast<ULONG>(output.size());
        ASSERT_EQ(run(output.data(), &length), SAR_OK);
        EXPECT_EQ(length, ModulusLength());
        // The export must equal OpenSSL's unpadded RSA with the matching half of the key.
        EXPECT_EQ(output, asym::RsaRaw(key.get(), input, usePrivate));

        const std::size_t before = Commands();
        EXPECT_EQ(run(output.data(), nullptr), SAR_INVALIDPARAMERR);
        length = static_cast<ULONG>(output.size());
        // Half the modulus length is refused. The input must be exactly one modulus long.
        EXPECT_EQ(operation(usePrivate, inputLength / 2, output.data(), &length),
                  SAR_INVALIDPARAMERR);
        EXPECT_EQ(Commands(), before);
    }
}

// Values of no one key, as a careless caller brings them, are refused before any command
// instead of giving a wrong result; the key's own values give OpenSSL's.
TEST_P(ExtRSAKeysTest, ThePrivateOperationTakesOnlyValuesOfOneKey) {
    const asym::PKey key = asym::NewRsa(Bits());
    const asym::RsaParts parts = asym::PartsOf(key.get());
    Bytes input = RandomBytes(ModulusLength());
    input[0] = 0;  // below the modulus
    struct {
        const char* name;
        std::function<void(asym::RsaParts&)> change;
        ULONG result;
    } const cases[] = {
        {"the key's own values", [](asym::RsaParts&) {}, SAR_OK},
        {"the coefficient plus one", [](auto& v) { v.qInv = BigNumOf(v.qInv, 1); },
         SAR_INVALIDPARAMERR},
        {"dP plus two", [](auto& v) { v.dP = BigNumOf(v.dP, 2); }, SAR_INVALIDPARAMERR},
        {"dQ plus one", [](auto& v) { v.dQ = BigNumOf(v.dQ, 1); }, SAR_INVALIDPARAMERR},
        {"p and q swapped", [](auto& v) { std::swap(v.p, v.q); }, SAR_INVALIDPARAMERR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asym::RsaParts values = parts;
        // Applied to a copy, so every case starts from the key's own values.
        c.change(values);
        RSAPRIVATEKEYBLOB blob = RsaPrivateBlob(values);
        Bytes output(ModulusLength());
        ULONG length = static_cast<ULONG>(output.size());
        const std::size_t before = Commands();
        EXPECT_EQ(SKF_EXPORT(SKF_ExtRSAPriKeyOperation)(m_hDev, &blob, input.data(),
                                                        static_cast<ULONG>(input.size()),
                                                        output.data(), &length),
                  c.result);
        if (c.result == SAR_OK)
            EXPECT_EQ(output, asym::RsaRaw(key.get(), input, true));
        else
            EXPECT_EQ(Commands(), before) << "nothing sent";
    }
}

// Runs each parameterised test at 1024 and 2048 bits, the two sizes the exports take. Test names
// come out as RSA1024 and RSA2048.
INSTANTIATE_TEST_SUITE_P(Sizes, ExtRSAKeysTest, testing::Values(1024, 2048),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return "RSA" + std::to_string(info.param);
                         });

using ExtRSAKeyRefusals = ConnectedSKFKey;

// A 4096-bit blob claims a modulus longer than its field: nothing of it reaches the key.
TEST_F(ExtRSAKeyRefusals, KeysOtherThan1024Or2048BitsAreRefusedWithoutACommand) {
    RSAPUBLICKEYBLOB publicBlob{};
    publicBlob.AlgID = SGD_RSA;
    publicBlob.BitLen = 4096;
    std::fill(std::begin(publicBlob.Modulus), std::end(publicBlob.Modulus), 0xA5);
    RSAPRIVATEKEYBLOB privateBlob{};
    privateBlob.AlgID = SGD_RSA;
    privateBlob.BitLen = 4096;
    Bytes input(512, 0x11);
    Bytes output(512);
    const std::size_t before = Commands();
    ULONG length = static_cast<ULONG>(output.size());
    EXPECT_EQ(SKF_EXPORT(SKF_ExtRSAPubKeyOperation)(m_hDev, &publicBlob, input.data(), 512,
                                                    output.data(), &length),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_ExtRSAPriKeyOperation)(m_hDev, &privateBlob, input.data(), 512,
                                                    output.data(), &length),
              SAR_INVALIDPARAMERR);
    // With 2048 bits the modulus is 256 bytes. An input of 128 bytes does not match it and is
    // refused.
    publicBlob.BitLen = 2048;
    EXPECT_EQ(SKF_EXPORT(SKF_ExtRSAPubKeyOperation)(m_hDev, &publicBlob, input.data(), 128,
                                                    output.data(), &length),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_ExtRSAPubKeyOperation)(m_hDev, &publicBlob, nullptr, 256,
                                                    output.data(), &length),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_ExtRSAPriKeyOperation)(m_hDev, nullptr, input.data(), 256,
                                                    output.data(), &length),
              SAR_INVALIDPARAMERR);

    RSAPRIVATEKEYBLOB generated{};
    // 1536 bits is not one of the two sizes and is refused, as is a null blob on the next line.
    EXPECT_EQ(SKF_EXPORT(SKF_GenExtRSAKey)(m_hDev, 1536, &generated), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EXPORT(SKF_GenExtRSAKey)(m_hDev, 1024, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Commands(), before);
    // The refused generation leaves the caller's blob untouched, so BitLen stays at its zero
    // start.
    EXPECT_EQ(generated.BitLen, 0u);
}

}  // namespace
