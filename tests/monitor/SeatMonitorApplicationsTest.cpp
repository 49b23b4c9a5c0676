// The seat user's device monitor, offscreen, open on the node the udev rule leaves (root's,
// 0600, an access list for her) while her SKF programs make and delete applications and
// containers: what the key holds stays where it is, every program works in the application
// it opened, and fresh PKCS#11 programs of hers list exactly the token's objects. Needs a
// private namespace; the tests are skipped without one.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "monitor/SeatUserKey.h"
#include "monitor/SkfCalls.h"
#include "skf/exports/GMBlobOracle.h"
#include "support/ChildProcess.h"
#include "support/TestCertificates.h"

namespace {

constexpr auto kChurn = std::chrono::seconds(20);
// Containers the container maker keeps, beside those it deletes again.
constexpr std::size_t kKeptContainers = 3;
constexpr ULONG kRsaBits = 1024;

using Clock = std::chrono::steady_clock;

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

class SeatMonitor : public SeatUserKey {
protected:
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
