// The key pairs and certificates of containers on the virtual key, with keys and
// certificates made by OpenSSL: what is written comes back byte for byte, is registered
// where applications look, and damaged or forged files hand out nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/AsymmetricOracle.h"
#include "platform/CertCache.h"
#include "platform/CertStore.h"
#include "platform/Certificate.h"
#include "token/ContainerKeysFixture.h"
#include "token/ContainerTestCertificates.h"
#include "token/KeyTestSupport.h"
#include "token/container/CSPContainerName.h"
#include "token/container/ContainerParams.h"
#include "token/keys/IHash.h"

namespace {

using testing::ElementsAre;

// The capture records each broadcast as this prefix followed by its parameters. The two notices
// below are compared against those lines, and a key-certificate write sends kContainersChanged
// before kObjectsChanged.
const std::string kBroadcastPrefix = std::string(QXMSGTOOL_NOTIFY_MESSAGE) + " ";
const std::string kContainersChanged = kBroadcastPrefix + "3 0";
const std::string kObjectsChanged = kBroadcastPrefix + "1 0";

// A key pair made by OpenSSL, as card key files and as a key for certificates.
struct PairKey {
    // The OpenSSL key, used to sign or bind the certificates built for the pair.
    asym::PKey key;
    // The private half in the card's key-file format, as ImportKeyPair takes it.
    Bytes privateFile;
    // The public half in the card's key-file format. It is compared against the card's public key
    // file after import.
    Bytes publicFile;
};

// For SM2, the private file is built with Item1 from the private scalar under the tag 'd', and the
// public file from the key's point. Every other id makes RSA: 1024 bits for STD_ALG_RSA_1024 and
// 2048 bits otherwise, so STD_ALG_RSA_2048 gets 2048.
PairKey MakePairKey(STDALGID algId) {
    PairKey made;
    if (algId == STD_ALG_SM2) {
        made.key = asym::NewSm2();
        made.privateFile = asym::Item1('d', asym::Sm2PrivateScalar(made.key.get()));
        made.publicFile = asym::Sm2KeyForm(asym::Sm2Point(made.key.get()));
    } else {
        made.key = asym::NewRsa(algId == STD_ALG_RSA_1024 ? 1024 : 2048);
        const asym::RsaParts parts = asym::PartsOf(made.key.get());
        made.privateFile = asym::RsaPrivateKeyFile(parts);
        made.publicFile = asym::RsaPublicKeyFile(parts);
    }
    return made;
}

Bytes UserCertificate(const std::string& commonName) {
    // A null key means the certificate is not bound to any key pair made in these tests.
    return UserCertificateOf(nullptr, commonName);
}

Bytes RootCertificate(std::size_t size) {
    Bytes der = RootCertificateOfSize(size);
    // The helper may fail to reach the exact size. The mismatch is then reported, but the DER is
    // still returned.
    EXPECT_EQ(der.size(), size) << "no certificate of that size";
    return der;
}

// The pair's encoded subject name and subject key identifier as OpenSSL reads them.
Bytes EncodedSubject(const Bytes& der) {
    const unsigned char* cursor = der.data();
    // The DER is parsed and the subject name re-encoded with i2d_X509_NAME, so the bytes match
    // what OpenSSL would encode. The output buffer is OpenSSL's and is freed with OPENSSL_free.
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    unsigned char* encoded = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(x509), &encoded);
    Bytes subject(encoded, encoded + length);
    OPENSSL_free(encoded);
    X509_free(x509);
    return subject;
}

Bytes SubjectKeyId(const Bytes& der) {
    const unsigned char* cursor = der.data();
    X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    // The identifier points into the parsed certificate, so its bytes are copied before X509_free.
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x509);
    Bytes bytes(id->data, id->data + id->length);
    X509_free(x509);
    return bytes;
}

Bytes ExportedCertificate(IContainer* container, std::uint32_t certificateClass,
                          std::uint32_t keySpec, QXR* status) {
    // 2048 bytes is the buffer offered to ExportCert. On any status other than QXR_OK the result
    // is empty, and the status is reported through `status`.
    Bytes out(2048);
    auto length = static_cast<std::uint32_t>(out.size());
    *status = container->ExportCert(certificateClass, keySpec, out.data(), &length);
    out.resize(*status == QXR_OK ? length : 0);
    return out;
}

Bytes KeyCertificate(IContainer* container, IKey* key) {
    std::uint32_t length = 0;
    // The first call with a null buffer only learns the length. The second call fetches exactly
    // that many bytes.
    EXPECT_EQ(container->GetKeyParam(key, KP_CERTIFICATE, nullptr, &length), QXR_OK);
    Bytes out(length);
    EXPECT_EQ(container->GetKeyParam(key, KP_CERTIFICATE, out.data(), &length), QXR_OK);
    return out;
}

// A certificate file as it lies on the card: the 2-byte length, the DER, then zeros.
Bytes CertificateFile(const Bytes& der, std::size_t slack) {
    // The length is stored high byte first: a 1200-byte DER starts with 0x04 0xB0.
    Bytes file = {static_cast<std::uint8_t>(der.size() >> 8),
                  static_cast<std::uint8_t>(der.size())};
    file.insert(file.end(), der.begin(), der.end());
    // The file's total length is der.size() + slack, so the two prefix bytes come out of the
    // slack. With a 100-byte DER and a slack of 16 the file is 116 bytes: 2 prefix bytes, 100 DER
    // bytes and 14 zeros.
    file.resize(der.size() + slack);
    return file;
}

struct PairCase {
    STDALGID algId;
    // The byte the record's algorithm field is expected to hold for this pair.
    std::uint8_t cardAlgorithm;
    ContainerType type;
};

class ContainerKeyPairs : public ContainerKeysFixture,
                          public testing::WithParamInterface<PairCase> {};

// Imports a made pair into slot 4 and checks the card files and the record. It then sets a
// certificate and checks the notices, the record, the certificate file, the exports, the system
// store, the cache file and a key fetched again.
TEST_P(ContainerKeyPairs, ImportedPairGetsItsCertificateRegisteredAndExported) {
    const PairCase& pair = GetParam();
    ContainerPtr container = NewContainer("keys", 4);
    const PairKey made = MakePairKey(pair.algId);
    IKey* key = nullptr;
    ASSERT_EQ(container->ImportKeyPair(pair.algId, KEY_SPEC_SIGNATURE, made.privateFile.data(),
                                       Size(made.privateFile), made.publicFile.data(),
                                       Size(made.publicFile), &key),
              QXR_OK);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(container->IsValidHandle(key, kContainerHandleKey), QXR_OK);
    const std::optional<Bytes> publicFile = CardFile(PublicKeyFileId(4, KEY_PAIR_SIGNATURE));
    ASSERT_TRUE(publicFile.has_value());
    // The card's public key file may be longer than the made file, so only its leading bytes are
    // compared.
    EXPECT_EQ(Bytes(publicFile->begin(), publicFile->begin() + Size(made.publicFile)),
              made.publicFile);
    ContainerInfoRecord record = CardRecord(4);
    EXPECT_EQ(record.presence[KEY_PAIR_SIGNATURE], 0x11);
    EXPECT_EQ(record.algorithm[KEY_PAIR_SIGNATURE], pair.cardAlgorithm);
    // An imported pair is first recorded with exchange usage. The certificate write below switches
    // it to signature usage.
    EXPECT_EQ(record.usage[KEY_PAIR_SIGNATURE], KEY_USAGE_EXCHANGE) << "an imported pair";
    EXPECT_EQ(record.type, pair.type);
    EXPECT_EQ(record.status, CONTAINER_IN_USE);

    // The capture starts only after the import, so only the certificate write's notices are
    // checked.
    BroadcastCaptureProcess capture;
    ASSERT_TRUE(capture.Ready());
    const Bytes der = UserCertificateOf(made.key.get(), "Holder of container keys");
    // No length is passed, so the certificate's size comes from its own DER header.
    ASSERT_EQ(container->SetKeyParam(key, KP_CERTIFICATE, der.data()), QXR_OK);
    EXPECT_THAT(capture.TakeThroughMarker(), ElementsAre(kContainersChanged, kObjectsChanged));

    record = CardRecord(4);
    EXPECT_EQ(record.status, CONTAINER_CERTIFIED);
    EXPECT_EQ(record.certificate[KEY_PAIR_SIGNATURE], 1);
    EXPECT_EQ(record.certificate[KEY_PAIR_EXCHANGE], 0);
    EXPECT_EQ(record.usage[KEY_PAIR_SIGNATURE], KEY_USAGE_SIGNATURE);
    const ContainerKeyBlock& block = record.keyBlocks[KEY_PAIR_SIGNATURE];
    Bytes subject = EncodedSubject(der);
    // resize either cuts the encoded subject to the block's field or pads it with zeros, matching
    // how the block is compared.
    subject.resize(kKeyBlockSubjectSize);
    EXPECT_EQ(Bytes(block.subject, block.subject + kKeyBlockSubjectSize), subject);
    const Bytes keyId = SubjectKeyId(der);
    // The key block must record the subject key identifier's exact length before its bytes are
    // compared.
    ASSERT_EQ(KeyBlockIdLength(block), keyId.size());
    EXPECT_EQ(Bytes(block.id, block.id + keyId.size()), keyId);
    // The card file must be the length prefix, the DER and then zeros, making
    // kCertificateFileSlack bytes beyond the DER.
    EXPECT_EQ(CardFile(CertificateFileId(4, KEY_PAIR_SIGNATURE)),
              CertificateFile(der, kCertificateFileSlack));

    QXR status = QXR_OK;
    EXPECT_EQ(
        ExportedCertificate(container.get(), kExportPairCertificate, CERT_SPEC_SIGNATURE, &status),
        der);
    EXPECT_EQ(status, QXR_OK);
    EXPECT_EQ(KeyCertificate(container.get(), key), der);
    // The length starts nonzero so the test can see ExportCert clear it when no exchange
    // certificate exists.
    std::uint32_t length = 77;
    EXPECT_EQ(container->ExportCert(kExportPairCertificate, CERT_SPEC_EXCHANGE, nullptr, &length),
              QXR_CERT_NOT_EXISTS);
    EXPECT_EQ(length, 0u);

    // Registered for the provider under the container, and listed for the key.
    std::uint32_t slotId = 0;
    // The slot id is part of the container name the certificate is registered under.
    ASSERT_EQ(m_pToken->GetIDevice()->GetSlotID(&slotId), QXR_OK);
    std::vector<CertStoreEntry> entries;
    CCertStore store;
    ASSERT_EQ(CCertStore::Open("MY", &store), ERROR_SUCCESS);
    ASSERT_EQ(store.Enum(&entries), ERROR_SUCCESS);
    // Exactly one certificate is in the "MY" store, and it carries the key's provider information.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].der, der);
    ASSERT_TRUE(entries[0].keyProvInfo.has_value());
    // The expected name is two backslashes, "@", the slot id, a backslash and the container name.
    EXPECT_EQ(entries[0].keyProvInfo->containerName, "\\\\@" + std::to_string(slotId) + "\\keys");
    EXPECT_EQ(entries[0].keyProvInfo->providerName, kCSPProviderName);
    EXPECT_EQ(entries[0].keyProvInfo->keySpec, AT_SIGNATURE);
    char serial[kSerialTextSize] = {};
    ASSERT_EQ(m_pToken->GetIDevice()->GetSN(serial, SN_READ_MODE_DEFAULT), QXR_OK);
    std::filesystem::path cacheFile;
    // The cache file's path is derived from the device serial.
    ASSERT_EQ(CertCacheFilePath(serial, &cacheFile), QXR_OK);
    std::ifstream cache(cacheFile, std::ios::binary);
    const Bytes cached((std::istreambuf_iterator<char>(cache)), std::istreambuf_iterator<char>());
    // The cache file is a fixed 2048 bytes, with the DER at its start.
    ASSERT_EQ(cached.size(), 2048u);
    EXPECT_EQ(Bytes(cached.begin(), cached.begin() + static_cast<std::ptrdiff_t>(der.size())), der);

    // The key handed out again has the pair's public key.
    IKey* again = nullptr;
    ASSERT_EQ(container->GetUserKey(KEY_SPEC_SIGNATURE, &again), QXR_OK);
    // A key fetched by spec is a separate handle, but it holds the same public key as the imported
    // one.
    EXPECT_EQ(ExportPublicKey(again), ExportPublicKey(key));
    EXPECT_EQ(container->DestroyKey(again), QXR_OK);
    // Once destroyed, the fetched handle is no longer valid in the container.
    EXPECT_EQ(container->IsValidHandle(again, kContainerHandleKey), QXR_INVALID_HANDLE);
}

// Three pair cases: 1024-bit RSA, 2048-bit RSA and SM2, each with the algorithm byte and container
// type the record must show.
INSTANTIATE_TEST_SUITE_P(Algorithms, ContainerKeyPairs,
                         testing::Values(PairCase{STD_ALG_RSA_1024, 0xA1, CONTAINER_TYPE_RSA},
                                         PairCase{STD_ALG_RSA_2048, 0xA2, CONTAINER_TYPE_RSA},
                                         PairCase{STD_ALG_SM2, 0xA4, CONTAINER_TYPE_SM2}),
                         [](const testing::TestParamInfo<PairCase>& info) {
                             // Each test name carries the numeric algorithm id after "Alg".
                             return "Alg" + std::to_string(info.param.algId);
                         });

using ContainerKeys = ContainerKeysFixture;

// Writing a key certificate leaves every other container and its key pairs alone.
TEST_F(ContainerKeys, ACertificateLeavesTheOtherContainersAlone) {
    std::vector<ContainerPtr> others;
    // Slots 0 to 2 each get an SM2 exchange pair before anything is snapshotted.
    for (std::uint8_t index = 0; index < 3; ++index) {
        others.push_back(NewContainer(("other" + std::to_string(index)).c_str(), index));
        IKey* key = nullptr;
        ASSERT_EQ(others.back()->GenAsymKeyPair(STD_ALG_SM2, KEY_SPEC_EXCHANGE, &key), QXR_OK);
    }
    const Bytes recordsBefore = CardRecords();
    std::vector<std::optional<Bytes>> keyFilesBefore;
    // The snapshot holds both key files of every pair slot of those three containers, including
    // slots where no pair was generated.
    for (std::uint32_t index = 0; index < 3; ++index)
        for (std::uint32_t pair = 0; pair < kKeyPairCount; ++pair)
            for (std::uint16_t fileId :
                 {PrivateKeyFileId(index, pair), PublicKeyFileId(index, pair)})
                keyFilesBefore.push_back(CardFile(fileId));

    ContainerPtr container = NewContainer("certified", 3);
    IKey* key = nullptr;
    ASSERT_EQ(container->GenAsymKeyPair(STD_ALG_SM2, KEY_SPEC_SIGNATURE, &key), QXR_OK);
    BroadcastCaptureProcess capture;
    ASSERT_TRUE(capture.Ready());
    const Bytes der = UserCertificate("Third");
    ASSERT_EQ(container->SetKeyParam(key, KP_CERTIFICATE, der.data()), QXR_OK);
    EXPECT_THAT(capture.TakeThroughMarker(), ElementsAre(kContainersChanged, kObjectsChanged));

    const Bytes recordsAfter = CardRecords();
    // Only the first three records are compared, because record 3 is meant to change.
    const std::size_t firstThree = 3 * sizeof(ContainerInfoRecord);
    EXPECT_EQ(Bytes(recordsAfter.begin(), recordsAfter.begin() + firstThree),
              Bytes(recordsBefore.begin(), recordsBefore.begin() + firstThree));
    std::vector<std::optional<Bytes>> keyFilesAfter;
    for (std::uint32_t index = 0; index < 3; ++index)
        for (std::uint32_t pair = 0; pair < kKeyPairCount; ++pair)
            for (std::uint16_t fileId :
                 {PrivateKeyFileId(index, pair), PublicKeyFileId(index, pair)})
                keyFilesAfter.push_back(CardFile(fileId));
    EXPECT_EQ(keyFilesAfter, keyFilesBefore);
    // Every snapshotted key file must exist as well as be unchanged.
    for (const auto& file : keyFilesAfter) EXPECT_TRUE(file.has_value());
    EXPECT_EQ(CardRecord(3).certificate[KEY_PAIR_SIGNATURE], 1);
}

TEST_F(ContainerKeys, RootCertificatesUpTo2048Bytes) {
    ContainerPtr container = NewContainer("authority", 1);
    // 2049 bytes is one past the largest root certificate that is accepted.
    const Bytes tooLong = RootCertificate(2049);
    const Bytes longest = RootCertificate(2048);
    ASSERT_EQ(longest.size(), 2048u);
    // The transport log is cleared so the next three refusals can be shown not to reach the card.
    m_pTransport->ForgetExchanges();
    EXPECT_EQ(container->ImportRootCert(tooLong.data(), Size(tooLong)), QXR_INVALID_PARAM);
    // A zero length and a null pointer are refused in the same way as an oversized certificate.
    EXPECT_EQ(container->ImportRootCert(longest.data(), 0), QXR_INVALID_PARAM);
    EXPECT_EQ(container->ImportRootCert(nullptr, 100), QXR_INVALID_PARAM);
    EXPECT_TRUE(m_pTransport->Exchanges().empty()) << "refused without touching the card";
    EXPECT_FALSE(CardFile(RootCertificateFileId(1)).has_value());

    BroadcastCaptureProcess capture;
    ASSERT_TRUE(capture.Ready());
    ASSERT_EQ(container->ImportRootCert(longest.data(), Size(longest)), QXR_OK);
    // Importing a root certificate sends only objects-changed, unlike a key certificate, which
    // also sends containers-changed.
    EXPECT_THAT(capture.TakeThroughMarker(), ElementsAre(kObjectsChanged));
    const std::optional<Bytes> file = CardFile(RootCertificateFileId(1));
    ASSERT_TRUE(file.has_value());
    // 2066 is the 2048-byte DER plus kRootCertificateFileSlack, as CertificateFile builds it.
    EXPECT_EQ(file->size(), 2066u);
    EXPECT_EQ(*file, CertificateFile(longest, kRootCertificateFileSlack));
    EXPECT_EQ(CardRecord(1).rootCertificate, 1);
    // A root certificate alone is enough to mark the container certified.
    EXPECT_EQ(CardRecord(1).status, CONTAINER_CERTIFIED);
    QXR status = QXR_OK;
    EXPECT_EQ(
        ExportedCertificate(container.get(), kExportRootCertificate, CERT_SPEC_SIGNATURE, &status),
        longest);

    // Written again, the old one makes way.
    const Bytes other = RootCertificate(1200);
    // The smaller replacement rewrites the file completely, prefix and zero padding included, with
    // no bytes left over from the old one.
    ASSERT_EQ(container->ImportRootCert(other.data(), Size(other)), QXR_OK);
    EXPECT_EQ(CardFile(RootCertificateFileId(1)),
              CertificateFile(other, kRootCertificateFileSlack));
    // For the root class, a key spec of 0 still exports the certificate.
    EXPECT_EQ(ExportedCertificate(container.get(), kExportRootCertificate, 0, &status), other);

    ContainerPtr none = VerificationContext();
    // A context without a record refuses a root certificate outright.
    EXPECT_EQ(none->ImportRootCert(other.data(), Size(other)), QXR_INVALID_PARAM);
}

TEST_F(ContainerKeys, UserKeysNeedACompletePair) {
    ContainerPtr container = NewContainer("halves", 2);
    IKey* key = nullptr;
    // With no pair in slot 2, no user key can be fetched.
    EXPECT_EQ(container->GetUserKey(KEY_SPEC_SIGNATURE, &key), QXR_KEYPAIR_NOT_EXISTS);
    ContainerInfoRecord record = CardRecord(2);
    record.presence[KEY_PAIR_SIGNATURE] = KEY_PRESENT_PUBLIC;
    record.algorithm[KEY_PAIR_SIGNATURE] = 0xA4;
    // The record is written directly, bypassing the container, to claim only the public half with
    // algorithm 0xA4.
    ASSERT_EQ(m_pToken->WriteContainerInfoFile(&record, 2, 1), QXR_OK);
    // A public half alone is not a complete pair, so the fetch fails and leaves `key` null.
    EXPECT_EQ(container->GetUserKey(KEY_SPEC_SIGNATURE, &key), QXR_KEYPAIR_NOT_EXISTS);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(container->GetUserKey(0x2E00, &key), QXR_INVALID_PARAM) << "an RSA container";

    ASSERT_EQ(container->GenAsymKeyPair(STD_ALG_SM2, KEY_SPEC_SIGNATURE, &key), QXR_OK);
    // Generating an SM2 pair sets the container type to SM2.
    EXPECT_EQ(CardRecord(2).type, CONTAINER_TYPE_SM2);
    EXPECT_EQ(CardRecord(2).usage[KEY_PAIR_SIGNATURE], 0) << "a generated pair keeps its usage";
    IKey* bySpec = nullptr;
    // The same spec value that was refused before generation now returns the signature key. The
    // container type is what changed.
    ASSERT_EQ(container->GetUserKey(0x2E00, &bySpec), QXR_OK);
    EXPECT_EQ(ExportPublicKey(bySpec), ExportPublicKey(key));
    EXPECT_EQ(container->GetUserKey(0xAE00, &bySpec), QXR_KEYPAIR_NOT_EXISTS) << "exchange pair";
    // A spec of 3 is invalid. STD_ALG_SM4 cannot make a key pair, so it is reported as
    // unsupported.
    EXPECT_EQ(container->GenAsymKeyPair(STD_ALG_SM2, 3, &key), QXR_INVALID_PARAM);
    EXPECT_EQ(container->GenAsymKeyPair(STD_ALG_SM4, KEY_SPEC_EXCHANGE, &key),
              QXR_ALG_NOT_SUPPORTED);
}

// A context without a record refuses key pairs before the card does any work.
TEST_F(ContainerKeys, KeyPairsOfNoRecordTouchNothing) {
    ContainerPtr none = VerificationContext();
    const PairKey made = MakePairKey(STD_ALG_SM2);
    // The log is cleared after MakePairKey so only the container's own card traffic counts.
    m_pTransport->ForgetExchanges();
    IKey* key = nullptr;
    EXPECT_EQ(none->GenAsymKeyPair(STD_ALG_SM2, KEY_SPEC_SIGNATURE, &key), QXR_CONTAINER_INVALID);
    EXPECT_EQ(none->ImportKeyPair(STD_ALG_SM2, KEY_SPEC_EXCHANGE, made.privateFile.data(),
                                  Size(made.privateFile), made.publicFile.data(),
                                  Size(made.publicFile), &key),
              QXR_CONTAINER_INVALID);
    EXPECT_EQ(key, nullptr);
    // Both refusals happen before any card exchange.
    EXPECT_TRUE(m_pTransport->Exchanges().empty());

    // Keys of no pair come all the same, and go with the container.
    ASSERT_EQ(none->GenSessionKey(STD_ALG_SM4, 0, &key), QXR_OK);
    // A session key needs no record, and the context accepts it as one of its handles.
    EXPECT_EQ(none->IsValidHandle(key, kContainerHandleKey), QXR_OK);
    // An unknown algorithm is refused and `key` is reset to null.
    EXPECT_EQ(none->GenSessionKey(0x7777, 0, &key), QXR_ALG_NOT_SUPPORTED);
    EXPECT_EQ(key, nullptr);
}

struct ForgedFile {
    // The label shown by SCOPED_TRACE.
    const char* what;
    // The bytes written at offset 0 of the certificate file.
    Bytes content;
    // The size the certificate file is created with, which can differ from what the content's
    // prefix claims.
    std::uint32_t fileSize;
};

// The length prefix and the certificate's header must agree with what the file holds.
TEST_F(ContainerKeys, ForgedCertificateFilesAreRefused) {
    ContainerPtr container = NewContainer("forged", 0);
    const Bytes der = UserCertificate("Forged");
    Bytes shortHeader = der;
    // A second byte of 0x81 gives the certificate a short-form 30 81 header.
    shortHeader[1] = 0x81;
    Bytes longHeader = der;
    // Raising the high length byte of the 30 82 header makes the DER claim more than the prefix
    // holds.
    longHeader[2] = 0x7F;
    const ForgedFile forged[] = {
        {"a prefix beyond the file", {0x07, 0xD0, 0x30, 0x82, 0x07, 0xCC}, 64},
        {"a prefix below a header", {0x00, 0x03, 0x30, 0x82, 0x00}, 64},
        {"a 30 81 header", CertificateFile(shortHeader, 0), Size(der) + 16},
        {"a DER longer than the prefix", CertificateFile(longHeader, 0), Size(der) + 16},
    };
    const std::uint16_t fileId = CertificateFileId(0, KEY_PAIR_EXCHANGE);
    ContainerInfoRecord record = CardRecord(0);
    // The record claims an exchange certificate, so ExportCert has to read the file and judge it.
    record.certificate[KEY_PAIR_EXCHANGE] = 1;
    record.status = CONTAINER_CERTIFIED;
    ASSERT_EQ(m_pToken->WriteContainerInfoFile(&record, 0, 1), QXR_OK);
    IDevice* device = m_pToken->GetIDevice();
    for (const ForgedFile& file : forged) {
        SCOPED_TRACE(file.what);
        // The result is ignored, because on the first pass the file may not exist yet.
        device->DeleteFile(fileId);
        ASSERT_EQ(device->CreateCert(fileId, file.fileSize), QXR_OK);
        ASSERT_EQ(device->WriteFile(fileId, 0, file.content.data(), Size(file.content), 1), QXR_OK);
        // The 0xEE fill shows whether ExportCert wrote any byte before refusing.
        Bytes out(4096, 0xEE);
        auto length = static_cast<std::uint32_t>(out.size());
        EXPECT_EQ(
            container->ExportCert(kExportPairCertificate, CERT_SPEC_EXCHANGE, out.data(), &length),
            QXR_CERT_INVALID);
        EXPECT_EQ(out, Bytes(4096, 0xEE)) << "nothing handed out";
    }

    // A sound file, asked with too small a buffer.
    device->DeleteFile(fileId);
    ASSERT_EQ(device->CreateCert(fileId, Size(der) + 16), QXR_OK);
    const Bytes sound = CertificateFile(der, 0);
    ASSERT_EQ(device->WriteFile(fileId, 0, sound.data(), Size(sound), 1), QXR_OK);
    std::uint32_t length = 0;
    // A size query with a null buffer reports the DER's length, not the size of the file it lies
    // in.
    EXPECT_EQ(container->ExportCert(kExportPairCertificate, 7, nullptr, &length), QXR_OK);
    EXPECT_EQ(length, der.size());
    Bytes out(der.size());
    // One byte short is refused, and the length is set to the size needed.
    length = Size(der) - 1;
    EXPECT_EQ(
        container->ExportCert(kExportPairCertificate, CERT_SPEC_EXCHANGE, out.data(), &length),
        QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, der.size());

    // A certificate whose header is not 30 82 is refused before anything else is read.
    IKey* key = nullptr;
    ASSERT_EQ(container->GenAsymKeyPair(STD_ALG_SM2, KEY_SPEC_SIGNATURE, &key), QXR_OK);
    const std::uint8_t header[] = {0x30, 0x81, 0xF0, 0x30};
    // The file and the record flag stay absent, so the refusal came before any write.
    EXPECT_EQ(container->SetKeyParam(key, KP_CERTIFICATE, header), QXR_CERT_INVALID);
    EXPECT_FALSE(CardFile(CertificateFileId(0, KEY_PAIR_SIGNATURE)).has_value());
    EXPECT_EQ(CardRecord(0).certificate[KEY_PAIR_SIGNATURE], 0);
}

// A card too full for the larger new certificate: the old one is gone, and the record says so.
TEST_F(ContainerKeys, AFailedReplacementLeavesNoClaim) {
    ContainerPtr container = NewContainer("full", 0);
    IKey* key = nullptr;
    ASSERT_EQ(container->GenAsymKeyPair(STD_ALG_SM2, KEY_SPEC_SIGNATURE, &key), QXR_OK);
    const Bytes small = UserCertificate("Small");
    // A small key certificate and a 700-byte root certificate are both placed before the card is
    // filled.
    ASSERT_EQ(container->SetKeyParam(key, KP_CERTIFICATE, small.data()), QXR_OK);
    const Bytes root = RootCertificate(700);
    ASSERT_EQ(container->ImportRootCert(root.data(), Size(root)), QXR_OK);
    Bytes large = UserCertificate(std::string(200, 'L'));
    // The new certificate must be at least 100 bytes larger than the old one, so it cannot fit in
    // the 50 bytes left free.
    ASSERT_GT(large.size(), small.size() + 100);

    // Fill the card but for 50 bytes.
    for (std::uint16_t fileId = 0x5F01; m_card->State().FreeRoom() > 50; ++fileId) {
        // Fillers from file 0x5F01 upward each ask for the free room less 50, capped at 0x8000.
        // The loop ends once 50 bytes or fewer remain. With 70000 bytes free, the requests would
        // be 32768, 32768 and then whatever remains less 50.
        const std::uint32_t filler =
            std::min<std::uint32_t>(m_card->State().FreeRoom() - 50, 0x8000);
        ASSERT_EQ(m_pToken->GetIDevice()->CreateCert(fileId, filler), QXR_OK);
    }

    // Any failure is accepted. What matters is the state it leaves.
    EXPECT_NE(container->SetKeyParam(key, KP_CERTIFICATE, large.data()), QXR_OK);
    ContainerInfoRecord record = CardRecord(0);
    EXPECT_EQ(record.certificate[KEY_PAIR_SIGNATURE], 0);
    // The signature certificate's flag is cleared and its file is gone, but the root certificate
    // keeps the status certified.
    EXPECT_EQ(record.status, CONTAINER_CERTIFIED) << "the root certificate remains";
    EXPECT_FALSE(CardFile(CertificateFileId(0, KEY_PAIR_SIGNATURE)).has_value());
    std::uint32_t length = 2048;
    EXPECT_EQ(container->ExportCert(kExportPairCertificate, CERT_SPEC_SIGNATURE, nullptr, &length),
              QXR_CERT_NOT_EXISTS);

    Bytes largeRoot = RootCertificate(1500);
    EXPECT_NE(container->ImportRootCert(largeRoot.data(), Size(largeRoot)), QXR_OK);
    record = CardRecord(0);
    EXPECT_EQ(record.rootCertificate, 0);
    // Once the root certificate's replacement also fails, no certificate is left and the status
    // falls back to in use.
    EXPECT_EQ(record.status, CONTAINER_IN_USE) << "no certificate remains";
    EXPECT_FALSE(CardFile(RootCertificateFileId(0)).has_value());
    EXPECT_EQ(container->ExportCert(kExportRootCertificate, 0, nullptr, &length),
              QXR_CERT_NOT_EXISTS);
}

// An IHash that keeps what it is given and hashes it with OpenSSL's SM3.
class CRecordingHash : public IHash {
public:
    // Only Init, Update and Final do work. Release does nothing, and the other methods report
    // QXR_NOT_SUPPORTED.
    void Release() override {}
    QXR Duplicate(IHash**) override { return QXR_NOT_SUPPORTED; }
    QXR GetParam(std::uint32_t, std::uint8_t*, std::uint32_t*) override {
        return QXR_NOT_SUPPORTED;
    }
    QXR SetParam(std::uint32_t, const std::uint8_t*) override { return QXR_NOT_SUPPORTED; }
    QXR Init(STDALGID algId) override {
        // Each Init starts a new input, even for an algorithm it goes on to refuse.
        m_inputs.emplace_back();
        return algId == STD_ALG_SM3 ? QXR_OK : QXR_ALG_NOT_SUPPORTED;
    }
    QXR Update(const std::uint8_t* data, std::uint32_t length) override {
        m_inputs.back().insert(m_inputs.back().end(), data, data + length);
        return QXR_OK;
    }
    QXR Final(std::uint8_t* out, std::uint32_t* length) override {
        // Only the input since the latest Init is hashed with SM3. The 32-byte digest is copied to
        // `out`.
        const Bytes digest = asym::Sm3(m_inputs.back());
        std::memcpy(out, digest.data(), digest.size());
        *length = Size(digest);
        return QXR_OK;
    }

    // One entry per Init call, in order, holding everything Update appended after it.
    std::vector<Bytes> m_inputs;
};

Bytes PointOf(IKey* key) {
    const Bytes blob = ExportPublicKey(key);
    // From the exported blob, bytes 36 to 67 and everything from byte 100 are kept. These are the
    // trailing 32 bytes of two 64-byte fields after a 4-byte head, giving the 64-byte point that
    // Sm2PublicKey takes.
    Bytes point(blob.begin() + 4 + 32, blob.begin() + 4 + 64);
    point.insert(point.end(), blob.begin() + 4 + 64 + 32, blob.end());
    return point;
}

Bytes ReverseHalves(const Bytes& signature) {
    Bytes reversed(64);
    // Each 32-byte half is reversed on its own, so byte 0 swaps with 31 and byte 32 with 63. This
    // turns the card's signature into the byte order Sm2MessageVerifies is given.
    std::reverse_copy(signature.begin(), signature.begin() + 32, reversed.begin());
    std::reverse_copy(signature.begin() + 32, signature.begin() + 64, reversed.begin() + 32);
    return reversed;
}

// Z and the message hashed on the card's hash object, signed by the card, verified by OpenSSL
// with the same ID.
TEST_F(ContainerKeys, SM2ZHashPreparesWhatOpenSslVerifies) {
    ContainerPtr container = NewContainer("sm2", 5);
    IKey* key = nullptr;
    ASSERT_EQ(container->GenAsymKeyPair(STD_ALG_SM2, KEY_SPEC_SIGNATURE, &key), QXR_OK);
    const Bytes point = PointOf(key);
    const asym::PKey openSsl = asym::Sm2PublicKey(point);
    const std::string message = "the message of a container's SM2 signature";
    for (const std::string& id :
         {std::string(asym::kDefaultSm2Id), std::string("ALICE123@YAHOO.COM")}) {
        SCOPED_TRACE(id);
        IHash* hash = nullptr;
        ASSERT_EQ(container->CreateHash(STD_ALG_SM3, &hash), QXR_OK);
        // SM2ZHash leaves Z in the hash, so the Update that follows appends the message. The hash
        // value e is what the key signs.
        ASSERT_EQ(container->SM2ZHash(hash, key, reinterpret_cast<const std::uint8_t*>(id.data()),
                                      static_cast<std::uint32_t>(id.size())),
                  QXR_OK);
        ASSERT_EQ(hash->Update(reinterpret_cast<const std::uint8_t*>(message.data()),
                               static_cast<std::uint32_t>(message.size())),
                  QXR_OK);
        std::uint8_t e[32];
        std::uint32_t length = sizeof e;
        ASSERT_EQ(hash->GetParam(STD_HP_HASHVAL, e, &length), QXR_OK);
        Bytes signature(64);
        length = 64;
        // The card signs the 32-byte digest e directly, with no further hashing.
        ASSERT_EQ(key->Sign(e, 32, signature.data(), &length), QXR_OK);
        // OpenSSL recomputes Z with the same ID from the message itself. Verification can pass
        // only if the card hashed Z and the message the same way.
        EXPECT_TRUE(asym::Sm2MessageVerifies(openSsl.get(), Bytes(message.begin(), message.end()),
                                             ReverseHalves(signature), id));
        EXPECT_EQ(container->DestroyHash(hash), QXR_OK);
    }

    // The input of Z for a 16-byte ID and a 256-bit key: 2 + 16 + 128 + 64 bytes.
    CRecordingHash recording;
    const std::string id = asym::kDefaultSm2Id;
    ASSERT_EQ(
        container->SM2ZHash(&recording, key, reinterpret_cast<const std::uint8_t*>(id.data()), 16),
        QXR_OK);
    // There are two Init calls: the first hashes the 210-byte input to get Z, the second restarts
    // the hash and feeds it Z.
    ASSERT_EQ(recording.m_inputs.size(), 2u);
    EXPECT_EQ(recording.m_inputs[0].size(), 210u);
    // The second input is exactly Z, so whatever Update adds next follows Z.
    EXPECT_EQ(recording.m_inputs[1], asym::Sm2Z(point, id)) << "the hash is left holding Z";

    IKey* rsa = nullptr;
    ContainerPtr other = NewContainer("rsa", 6);
    ASSERT_EQ(other->GenAsymKeyPair(STD_ALG_RSA_1024, KEY_SPEC_SIGNATURE, &rsa), QXR_OK);
    // Z is defined only for an SM2 key, so an RSA key is refused.
    EXPECT_NE(container->SM2ZHash(&recording, rsa, nullptr, 0), QXR_OK);
    // A null hash object is a parameter error.
    EXPECT_EQ(container->SM2ZHash(nullptr, key, nullptr, 0), QXR_INVALID_PARAM);
}

}  // namespace
