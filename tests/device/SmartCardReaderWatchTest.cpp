// The smart-card watch against a PC/SC service of this test's own: pcscd with a virtual
// reader (vpcd) in the private namespace, and the virtual key as the card, put in by
// serving it to the reader and taken out by ending it.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/monitor/DeviceEventSource.h"
#include "support/PrivatePcscd.h"
#include "support/ServingProgram.h"
#include "support/TempFolder.h"
#include "virtualkey/card/CardStateFile.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(30);

// Collects the watch's notices until one of the kind comes.
bool WaitForNotice(IDeviceEventSource* watch, std::uint32_t wanted,
                   std::vector<std::uint32_t>* seen) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch->Fd(), watch->Events(), 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        const std::size_t before = seen->size();
        watch->Collect(seen);
        for (std::size_t i = before; i < seen->size(); ++i)
            if ((*seen)[i] == wanted) return true;
    }
    return false;
}

TEST(SmartCardReaderWatch, CardPutInAndTakenOutAreAnArrivalAndARemoval) {
    if (const char* reason = PrivatePcscd::Unavailable()) GTEST_SKIP() << reason;
    PrivatePcscd service("Watch Test Reader");
    std::string fault;
    ASSERT_TRUE(service.Start(&fault)) << fault;
    TempFolder folder;
    const std::string stateFile = (folder.Path() / "key.state").string();
    ASSERT_EQ(SaveCardState(*MakeBlankCard(CardSetup{}, &fault), stateFile), QXR_OK) << fault;

    std::unique_ptr<IDeviceEventSource> watch = WatchSmartCardReaders();
    ASSERT_NE(watch, nullptr);
    ServingProgram card;
    std::vector<std::uint32_t> seen;
    // The empty reader is where the watch starts from, once its thread has asked the service;
    // a card put in before that would be part of the start.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string port = std::to_string(PrivatePcscd::kFirstSlotPort);
    ASSERT_TRUE(
        card.Start({QXK_VIRTUALKEY_PROGRAM, "serve", stateFile, "--vpcd", port}, true, &fault))
        << fault;
    ASSERT_TRUE(WaitForNotice(watch.get(), DBT_DEVICEARRIVAL, &seen));
    EXPECT_EQ(seen, std::vector<std::uint32_t>{DBT_DEVICEARRIVAL});
    card.End(SIGTERM);
    ASSERT_TRUE(WaitForNotice(watch.get(), DBT_DEVICEREMOVECOMPLETE, &seen));
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));

    // The service going away ends no more than the watch's wait; dropping the watch then
    // stops its thread.
    service.Stop();
    watch.reset();
}

}  // namespace
