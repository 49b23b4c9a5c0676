// A process killed while it holds the key, between a command going out and its answer:
// what it leaves in the card facts makes the next holder select and log in again, never
// trust a DF or a login the card may have lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "FormattedKey.h"
#include "device/cache/FileInAppCache.h"
#include "platform/ScopedLock.h"
#include "support/ChildProcess.h"
#include "support/ScopedVariable.h"

namespace {

// A transport whose process dies once the card has taken the command with the given INS,
// after as many such commands as it survives.
class CDyingDevice : public CVirtualCardDevice {
public:
    CDyingDevice(std::shared_ptr<CVirtualCard> card, std::uint8_t deadlyIns, int survived = 0)
        : CVirtualCardDevice(std::move(card)), m_deadlyIns(deadlyIns), m_survived(survived) {}

protected:
    QXR __SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                   std::uint32_t* replyLength, std::uint32_t timeMode) override {
        const QXR status =
            CVirtualCardDevice::__SendAPDU(apdu, length, reply, replyLength, timeMode);
        if (apdu[1] == m_deadlyIns && m_survived-- == 0) ::raise(SIGKILL);
        return status;
    }

private:
    std::uint8_t m_deadlyIns;
    int m_survived;
};

struct KilledCase {
    const char* name;
    Bytes command;  // sent by the holder that dies
};

class KilledHolder : public FormattedKey {
protected:
    // In another process: holds the key and dies with the command on its way.
    int DieSending(const Bytes& command) {
        ChildProcess child([&] {
            IDevice* device = nullptr;
            if (CDevice::OpenAndInit(std::make_unique<CDyingDevice>(m_card, command[1]),
                                     m_path.c_str(), 0, &device) != QXR_OK)
                return 10;
            const CScopedLock<IDevice> held(device, 1000);
            std::uint8_t reply[256];
            std::uint32_t length = sizeof reply;
            device->SendAPDU(command.data(), command.size(), reply, &length, 1);
            return 11;
        });
        return child.Started() ? child.Wait() : -1;
    }
};

// Also when the next holder only draws random bytes first: that hold leaves what the killed
// one left in the facts to the hold after it.
TEST_P(KilledHolder, TheNextHolderSelectsAndLogsInAgain) {
    const KilledCase cases[] = {
        {"DF selection", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x4F, 0x02}},
        {"challenge", {0x00, 0x84, 0x00, 0x00, 0x08}},
    };
    for (const bool bChallengeFirst : {false, true})
        for (const KilledCase& killed : cases) {
            SCOPED_TRACE(bChallengeFirst ? "random bytes first" : "at once");
            ASSERT_EQ(m_pDevice->SelectFile(kAppId), QXR_OK) << killed.name;
            ASSERT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK) << killed.name;
            std::uint16_t dfId = 0;
            ASSERT_EQ(m_pDevice->GetKnownCurrentDF(&dfId), QXR_OK) << killed.name;
            ASSERT_EQ(m_pDevice->IsPINCached(), 1) << killed.name;

            ASSERT_EQ(DieSending(killed.command), 128 + SIGKILL) << killed.name;
            std::uint8_t random[8];
            if (bChallengeFirst) {
                ASSERT_EQ(m_pDevice->GetChallenge(random, sizeof random), QXR_OK);
            }

            const CScopedLock<IDevice> held(m_pDevice, 1000);
            ASSERT_TRUE(held.Held()) << killed.name;
            EXPECT_EQ(m_pDevice->IsPINCached(), 0) << killed.name;
            EXPECT_NE(m_pDevice->GetKnownCurrentDF(&dfId), QXR_OK) << killed.name;
            // What the next holder does with that: it asks the card, selects and verifies.
            EXPECT_EQ(m_pDevice->GetCurrentDFFid(&dfId), QXR_OK) << killed.name;
            EXPECT_EQ(m_pDevice->SelectFile(kAppId), QXR_OK) << killed.name;
            EXPECT_EQ(m_pDevice->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK) << killed.name;
            EXPECT_EQ(m_pDevice->IsPINCached(), 1) << killed.name;
            EXPECT_EQ(m_pDevice->GetKnownCurrentDF(&dfId), QXR_OK) << killed.name;
            EXPECT_EQ(dfId, kAppId) << killed.name;
        }
}

INSTANTIATE_TEST_SUITE_P(Profiles, KilledHolder, AllProfiles(), KeySetupName);

constexpr std::uint16_t kRecordFile = 0xEF02;
constexpr std::uint32_t kFullLength = 2650;
constexpr std::uint8_t kInsUpdateBinary = 0xD6;
const std::string kSerial = "0102030405060708";

// The small-file cache's shared objects carry a prefix of this process, so that parallel
// tests don't meet.
class KilledWriter : public KilledHolder {
protected:
    void TearDown() override {
        KilledHolder::TearDown();
        CNamedSharedMemory::Remove(kFileInAppCacheName);
        CNamedMutex::Remove(kFileInAppMutexName);
    }

    // The whole record file through the cache, with the key held as a caller holds it.
    Bytes ReadThroughTheCache() {
        const CScopedLock<IDevice> held(m_pDevice, 1000);
        Bytes content(kFullLength);
        std::uint32_t length = kFullLength;
        if (!held.Held() || CFileInAppShareMemory::GetInstance()->GetFileInApp(
                                m_pDevice, kSerial.data(), kSerial.size(), kAppId, kRecordFile,
                                content.data(), 0, &length, kFullLength) != QXR_OK)
            content.clear();
        return content;
    }

    // In another process: writes two parts of the record file through the cache in one hold
    // and dies once the card has taken the second.
    int DieWritingTwice(const Bytes& first, const Bytes& second) {
        ChildProcess child([&] {
            IDevice* device = nullptr;
            if (CDevice::OpenAndInit(std::make_unique<CDyingDevice>(m_card, kInsUpdateBinary, 1),
                                     m_path.c_str(), 0, &device) != QXR_OK)
                return 10;
            const CScopedLock<IDevice> held(device, 1000);
            IFileInAppShareMemory* cache = CFileInAppShareMemory::GetInstance();
            for (const Bytes* part : {&first, &second})
                if (cache->WriteFileInApp(device, kSerial.data(), kSerial.size(), kAppId,
                                          kRecordFile, part->data(), 0, part->size()) != QXR_OK)
                    return 11;
            return 12;
        });
        return child.Started() ? child.Wait() : -1;
    }

    const char* m_inherited = std::getenv("QXK_NAME_PREFIX");
    ScopedVariable m_prefix{"QXK_NAME_PREFIX", std::string(m_inherited ? m_inherited : "") + "kw" +
                                                   std::to_string(::getpid()) + "_"};
};

// A holder killed between two writes of one file brought the file's copy in step with the
// first one: the card holds more than that copy, so no later hold serves it.
TEST_P(KilledWriter, ACopyItBroughtInStepBetweenTwoWritesOfAFileIsNotServed) {
    const Bytes records(kFullLength, 0x11);
    ASSERT_EQ(
        m_pDevice->WriteFile(kRecordFile, 0, records.data(), kFullLength, FILE_TRANSFER_PLAIN),
        QXR_OK);
    ASSERT_EQ(ReadThroughTheCache(), records);

    ASSERT_EQ(DieWritingTwice(Bytes(16, 0x22), Bytes(16, 0x33)), 128 + SIGKILL);

    const Bytes onTheCard = CardFile(kAppId, kRecordFile)->Content();
    EXPECT_EQ(ReadThroughTheCache(), Bytes(onTheCard.begin(), onTheCard.begin() + kFullLength));
}

INSTANTIATE_TEST_SUITE_P(Profiles, KilledWriter, AllProfiles(), KeySetupName);

}  // namespace
