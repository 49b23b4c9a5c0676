// A container's signing pair through the loaded library on a served key, OpenSSL the oracle:
// SM2 and RSA pairs generated on the key, their public keys exported, signatures OpenSSL
// verifies, the refusals before the key signs, and records written through other handles kept.
#include <gtest/gtest.h>

#include <vector>

#include "skf/exports/GMBlobOracle.h"
#include "skf/exports/OpenedSKFApplication.h"
#include "support/TestCertificates.h"

namespace {

using asym::Bytes;
using namespace gmblob;

// The fixture leaves m_hApp logged in as user and m_hContainer open on a new empty container named
// kContainer for each test.
class ContainerKeysTest : public OpenedSKFApplication {
protected:
    static constexpr const char* kContainer = "Signer";

    // Key 0 served and connected, the application opened with the user logged in and a new
    // container made.
    void SetUp() override {
        OpenedSKFApplication::SetUp();
        // A skipped base SetUp returns before serving the key, so no handle below is ever used.
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
        m_hApp = Open();
        ASSERT_EQ(Login(m_hApp), SAR_OK);
        m_hContainer = CreateContainer(m_hApp, kContainer);
        ASSERT_NE(m_hContainer, nullptr);
    }

    // EXPECT rather than ASSERT lets the helper return a value even when generation fails. The
    // blob then stays all zero.
    ECCPUBLICKEYBLOB GenerateSM2(HCONTAINER hContainer) {
        ECCPUBLICKEYBLOB blob{};
        EXPECT_EQ(SKF_EXPORT(SKF_GenECCKeyPair)(hContainer, SGD_SM2_1, &blob), SAR_OK);
        return blob;
    }

    // The pair's public key blob as exported, after the length query.
    ULONG ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, Bytes* blob) {
        ULONG length = 0;
        ULONG result = SKF_EXPORT(SKF_ExportPublicKey)(hContainer, bSignFlag, nullptr, &length);
        if (result != SAR_OK) return result;
        blob->assign(length, 0);
        result = SKF_EXPORT(SKF_ExportPublicKey)(hContainer, bSignFlag, blob->data(), &length);
        blob->resize(length);
        return result;
    }

    // The digest is taken by value so that data() gives the non-const pointer the export wants.
    ULONG EccSign(HCONTAINER hContainer, Bytes digest, ECCSIGNATUREBLOB* signature) {
        return SKF_EXPORT(SKF_ECCSignData)(hContainer, digest.data(),
                                           static_cast<ULONG>(digest.size()), signature);
    }

    HAPPLICATION m_hApp = nullptr;
    HCONTAINER m_hContainer = nullptr;
};

// The blob's bytes are copied as they lie in memory, so an export compares equal only when it
// matches the struct byte for byte.
template <class Blob>
Bytes BytesOf(const Blob& blob) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&blob);
    return Bytes(bytes, bytes + sizeof blob);
}

TEST_F(ContainerKeysTest, AnSM2PairSignsForOpenSSLAndExportsItsPublicKey) {
    ECCPUBLICKEYBLOB blob{};
    auto generate = SKF_EXPORT(SKF_GenECCKeyPair);
    const std::size_t before = CommandCount(0);
    // SGD_SM2_3 is refused for a pair, and so is a null blob. The unchanged command count shows
    // both were answered before anything went to the key.
    EXPECT_EQ(generate(m_hContainer, SGD_SM2_3, &blob), SAR_INVALIDPARAMERR);
    EXPECT_EQ(generate(m_hContainer, SGD_SM2_1, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(CommandCount(0), before);
    ASSERT_EQ(generate(m_hContainer, SGD_SM2_1, &blob), SAR_OK);
    ASSERT_EQ(blob.BitLen, 256u);

    Bytes exported;
    ASSERT_EQ(ExportPublicKey(m_hContainer, 1, &exported), SAR_OK);
    EXPECT_EQ(exported, BytesOf(blob));
    // 0xFFFFFFFF is taken as the signing pair, like 1, while 2 is refused below.
    ASSERT_EQ(ExportPublicKey(m_hContainer, static_cast<BOOL>(0xFFFFFFFF), &exported), SAR_OK);
    EXPECT_EQ(exported, BytesOf(blob));
    EXPECT_EQ(ExportPublicKey(m_hContainer, 2, &exported), SAR_INVALIDPARAMERR);
    // Flag 0 asks for the encryption pair, which this container never got.
    EXPECT_EQ(ExportPublicKey(m_hContainer, 0, &exported), SAR_KEYNOTFOUNTERR)
        << "no encryption pair";
    // A buffer one byte short of the blob is refused, and the length is left as given rather than
    // set to the size needed.
    ULONG length = sizeof blob - 1;
    EXPECT_EQ(SKF_EXPORT(SKF_ExportPublicKey)(m_hContainer, 1, exported.data(), &length),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, sizeof blob - 1);

    // e = SM3(Z || M) with OpenSSL's curve and hash; OpenSSL checks the signature over M.
    const Bytes point = Sm2PointOf(blob);
    const Bytes message = RandomBytes(100);
    ECCSIGNATUREBLOB signature{};
    // The digest passed in is SM3 over Z and M, with Z computed from the exported point, so
    // OpenSSL can check the signature against the message itself.
    ASSERT_EQ(EccSign(m_hContainer, asym::Sm2MessageHash(point, message), &signature), SAR_OK);
    EXPECT_TRUE(ValuesRightAligned(signature));
    const asym::PKey publicKey = asym::Sm2PublicKey(point);
    EXPECT_TRUE(asym::Sm2MessageVerifies(publicKey.get(), message, RawSignatureOf(signature)));
    Bytes digest = asym::Sm2MessageHash(point, message);
    // Verifying on the key needs only the device handle and the public blob, not the container.
    EXPECT_EQ(SKF_EXPORT(SKF_ECCVerify)(m_hDev, &blob, digest.data(), 32, &signature), SAR_OK);

    const std::size_t beforeRefusals = CommandCount(0);
    // A 33-byte digest and a null signature are both refused. The traced count below shows neither
    // sent the command with that prefix.
    EXPECT_EQ(EccSign(m_hContainer, Bytes(33, 1), &signature), SAR_INVALIDPARAMERR);
    EXPECT_EQ(EccSign(m_hContainer, Bytes(32, 1), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(TracedCommands(beforeRefusals, "00 CB"), 0u) << "no signing command";
}

TEST_F(ContainerKeysTest, TheKeyRefusesToSignWithoutTheUserLogin) {
    GenerateSM2(m_hContainer);
    // Clearing the secure state drops the user login on the application, so signing through the
    // container fails with that answer.
    ASSERT_EQ(SKF_EXPORT(SKF_ClearSecureState)(m_hApp), SAR_OK);
    ECCSIGNATUREBLOB signature{};
    EXPECT_EQ(EccSign(m_hContainer, Bytes(32, 7), &signature), SAR_USER_NOT_LOGGED_IN);
}

// The certificate goes in through a second application handle and its own container handle.
// Generating a pair through the first handle must not write over it.
TEST_F(ContainerKeysTest, GeneratingAPairKeepsACertificateImportedThroughAnotherHandle) {
    const HAPPLICATION other = Open();
    ASSERT_EQ(Login(other), SAR_OK);
    HCONTAINER hOther = nullptr;
    ASSERT_EQ(SKF_EXPORT(SKF_OpenContainer)(other, const_cast<LPSTR>(kContainer), &hOther), SAR_OK);
    TestCertRequest request;
    request.subject = {{"CN", "Signer"}};
    const TestCert cert = MakeTestCert(request);
    std::vector<BYTE> der(cert.der);
    ASSERT_EQ(
        SKF_EXPORT(SKF_ImportCertificate)(hOther, TRUE, der.data(), static_cast<ULONG>(der.size())),
        SAR_OK);

    GenerateSM2(m_hContainer);
    ULONG length = 0;
    ASSERT_EQ(SKF_EXPORT(SKF_ExportCertificate)(m_hContainer, TRUE, nullptr, &length), SAR_OK);
    std::vector<BYTE> exported(length);
    ASSERT_EQ(SKF_EXPORT(SKF_ExportCertificate)(m_hContainer, TRUE, exported.data(), &length),
              SAR_OK);
    EXPECT_EQ(exported, cert.der);
}

TEST_F(ContainerKeysTest, AHandleOfADeletedContainerExportsNotItsSuccessorsKey) {
    GenerateSM2(m_hContainer);
    // m_hContainer stays open across the deletion. The successor's pair must not be reached
    // through it by export, signing or generation.
    ASSERT_EQ(SKF_EXPORT(SKF_DeleteContainer)(m_hApp, const_cast<LPSTR>(kContainer)), SAR_OK);
    const HCONTAINER successor = CreateContainer(m_hApp, "Successor");
    GenerateSM2(successor);
    Bytes exported;
    EXPECT_EQ(ExportPublicKey(m_hContainer, 1, &exported), SAR_FILE_NOT_EXIST);
    ECCSIGNATUREBLOB signature{};
    EXPECT_EQ(EccSign(m_hContainer, Bytes(32, 7), &signature), SAR_FILE_NOT_EXIST);
    ECCPUBLICKEYBLOB blob{};
    EXPECT_EQ(SKF_EXPORT(SKF_GenECCKeyPair)(m_hContainer, SGD_SM2_1, &blob), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(ExportPublicKey(successor, 1, &exported), SAR_OK);
}

// Runs once for each modulus size that INSTANTIATE_TEST_SUITE_P lists below.
class ContainerRSAKeysTest : public ContainerKeysTest, public testing::WithParamInterface<ULONG> {};

TEST_P(ContainerRSAKeysTest, AnRSAPairSignsDigestInfosForOpenSSL) {
    const ULONG bits = GetParam();
    // For example, 2048 bits give a 256-byte signature and 1024 bits give 128.
    const ULONG modulusLength = bits / 8;
    RSAPUBLICKEYBLOB blob{};
    auto generate = SKF_EXPORT(SKF_GenRSAKeyPair);
    // 1536 is refused as a modulus length even with a null blob, so the modulus is checked before
    // the blob pointer.
    EXPECT_EQ(generate(m_hContainer, 1536, nullptr), SAR_MODULUSLENERR);
    EXPECT_EQ(generate(m_hContainer, bits, nullptr), SAR_INVALIDPARAMERR);
    ASSERT_EQ(generate(m_hContainer, bits, &blob), SAR_OK);
    EXPECT_EQ(blob.AlgID, static_cast<ULONG>(SGD_RSA));
    ASSERT_EQ(blob.BitLen, bits);
    Bytes exported;
    ASSERT_EQ(ExportPublicKey(m_hContainer, TRUE, &exported), SAR_OK);
    EXPECT_EQ(exported, BytesOf(blob));

    auto sign = SKF_EXPORT(SKF_RSASignData);
    const asym::PKey publicKey = RsaPublicKeyOf(blob);
    const Bytes digest = Sha256(RandomBytes(64));
    Bytes digestInfo = Sha256DigestInfo(digest);
    const auto infoLength = static_cast<ULONG>(digestInfo.size());
    ULONG length = 0;
    // A null signature buffer makes the call report the length it needs, which is one modulus
    // length.
    ASSERT_EQ(sign(m_hContainer, digestInfo.data(), infoLength, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, modulusLength);
    Bytes signature(modulusLength);
    // One byte short is refused, and the length is left unchanged.
    length = modulusLength - 1;
    EXPECT_EQ(sign(m_hContainer, digestInfo.data(), infoLength, signature.data(), &length),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, modulusLength - 1);
    length = modulusLength;
    ASSERT_EQ(sign(m_hContainer, digestInfo.data(), infoLength, signature.data(), &length), SAR_OK);
    // The key signs the DigestInfo as given, so OpenSSL verifies it as a SHA-256 signature over
    // the digest.
    EXPECT_TRUE(asym::RsaVerifies(publicKey.get(), EVP_sha256(), digest, signature));
    EXPECT_EQ(SKF_EXPORT(SKF_RSAVerify)(m_hDev, &blob, digestInfo.data(), infoLength,
                                        signature.data(), modulusLength),
              SAR_OK);

    // The longest data a block takes is signed; one byte more never reaches the key.
    Bytes longest = RandomBytes(modulusLength - 11);
    // PKCS#1 v1.5 padding takes 11 bytes of a block, so a 1024-bit key signs at most 117 bytes and
    // a 2048-bit key 245.
    length = modulusLength;
    ASSERT_EQ(sign(m_hContainer, longest.data(), modulusLength - 11, signature.data(), &length),
              SAR_OK);
    // A null digest type makes OpenSSL check the raw bytes, without a DigestInfo.
    EXPECT_TRUE(asym::RsaVerifies(publicKey.get(), nullptr, longest, signature));
    longest.push_back(0);
    const std::size_t before = CommandCount(0);
    // One byte over the limit is refused before any command with that prefix reaches the key.
    EXPECT_EQ(sign(m_hContainer, longest.data(), modulusLength - 10, signature.data(), &length),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(TracedCommands(before, "80 CA"), 0u) << "no signing command";
}

// The parameter names the instances, for example RSA1024 and RSA2048.
INSTANTIATE_TEST_SUITE_P(Sizes, ContainerRSAKeysTest, testing::Values(1024u, 2048u),
                         [](const testing::TestParamInfo<ULONG>& info) {
                             return "RSA" + std::to_string(info.param);
                         });

}  // namespace
