// Two users' device monitors, offscreen, open on the node the udev rule leaves: root's and the
// seat user's. Her programs' broadcasts reach her own monitor only, yet a certificate of a
// container her program makes and deletes again comes into both users' stores and leaves
// both. Needs a private namespace; the tests are skipped without one.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/MonitorProcess.h"
#include "monitor/SeatUserKey.h"
#include "monitor/SkfCalls.h"
#include "skf/exports/GMBlobOracle.h"
#include "support/ChildReport.h"
#include "support/RegisteredCertificates.h"
#include "support/ScopedVariable.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"

namespace {

constexpr const char* kContainer = "leaving";
constexpr ULONG kRsaBits = 1024;

// What a program of hers answered, with the public key of a pair it generated.
struct PairMade {
    ULONG rv = SAR_FAIL;
    RSAPUBLICKEYBLOB blob{};
};

class TwoUsersMonitors : public SeatUserKey {
protected:
    // Root's monitor, with root's stores and broadcasts, found registering what the key holds.
    std::unique_ptr<MonitorProcess> OpenRootMonitor(std::size_t certificates) {
        auto monitor =
            std::make_unique<MonitorProcess>(QXK_MONITOR_PROGRAM, std::vector<std::string>{});
        EXPECT_TRUE(Eventually(
            [&] { return StoreCertificates("MY").size() == certificates || !monitor->Running(); }));
        EXPECT_TRUE(monitor->Running());
        return monitor;
    }

    // In a child: the seat user's SKF program, logged in to the token's application, runs the
    // step. Her programs register what they write in stores of their own, so that what her
    // stores show is her monitor's work.
    ULONG InSeatApplication(const std::function<ULONG(const SkfCalls&, HAPPLICATION)>& step) const {
        if (!BecomeSeatUser()) return SAR_FAIL;
        ::setenv("QXK_CERT_ROOT", SeatFile("program-certs").c_str(), 1);
        LoadedModule library(QXK_GM_LIBRARY);
        if (!library.Loaded()) return SAR_FAIL;
        const SkfCalls skf(library);
        DEVHANDLE device = nullptr;
        HAPPLICATION application = nullptr;
        ULONG tries = 0;
        ULONG rv = skf.connect(Text("/dev/hidraw0"), &device);
        if (rv == SAR_OK) rv = skf.openApp(device, Text(kTokenApp), &application);
        if (rv == SAR_OK) rv = skf.verifyPin(application, USER_TYPE, Text(kUserPin), &tries);
        if (rv == SAR_OK) rv = step(skf, application);
        if (application) skf.closeApp(application);
        return rv;
    }

    // Her container with an RSA pair and a certificate of its key: the certificate.
    Der MakeSeatContainer() const {
        const std::optional<PairMade> made = RunInChild<PairMade>([this] {
            PairMade pair;
            pair.rv = InSeatApplication([&](const SkfCalls& skf, HAPPLICATION application) {
                HCONTAINER container = nullptr;
                ULONG rv = skf.createContainer(application, Text(kContainer), &container);
                if (rv == SAR_OK) rv = skf.generateRsa(container, kRsaBits, &pair.blob);
                if (container) skf.closeContainer(container);
                return rv;
            });
            return pair;
        });
        EXPECT_TRUE(made && made->rv == SAR_OK) << "her container and pair";
        if (!made || made->rv != SAR_OK) return {};
        const TestKey key(gmblob::RsaPublicKeyOf(made->blob).release(), EVP_PKEY_free);
        const TestCert root =
            MakeTestCert({.subject = {{"CN", "Leaving Root"}}, .authority = true});
        const TestCert certificate =
            MakeTestCert({.subject = {{"CN", "Leaving Pair"}}}, &root, key);
        const std::optional<ULONG> imported = RunInChild<ULONG>([&] {
            return InSeatApplication([&](const SkfCalls& skf, HAPPLICATION application) {
                HCONTAINER container = nullptr;
                ULONG rv = skf.openContainer(application, Text(kContainer), &container);
                if (rv == SAR_OK)
                    rv = skf.importCertificate(container, TRUE,
                                               const_cast<BYTE*>(certificate.der.data()),
                                               static_cast<ULONG>(certificate.der.size()));
                if (container) skf.closeContainer(container);
                return rv;
            });
        });
        EXPECT_EQ(imported, std::optional<ULONG>(SAR_OK)) << "her certificate";
        return certificate.der;
    }

    std::optional<ULONG> DeleteSeatContainer() const {
        return RunInChild<ULONG>([this] {
            return InSeatApplication([](const SkfCalls& skf, HAPPLICATION application) {
                return skf.deleteContainer(application, Text(kContainer));
            });
        });
    }

    static bool Holds(const std::vector<Der>& store, const Der& certificate) {
        return std::find(store.begin(), store.end(), certificate) != store.end();
    }

    ScopedCertRoot m_rootCerts;
    // A folder of its own: the channel keeps its folder to its user, and hers lies in the
    // test's folder.
    ScopedVariable m_rootBroadcasts{"QXK_BROADCAST_ROOT", Path("broadcast")};
    ScopedVariable m_platform{"QT_QPA_PLATFORM", "offscreen"};
};

}  // namespace

// Both users' monitors are open while her program makes a container with a certified pair and
// then deletes it: its certificate comes into both users' "MY" stores and leaves both, and the
// certificate of root's pair, which stays on the key, is in both stores in every sample.
TEST_F(TwoUsersMonitors, ACertificateOfADeletedContainerLeavesBothUsersStores) {
    Der kept;
    ASSERT_TRUE(MakeCertifiedPair(false, 0x11, &kept));
    const std::unique_ptr<MonitorProcess> rootMonitor = OpenRootMonitor(1);
    const std::unique_ptr<ChildProcess> seatMonitor = OpenSeatMonitor(1);

    const Der leaving = MakeSeatContainer();
    ASSERT_FALSE(leaving.empty());
    int samples = 0;
    int rootMissing = 0;
    int seatMissing = 0;
    // Whether both stores hold her certificate (bHeld) or neither does; each sample counts the
    // stores without root's.
    const auto inBothStores = [&](bool bHeld) {
        const std::vector<Der> rootStore = StoreCertificates("MY");
        const std::vector<Der> seatStore = SeatStoreCertificates();
        ++samples;
        rootMissing += !Holds(rootStore, kept);
        seatMissing += !Holds(seatStore, kept);
        return Holds(rootStore, leaving) == bHeld && Holds(seatStore, leaving) == bHeld;
    };
    Eventually([&] { return inBothStores(true); });
    ASSERT_TRUE(Holds(StoreCertificates("MY"), leaving)) << "root's store";
    ASSERT_TRUE(Holds(SeatStoreCertificates(), leaving)) << "her store";

    ASSERT_EQ(DeleteSeatContainer(), std::optional<ULONG>(SAR_OK));
    Eventually([&] { return inBothStores(false); });
    EXPECT_FALSE(Holds(StoreCertificates("MY"), leaving)) << "root's store";
    EXPECT_FALSE(Holds(SeatStoreCertificates(), leaving)) << "her store";
    EXPECT_EQ(rootMissing, 0) << "samples of " << samples << " without root's pair in root's store";
    EXPECT_EQ(seatMissing, 0) << "samples of " << samples << " without root's pair in her store";
    EXPECT_TRUE(rootMonitor->Running());
}
