// The seat user's device monitor, offscreen, open on the node the udev rule leaves (root's,
// 0600, an access list for her) while her SKF programs make and delete applications and
// containers: what the key holds stays where it is, every program works in the application
// it opened, and fresh PKCS#11 programs of hers list exactly the token's objects. Needs a
// private namespace; the tests are skipped without one.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "monitor/MonitorProcess.h"
#include "pkcs11/FormattedKeys.h"
#include "pkcs11/OtherUser.h"
#include "platform/CertStore.h"
#include "skf/SKF.h"
#include "skf/exports/GMBlobOracle.h"
#include "support/ChildProcess.h"
#include "support/TestCertificates.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLabel = "Seat";
constexpr const char* kTokenApp = "APP";
constexpr auto kChurn = std::chrono::seconds(20);
// Containers the container maker keeps, beside those it deletes again.
constexpr std::size_t kKeptContainers = 3;
constexpr ULONG kRsaBits = 1024;

using Clock = std::chrono::steady_clock;

// The SKF exports the seat user's programs call, from the library loaded in the child.
struct SkfCalls {
    explicit SkfCalls(const LoadedModule& library)
        : connect(Take<decltype(&SKF_ConnectDev)>(library, "SKF_ConnectDev")),
          createApp(Take<decltype(&SKF_CreateApplication)>(library, "SKF_CreateApplication")),
          openApp(Take<decltype(&SKF_OpenApplication)>(library, "SKF_OpenApplication")),
          closeApp(Take<decltype(&SKF_CloseApplication)>(library, "SKF_CloseApplication")),
          deleteApp(Take<decltype(&SKF_DeleteApplication)>(library, "SKF_DeleteApplication")),
          verifyPin(Take<decltype(&SKF_VerifyPIN)>(library, "SKF_VerifyPIN")),
          createContainer(Take<decltype(&SKF_CreateContainer)>(library, "SKF_CreateContainer")),
          openContainer(Take<decltype(&SKF_OpenContainer)>(library, "SKF_OpenContainer")),
          closeContainer(Take<decltype(&SKF_CloseContainer)>(library, "SKF_CloseContainer")),
          deleteContainer(Take<decltype(&SKF_DeleteContainer)>(library, "SKF_DeleteContainer")),
          generateRsa(Take<decltype(&SKF_GenRSAKeyPair)>(library, "SKF_GenRSAKeyPair")),
          signRsa(Take<decltype(&SKF_RSASignData)>(library, "SKF_RSASignData")),
          importCertificate(
              Take<decltype(&SKF_ImportCertificate)>(library, "SKF_ImportCertificate")) {}

    template <class T>
    static T Take(const LoadedModule& library, const char* name) {
        return reinterpret_cast<T>(library.Symbol(name));
    }

    decltype(&SKF_ConnectDev) connect;
    decltype(&SKF_CreateApplication) createApp;
    decltype(&SKF_OpenApplication) openApp;
    decltype(&SKF_CloseApplication) closeApp;
    decltype(&SKF_DeleteApplication) deleteApp;
    decltype(&SKF_VerifyPIN) verifyPin;
    decltype(&SKF_CreateContainer) createContainer;
    decltype(&SKF_OpenContainer) openContainer;
    decltype(&SKF_CloseContainer) closeContainer;
    decltype(&SKF_DeleteContainer) deleteContainer;
    decltype(&SKF_GenRSAKeyPair) generateRsa;
    decltype(&SKF_RSASignData) signRsa;
    decltype(&SKF_ImportCertificate) importCertificate;
};

LPSTR Text(const char* text) { return const_cast<LPSTR>(text); }

// What one of the seat user's programs counted, one line of numbers in its report file.
struct ChurnReport {
    int calls = 0;
    int failed = 0;
    ULONG firstFailure = SAR_OK;
    int notFound = 0;     // calls on a container the program made that answered it missing
    int kept = 0;         // containers kept to the end
    int keptSigning = 0;  // of which sign for OpenSSL at the end

    void Note(ULONG rv) {
        ++calls;
        if (rv == SAR_OK) return;
        if (failed++ == 0) firstFailure = rv;
    }
    void Write(const std::string& file) const {
        std::ofstream(file) << calls << ' ' << failed << ' ' << firstFailure << ' ' << notFound
                            << ' ' << kept << ' ' << keptSigning << '\n';
    }
    static ChurnReport Read(const std::string& file) {
        ChurnReport report;
        std::ifstream(file) >> report.calls >> report.failed >> report.firstFailure >>
            report.notFound >> report.kept >> report.keptSigning;
        return report;
    }
};

// Whether the container's pair signs a digest that the public blob's key verifies.
bool SignsForOpenSsl(const SkfCalls& skf, HCONTAINER container, const RSAPUBLICKEYBLOB& blob) {
    const asym::Bytes digest = gmblob::Sha256(gmblob::RandomBytes(32));
    asym::Bytes info = gmblob::Sha256DigestInfo(digest);
    asym::Bytes signature(blob.BitLen / 8);
    ULONG length = static_cast<ULONG>(signature.size());
    if (skf.signRsa(container, info.data(), static_cast<ULONG>(info.size()), signature.data(),
                    &length) != SAR_OK)
        return false;
    signature.resize(length);
    const asym::PKey key = gmblob::RsaPublicKeyOf(blob);
    return asym::RsaVerifies(key.get(), EVP_sha256(), digest, signature);
}

// pkcs11-tool's form of a one-byte id.
std::string HexByte(int value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

class SeatMonitor : public FormattedKeys {
protected:
    KeyNode Node() const override { return KeyNode::SeatRule; }

    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, kLabel, NodeOptions(Node())));
        ASSERT_TRUE(m_seat.MakeFolders(Folder()));
    }

    std::string SeatFile(const std::string& name) const { return m_seat.Folder() + "/" + name; }

    // In a child: the seat user, with her own certificate stores and broadcasts.
    bool BecomeSeatUser() const {
        if (!m_seat.Become()) return false;
        ::setenv("QXK_CERT_ROOT", SeatFile("certs").c_str(), 1);
        ::setenv("QXK_BROADCAST_ROOT", SeatFile("broadcast").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return true;
    }

    // The command run to its end by the seat user or by root.
    Output RunAs(bool bSeat, const std::string& command) const {
        if (!bSeat) return Run(command);
        const std::string textFile = SeatFile("command.out");
        ChildProcess child([&] {
            if (!BecomeSeatUser()) return 1;
            const Output ran = Run(command);
            std::ofstream(textFile) << ran.text;
            return ran.status;
        });
        Output ran;
        ran.status = child.Wait();
        std::ifstream text(textFile);
        ran.text.assign(std::istreambuf_iterator<char>(text), {});
        return ran;
    }

    // An RSA pair with the id, made through pkcs11-tool by the seat user or root, with a
    // certificate of its public key beside it: the certificate's key.
    TestKey MakeCertifiedPair(bool bSeat, int id) {
        const std::string tool = "QXK_CERT_ROOT='" + (bSeat ? SeatFile("certs") : Path("certs")) +
                                 "' " + HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE +
                                 "' --login --pin " + kUserPin + " --id " + HexByte(id);
        const std::string publicFile = SeatFile("public" + std::to_string(id) + ".der");
        const std::string certFile = SeatFile("cert" + std::to_string(id) + ".der");
        for (const std::string& step :
             {" --keypairgen --key-type rsa:1024 --label pair" + std::to_string(id),
              " --read-object --type pubkey --output-file " + publicFile}) {
            const Output ran = RunAs(bSeat, tool + step);
            EXPECT_EQ(ran.status, 0) << ran.text;
        }
        std::ifstream in(publicFile, std::ios::binary);
        const std::vector<std::uint8_t> publicKey((std::istreambuf_iterator<char>(in)), {});
        const unsigned char* cursor = publicKey.data();
        const TestKey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(publicKey.size())),
                          EVP_PKEY_free);
        if (!key) {
            ADD_FAILURE() << "no public key of pair " << id;
            return key;
        }
        const TestCert root = MakeTestCert({.subject = {{"CN", "Seat Root"}}, .authority = true});
        const TestCert user =
            MakeTestCert({.subject = {{"CN", "Pair " + std::to_string(id)}}}, &root, key);
        std::ofstream(certFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(user.der.data()),
                   static_cast<std::streamsize>(user.der.size()));
        fs::permissions(certFile, fs::perms::others_read, fs::perm_options::add);
        const Output written = RunAs(bSeat, tool + " --write-object " + certFile + " --type cert");
        EXPECT_EQ(written.status, 0) << written.text;
        return key;
    }

    // Whether her "MY" store holds that many certificates, as she opens it.
    bool SeatStoreHolds(std::size_t certificates) const {
        ChildProcess reader([this] {
            if (!BecomeSeatUser()) return -1;
            CCertStore store;
            std::vector<CertStoreEntry> entries;
            if (CCertStore::Open("MY", &store) == 0) store.Enum(&entries);
            return static_cast<int>(entries.size());
        });
        return reader.Wait() == static_cast<int>(certificates);
    }

    // The seat user's monitor, started and found registering what the key holds.
    std::unique_ptr<ChildProcess> OpenSeatMonitor(std::size_t certificates) {
        auto monitor = std::make_unique<ChildProcess>([this] {
            if (!BecomeSeatUser()) return 1;
            ::execl(QXK_MONITOR_PROGRAM, QXK_MONITOR_PROGRAM, nullptr);
            return 127;
        });
        EXPECT_TRUE(Eventually([&] { return SeatStoreHolds(certificates); }))
            << "the seat user's monitor registers the key's certificates";
        return monitor;
    }

    // As the seat user until end: applications made, each with its PIN verified and a
    // container with an RSA pair and a certificate, then deleted.
    int MakeApplicationsUntil(Clock::time_point end, const std::string& reportFile) const {
        if (!BecomeSeatUser()) return 1;
        LoadedModule library(QXK_GM_LIBRARY);
        if (!library.Loaded()) return 2;
        const SkfCalls skf(library);
        DEVHANDLE device = nullptr;
        if (skf.connect(Text("/dev/hidraw0"), &device) != SAR_OK) return 3;
        const TestCert root = MakeTestCert({.subject = {{"CN", "Churn Root"}}, .authority = true});
        ChurnReport report;
        for (int round = 0; Clock::now() < end; ++round) {
            const std::string name = "churn" + std::to_string(round % 3);
            HAPPLICATION application = nullptr;
            ULONG rv = skf.createApp(device, Text(name.c_str()), Text(kSoPin), 10, Text(kUserPin),
                                     10, SECURE_ANYONE_ACCOUNT, &application);
            report.Note(rv);
            if (rv != SAR_OK) continue;
            ULONG tries = 0;
            report.Note(skf.verifyPin(application, USER_TYPE, Text(kUserPin), &tries));
            HCONTAINER container = nullptr;
            rv = skf.createContainer(application, Text("pair"), &container);
            report.Note(rv);
            RSAPUBLICKEYBLOB blob{};
            if (rv == SAR_OK) rv = skf.generateRsa(container, kRsaBits, &blob);
            if (container) report.Note(rv);
            if (rv == SAR_OK) {
                const TestKey key(gmblob::RsaPublicKeyOf(blob).release(), EVP_PKEY_free);
                TestCert certificate =
                    MakeTestCert({.subject = {{"CN", "Churn " + name}}}, &root, key);
                report.Note(skf.importCertificate(container, TRUE, certificate.der.data(),
                                                  static_cast<ULONG>(certificate.der.size())));
            }
            if (container) skf.closeContainer(container);
            skf.closeApp(application);
            report.Note(skf.deleteApp(device, Text(name.c_str())));
        }
        report.Write(reportFile);
        return 0;
    }

    // As the seat user until end: containers made in the token's application, each with an RSA
    // pair; the first few are kept and the others deleted again. At the end every one kept
    // signs for OpenSSL.
    int MakeContainersUntil(Clock::time_point end, const std::string& reportFile) const {
        if (!BecomeSeatUser()) return 1;
        LoadedModule library(QXK_GM_LIBRARY);
        if (!library.Loaded()) return 2;
        const SkfCalls skf(library);
        DEVHANDLE device = nullptr;
        HAPPLICATION application = nullptr;
        ULONG tries = 0;
        if (skf.connect(Text("/dev/hidraw0"), &device) != SAR_OK ||
            skf.openApp(device, Text(kTokenApp), &application) != SAR_OK ||
            skf.verifyPin(application, USER_TYPE, Text(kUserPin), &tries) != SAR_OK)
            return 3;
        ChurnReport report;
        std::vector<std::pair<std::string, RSAPUBLICKEYBLOB>> kept;
        auto noteOnMade = [&report](ULONG rv) {
            report.Note(rv);
            report.notFound += rv == SAR_FILE_NOT_EXIST;
        };
        for (int round = 0; Clock::now() < end; ++round) {
            const std::string name = "made" + std::to_string(round);
            HCONTAINER container = nullptr;
            ULONG rv = skf.createContainer(application, Text(name.c_str()), &container);
            report.Note(rv);
            if (rv != SAR_OK) continue;
            RSAPUBLICKEYBLOB blob{};
            rv = skf.generateRsa(container, kRsaBits, &blob);
            noteOnMade(rv);
            skf.closeContainer(container);
            if (rv == SAR_OK && kept.size() < kKeptContainers) {
                kept.emplace_back(name, blob);
                continue;
            }
            noteOnMade(skf.deleteContainer(application, Text(name.c_str())));
        }
        for (const auto& [name, blob] : kept) {
            ++report.kept;
            HCONTAINER container = nullptr;
            const ULONG rv = skf.openContainer(application, Text(name.c_str()), &container);
            noteOnMade(rv);
            if (rv != SAR_OK) continue;
            report.keptSigning += SignsForOpenSsl(skf, container, blob);
            skf.closeContainer(container);
        }
        report.Write(reportFile);
        return 0;
    }

    // As the seat user until end: fresh programs one after another, each of which loads the
    // module, logs in and lists every object of the token, which must be exactly those the
    // quiet key listed before.
    int ListFreshUntil(Clock::time_point end, const std::string& reportFile) const {
        if (!BecomeSeatUser()) return 1;
        const std::string expected = ReadText(SeatFile("quiet.listing"));
        const std::string listingFile = SeatFile("fresh.listing");
        ChurnReport report;
        while (Clock::now() < end) {
            ChildProcess fresh([&listingFile] { return ListTokenObjects(listingFile); });
            const int listed = fresh.Wait();
            const bool exact = listed == 0 && ReadText(listingFile) == expected;
            report.Note(exact ? SAR_OK : static_cast<ULONG>(listed == 0 ? 1 : listed));
        }
        report.Write(reportFile);
        return 0;
    }

    // As the seat user, before anything else uses the key: what the quiet token lists.
    std::string ListQuietToken() const {
        ChildProcess quiet(
            [this] { return BecomeSeatUser() ? ListTokenObjects(SeatFile("quiet.listing")) : 1; });
        EXPECT_EQ(quiet.Wait(), 0);
        return ReadText(SeatFile("quiet.listing"));
    }

    static std::string ReadText(const std::string& file) {
        std::ifstream text(file);
        return std::string(std::istreambuf_iterator<char>(text), {});
    }

    // The class and one-byte id (-1 for none) of every object the token lists to a logged-in
    // fresh program, a line each in order, into the file; 0 when the listing succeeded.
    static int ListTokenObjects(const std::string& file) {
        LoadedModule module(QXK_P11_MODULE);
        CK_FUNCTION_LIST* f = module.Loaded() ? module.Functions() : nullptr;
        if (!f || f->C_Initialize(nullptr) != CKR_OK) return 2;
        CK_SLOT_ID slot = 0;
        CK_ULONG slots = 1;
        CK_SESSION_HANDLE session = 0;
        std::string pin = kUserPin;
        if (f->C_GetSlotList(CK_TRUE, &slot, &slots) != CKR_OK || slots != 1 ||
            f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK ||
            f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) !=
                CKR_OK)
            return 3;
        std::vector<CK_OBJECT_HANDLE> found(32);
        CK_ULONG count = 0;
        if (f->C_FindObjectsInit(session, nullptr, 0) != CKR_OK ||
            f->C_FindObjects(session, found.data(), found.size(), &count) != CKR_OK ||
            f->C_FindObjectsFinal(session) != CKR_OK)
            return 4;
        std::vector<std::pair<CK_OBJECT_CLASS, int>> listed;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_OBJECT_CLASS objectClass = 0;
            CK_ATTRIBUTE classWanted{CKA_CLASS, &objectClass, sizeof objectClass};
            if (f->C_GetAttributeValue(session, found[i], &classWanted, 1) != CKR_OK) return 5;
            CK_BYTE objectId[64] = {};
            CK_ATTRIBUTE idWanted{CKA_ID, objectId, sizeof objectId};
            const bool oneByteId =
                f->C_GetAttributeValue(session, found[i], &idWanted, 1) == CKR_OK &&
                idWanted.ulValueLen == 1;
            listed.emplace_back(objectClass, oneByteId ? objectId[0] : -1);
        }
        f->C_Finalize(nullptr);
        std::sort(listed.begin(), listed.end());
        std::ofstream out(file, std::ios::trunc);
        for (const auto& [objectClass, objectId] : listed)
            out << objectClass << ' ' << objectId << '\n';
        return 0;
    }

    // Through the module in this process, once every child that forked from it ended: the
    // private key of the id signs, and the certificate's key verifies the signature.
    void ExpectPairSigns(int id, const TestKey& certifiedKey) {
        if (!m_pFunctions) LoadAndInitialize();
        const CK_SLOT_ID slot = SlotOf(kLabel);
        ASSERT_NE(slot, 0u);
        const CK_SESSION_HANDLE session = OpenSession(slot, !m_bLoggedIn);
        m_bLoggedIn = true;
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_BYTE objectId = static_cast<CK_BYTE>(id);
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                 {CKA_ID, &objectId, sizeof objectId}};
        const std::vector<CK_OBJECT_HANDLE> keys = FindMatching(session, wanted, 2);
        ASSERT_EQ(keys.size(), 1u) << "the private key of pair " << id;
        const std::string message = "signed by pair " + std::to_string(id);
        asym::Bytes data(message.begin(), message.end());
        asym::Bytes signature(128);
        CK_ULONG length = signature.size();
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(m_pFunctions->C_SignInit(session, &mechanism, keys[0]), CKR_OK);
        ASSERT_EQ(
            m_pFunctions->C_Sign(session, data.data(), data.size(), signature.data(), &length),
            CKR_OK);
        signature.resize(length);
        EXPECT_TRUE(
            asym::RsaVerifies(certifiedKey.get(), EVP_sha256(), gmblob::Sha256(data), signature))
            << "pair " << id;
    }

    OtherUser m_seat;
    bool m_bLoggedIn = false;
};

}  // namespace

// Her container maker and application maker run for a while beside her monitor: a certified
// pair of hers and one of root's, made before, stay on the key and sign; every container the
// container maker kept signs, and none of its calls found a container it made missing.
TEST_F(SeatMonitor, PairsStayAndEveryProgramWorksInItsOwnApplication) {
    constexpr int kSeatPair = 0x10;
    constexpr int kRootPair = 0x11;
    const TestKey seatKey = MakeCertifiedPair(true, kSeatPair);
    const TestKey rootKey = MakeCertifiedPair(false, kRootPair);
    ASSERT_TRUE(seatKey && rootKey);
    const std::unique_ptr<ChildProcess> monitor = OpenSeatMonitor(2);

    const auto end = Clock::now() + kChurn;
    const std::string appReport = SeatFile("applications.report");
    const std::string containerReport = SeatFile("containers.report");
    ChildProcess applications([&] { return MakeApplicationsUntil(end, appReport); });
    ChildProcess containers([&] { return MakeContainersUntil(end, containerReport); });
    ASSERT_EQ(applications.Wait(), 0) << "the application maker";
    ASSERT_EQ(containers.Wait(), 0) << "the container maker";

    const ChurnReport made = ChurnReport::Read(appReport);
    const ChurnReport kept = ChurnReport::Read(containerReport);
    EXPECT_GT(made.calls, 0);
    EXPECT_EQ(made.failed, 0) << "first: 0x" << std::hex << made.firstFailure;
    EXPECT_EQ(kept.notFound, 0) << "calls on containers it made that found them missing";
    EXPECT_EQ(kept.failed, 0) << "first: 0x" << std::hex << kept.firstFailure;
    EXPECT_EQ(kept.kept, static_cast<int>(kKeptContainers));
    EXPECT_EQ(kept.keptSigning, kept.kept);
    ExpectPairSigns(kSeatPair, seatKey);
    ExpectPairSigns(kRootPair, rootKey);
}

// Her SKF program makes and deletes applications, each with an RSA container whose PIN it
// verifies, beside her monitor: every fresh PKCS#11 program of hers lists exactly what the
// quiet token listed, her certified pair among it.
TEST_F(SeatMonitor, FreshListingsHoldExactlyTheTokensObjects) {
    constexpr int kPair = 0x10;
    ASSERT_TRUE(MakeCertifiedPair(true, kPair));
    const std::string quiet = ListQuietToken();
    for (CK_OBJECT_CLASS objectClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE})
        ASSERT_NE(quiet.find(std::to_string(objectClass) + ' ' + std::to_string(kPair) + '\n'),
                  std::string::npos)
            << quiet;
    const std::unique_ptr<ChildProcess> monitor = OpenSeatMonitor(1);

    const auto end = Clock::now() + kChurn;
    const std::string appReport = SeatFile("applications.report");
    const std::string listReport = SeatFile("listings.report");
    ChildProcess applications([&] { return MakeApplicationsUntil(end, appReport); });
    ChildProcess listings([&] { return ListFreshUntil(end, listReport); });
    ASSERT_EQ(applications.Wait(), 0) << "the application maker";
    ASSERT_EQ(listings.Wait(), 0) << "the fresh listings";

    const ChurnReport made = ChurnReport::Read(appReport);
    const ChurnReport listed = ChurnReport::Read(listReport);
    EXPECT_GT(made.calls, 0);
    EXPECT_EQ(made.failed, 0) << "first: 0x" << std::hex << made.firstFailure;
    EXPECT_GT(listed.calls, 0);
    EXPECT_EQ(listed.failed, 0) << "of " << listed.calls
                                << " listings failed or held other objects, first exit "
                                << listed.firstFailure;
}
