// The device's SKF mutex: its name from the device path, another process that holds it, and
// another process that waits for it as this one lets it go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "device/DeviceMutexName.h"
#include "platform/NamedObjects.h"
#include "skf/AttachedSKFLibrary.h"
#include "skf/TestDevices.h"
#include "skf/frame/SKFExportFrame.h"
#include "support/ChildProcess.h"
#include "support/FutexSleeper.h"

using testing::Return;

namespace {

constexpr char kPath[] = "/dev/hidraw0";

// SM3 of the upper-cased "QX_Ukey_SKFMutex_<path>", in upper-case hexadecimal, by OpenSSL.
std::string ExpectedMutexName(const std::string& path) {
    std::string text = "QX_Ukey_SKFMutex_" + path;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sm3(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        hex += pair;
    }
    return hex;
}

// A pipe on which the child leaves a byte for the test to find.
class ChildPipe {
public:
    ChildPipe() {
        if (::pipe(m_fds) != 0) m_fds[0] = m_fds[1] = -1;
    }
    ~ChildPipe() {
        for (int fd : m_fds)
            if (fd >= 0) ::close(fd);
    }
    ChildPipe(const ChildPipe&) = delete;
    ChildPipe& operator=(const ChildPipe&) = delete;

    void Write(char byte) { [[maybe_unused]] ssize_t n = ::write(m_fds[1], &byte, 1); }
    // The byte in the pipe now, without waiting; -1 when there is none.
    int ReadNow() {
        const int flags = ::fcntl(m_fds[0], F_GETFL);
        ::fcntl(m_fds[0], F_SETFL, flags | O_NONBLOCK);
        char byte = 0;
        const ssize_t n = ::read(m_fds[0], &byte, 1);
        ::fcntl(m_fds[0], F_SETFL, flags);
        return n == 1 ? byte : -1;
    }

private:
    int m_fds[2] = {-1, -1};
};

class SKFMutexTest : public AttachedSKFLibrary {
protected:
    // The child: takes the device's SKF mutex, says so, lets the parent start waiting, then
    // lets go ('R' written just before) or dies holding it ('D' written just before).
    int HoldTheMutex(bool bDie) {
        std::unique_ptr<CNamedMutex> mutex;
        if (CNamedMutex::Create(ExpectedMutexName(kPath), &mutex) != QXR_OK) return 2;
        if (mutex->Wait(INFINITE_WAIT) != WaitResult::Acquired) return 3;
        m_held.Signal();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_released.Write(bDie ? 'D' : 'R');
        if (!bDie) mutex->Release();
        return 0;
    }

    // What the pipe held when the call's operation ran.
    int CallWhileTheChildHolds(bool bDie) {
        ChildProcess child([&] { return HoldTheMutex(bDie); });
        EXPECT_TRUE(child.Started());
        EXPECT_TRUE(m_held.WaitForSignal());
        const int seen = ReadAsTheCallRuns();
        EXPECT_EQ(child.Wait(), 0);
        return seen;
    }

    // What the pipe held when the operation of a call through the frame ran.
    int ReadAsTheCallRuns() {
        int seen = -2;
        EXPECT_EQ(RunSKFExport("SKF_TestOperation",
                               [&](const char* szExport) {
                                   return OnDeviceHandle(szExport, m_device.handle,
                                                         SKFDeviceNeed::Initialized, SKFLocks::Both,
                                                         [&](CSKeyDevice&) {
                                                             seen = m_released.ReadNow();
                                                             return SAR_OK;
                                                         });
                               }),
                  SAR_OK);
        return seen;
    }

    void SetUp() override {
        AttachedSKFLibrary::SetUp();
        ON_CALL(m_tokenMgr, Lock(kSKFLockTimeoutMs)).WillByDefault(Return(QXR_OK));
        ON_CALL(m_tokenMgr, Unlock()).WillByDefault(Return(QXR_OK));
        MakeDevice(&m_device, kPath, "0011223344556677", WithMutex::Yes);
    }

    TestDevice m_device;
    SignalPipe m_held;
    ChildPipe m_released;
};

}  // namespace

TEST(SKFMutexNameTest, TheWholeUpperCasedPathIsHashedWithSM3) {
    for (const std::string& path :
         {std::string(kPath), std::string("/dev/HidRaw7"), std::string(300, 'p') + "a"}) {
        EXPECT_EQ(DeviceMutexName("QX_Ukey_SKFMutex_", path), ExpectedMutexName(path));
    }
    EXPECT_EQ(DeviceMutexName("QX_Ukey_SKFMutex_", "/dev/hidraw0"),
              DeviceMutexName("QX_Ukey_SKFMutex_", "/DEV/HIDRAW0"));
    EXPECT_NE(DeviceMutexName("QX_Ukey_SKFMutex_", std::string(300, 'p') + "a"),
              DeviceMutexName("QX_Ukey_SKFMutex_", std::string(300, 'p') + "b"));
    EXPECT_NE(DeviceMutexName("QX_Ukey_SKFMutex_", kPath), DeviceMutexName(kPath));
}

TEST_F(SKFMutexTest, ACallWaitsUntilAnotherProcessLetsTheMutexGo) {
    EXPECT_EQ(CallWhileTheChildHolds(false), 'R');
}

TEST_F(SKFMutexTest, ACallWaitsUntilAnotherProcessHoldingTheMutexDies) {
    EXPECT_EQ(CallWhileTheChildHolds(true), 'D');
    const std::vector<std::string> texts = LogTexts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.find("was abandoned by a process that ended holding it") != std::string::npos;
    }));
}

// This process holds the mutex through SKF_LockDev while another waits for it: once it lets
// go, its next call comes after the waiter ('R' written as the waiter lets go).
TEST_F(SKFMutexTest, ACallAfterLettingGoComesAfterTheProcessThatWaited) {
    ASSERT_EQ(m_device.device->LockDev(0), QXR_OK);
    ChildProcess child([&] {
        std::unique_ptr<CNamedMutex> mutex;
        if (CNamedMutex::Create(ExpectedMutexName(kPath), &mutex) != QXR_OK) return 2;
        if (mutex->Wait(60000) != WaitResult::Acquired) return 3;
        m_released.Write('R');
        return mutex->Release() == QXR_OK ? 0 : 4;
    });
    ASSERT_TRUE(SleepsInFutex(child.Pid()));
    ASSERT_EQ(m_device.device->UnlockDev(), QXR_OK);
    EXPECT_EQ(ReadAsTheCallRuns(), 'R');
    EXPECT_EQ(child.Wait(), 0);
}
