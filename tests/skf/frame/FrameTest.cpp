// The export frame in-process: lookups, the two locks in their order, operations that fail
// or throw, the exports of this library that run it, and their entry and exit lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/DeviceMutexName.h"
#include "platform/NamedObjects.h"
#include "skf/AttachedSKFLibrary.h"
#include "skf/TestDevices.h"
#include "skf/frame/SKFExportFrame.h"

using testing::InSequence;
using testing::Invoke;
using testing::Return;

namespace {

// The same path names the test device and, through DeviceMutexName, the named SKF mutex the
// fixture opens, so both refer to one device.
constexpr char kPath[] = "/dev/hidraw0";

// Fixture with one registered test device and the test's own handle on that device's named SKF
// mutex, so a test can see from outside whether the frame holds it while an operation runs.
class SKFFrameTest : public AttachedSKFLibrary {
protected:
    void SetUp() override {
        AttachedSKFLibrary::SetUp();
        // The device is made with its mutex, and the mutex is then opened by the same prefix and
        // path, so m_pMutex names the very mutex the frame takes for this device.
        MakeDevice(&m_device, kPath, "0011223344556677", WithMutex::Yes);
        ASSERT_EQ(CNamedMutex::Create(DeviceMutexName("QX_Ukey_SKFMutex_", kPath), &m_pMutex),
                  QXR_OK);
    }

    // Whether another thread can take the device's SKF mutex at once (and lets it go).
    bool MutexIsFree() {
        // The try runs on a separate thread so that a hold by the thread running the export counts
        // as taken; Wait(0) does not wait, and a successful take is released before the answer.
        return std::async(std::launch::async,
                          [this] {
                              if (m_pMutex->Wait(0) != WaitResult::Acquired) return false;
                              m_pMutex->Release();
                              return true;
                          })
            .get();
    }

    // A test export on a device handle with a test operation.
    template <class Operation>
    static ULONG CallOnDevice(HANDLE hDev, Operation operation) {
        // SKFLocks::Both has the frame take the token manager's lock and the device's SKF mutex
        // around the operation, and SKFDeviceNeed::Initialized has it check the device first.
        return RunSKFExport("SKF_TestOperation", [&](const char* szExport) {
            return OnDeviceHandle(szExport, hDev, SKFDeviceNeed::Initialized, SKFLocks::Both,
                                  operation);
        });
    }

    // The names of the entry and exit lines of the log, in order: "> name" and
    // "< name result".
    std::vector<std::string> FrameLines() const {
        std::vector<std::string> lines;
        for (const std::string& text : LogTexts()) {
            // The prefixes are 11 and 10 characters long; ". ulResult = " is 13, so "<<<< Exit
            // SKF_X. ulResult = 0x0a000002" becomes "< SKF_X 0x0a000002".
            if (text.starts_with(">>>> Enter ")) lines.push_back("> " + text.substr(11));
            if (text.starts_with("<<<< Exit ")) {
                std::string rest = text.substr(10);
                rest.replace(rest.find(". ulResult = "), 13, " ");
                lines.push_back("< " + rest);
            }
        }
        return lines;
    }

    // The handle, device object, release count and key mock that the tests below reach through.
    TestDevice m_device;
    std::unique_ptr<CNamedMutex> m_pMutex;
};

}  // namespace

TEST_F(SKFFrameTest, TheOperationRunsInsideTheTokenManagersLockAndThenTheSKFMutex) {
    {
        // InSequence requires Lock before Unlock; each callback checks that the SKF mutex is free
        // at that moment, so the mutex is taken after the lock and let go before the unlock.
        InSequence order;
        EXPECT_CALL(m_tokenMgr, Lock(kSKFLockTimeoutMs)).WillOnce(Invoke([this](std::uint32_t) {
            EXPECT_TRUE(MutexIsFree()) << "the token manager's lock comes first";
            return QXR_OK;
        }));
        EXPECT_CALL(m_tokenMgr, Unlock()).WillOnce(Invoke([this] {
            EXPECT_TRUE(MutexIsFree()) << "the token manager's lock goes last";
            return QXR_OK;
        }));
    }
    bool bRan = false;
    // The operation's failure code becomes the export's SAR result, and the frame logs the
    // operation's name with its code.
    EXPECT_EQ(CallOnDevice(m_device.handle,
                           [&](CSKeyDevice& device) {
                               bRan = true;
                               EXPECT_EQ(&device, m_device.device);
                               EXPECT_FALSE(MutexIsFree());
                               return SKFOperationResult("TestOperation", QXR_PIN_LOCKED);
                           }),
              SAR_PIN_LOCKED);
    EXPECT_TRUE(bRan);
    EXPECT_TRUE(MutexIsFree());
    const std::vector<std::string> texts = LogTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "TestOperation failed. usrv = 0xe2000031"),
              texts.end());
}

TEST_F(SKFFrameTest, ARefusedTokenManagerLockRunsNothingAndUnlocksNothing) {
    // With the lock refused, the export answers SAR_FAIL, the operation never runs, Unlock is
    // never called and the mutex is never taken.
    EXPECT_CALL(m_tokenMgr, Lock(kSKFLockTimeoutMs)).WillOnce(Return(QXR_FAILED));
    EXPECT_CALL(m_tokenMgr, Unlock()).Times(0);
    bool bRan = false;
    EXPECT_EQ(CallOnDevice(m_device.handle,
                           [&](CSKeyDevice&) {
                               bRan = true;
                               return SAR_OK;
                           }),
              SAR_FAIL);
    EXPECT_FALSE(bRan);
    EXPECT_TRUE(MutexIsFree());
}

TEST_F(SKFFrameTest, AThrowingOperationEndsAsAResultWithEverythingGivenBack) {
    const struct {
        const char* what;
        void (*toss)();
        ULONG expected;
    } cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, SAR_MEMORYERR},
        {"runtime_error", [] { throw std::runtime_error("x"); }, SAR_UNKNOWNERR},
        {"int", [] { throw 7; }, SAR_UNKNOWNERR},
    };
    // Each case sets its own Lock and Unlock expectations, and VerifyAndClearExpectations checks
    // them before the next case, so every throw must still unlock once and free the mutex.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_CALL(m_tokenMgr, Lock(kSKFLockTimeoutMs)).WillOnce(Return(QXR_OK));
        EXPECT_CALL(m_tokenMgr, Unlock()).WillOnce(Return(QXR_OK));
        EXPECT_EQ(CallOnDevice(m_device.handle,
                               [&](CSKeyDevice&) -> ULONG {
                                   c.toss();
                                   return SAR_OK;
                               }),
                  c.expected);
        testing::Mock::VerifyAndClearExpectations(&m_tokenMgr);
        EXPECT_TRUE(MutexIsFree());
    }
    // No reference of the calls is left: closing the handle ends the device.
    EXPECT_EQ(SKF_CloseHandle(m_device.handle), SAR_OK);
    EXPECT_EQ(*m_device.releases, 1);

    // Each throwing call still writes its exit line with the code it answered: the memory error
    // for bad_alloc, the unknown error for the other two.
    const std::vector<std::string> expected = {
        "> SKF_TestOperation", "< SKF_TestOperation 0x0a00000e",
        "> SKF_TestOperation", "< SKF_TestOperation 0x0a000002",
        "> SKF_TestOperation", "< SKF_TestOperation 0x0a000002",
        "> SKF_CloseHandle",   "< SKF_CloseHandle 0x00000000"};
    EXPECT_EQ(FrameLines(), expected);
}

TEST_F(SKFFrameTest, AKeyPulledWhileTheCallWaitedIsNotTouched) {
    // Removal happens while the lock is being taken, so the frame must check the device again
    // after locking; it answers SAR_DEVICE_REMOVED without running the operation, yet still
    // unlocks because the lock was granted.
    EXPECT_CALL(m_tokenMgr, Lock(kSKFLockTimeoutMs)).WillOnce(Invoke([this](std::uint32_t) {
        m_device.device->SetRemoved();
        return QXR_OK;
    }));
    EXPECT_CALL(m_tokenMgr, Unlock()).WillOnce(Return(QXR_OK));
    bool bRan = false;
    EXPECT_EQ(CallOnDevice(m_device.handle,
                           [&](CSKeyDevice&) {
                               bRan = true;
                               return SAR_OK;
                           }),
              SAR_DEVICE_REMOVED);
    EXPECT_FALSE(bRan);
    EXPECT_TRUE(MutexIsFree());
}

TEST_F(SKFFrameTest, ExportsAnswerFromTheirLookupBeforeAnyLock) {
    auto* application = new CSKeyApplication(m_device.device);
    const HANDLE hApplication = Register(application);
    const HANDLE hContainer = Register(new CSKeyContainer(application));
    // Every call here fails during the handle lookup or device check, so none may take the token
    // manager's lock.
    EXPECT_CALL(m_tokenMgr, Lock(testing::_)).Times(0);

    DEVINFO info{};
    ULONG type = 0;
    ULONG count = 0;
    char pin[] = "12345678";
    // A handle of the wrong kind for the export answers SAR_INVALIDHANDLEERR, even a device handle
    // given to a digest export.
    EXPECT_EQ(SKF_GetDevInfo(hApplication, &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_GetContainerType(hApplication, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_VerifyPIN(hContainer, USER_TYPE, pin, &count), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DigestUpdate(m_device.handle, nullptr, 0), SAR_INVALIDHANDLEERR);

    m_device.device->SetInitialized(false);
    EXPECT_EQ(SKF_GetDevInfo(m_device.handle, &info), SAR_NOTINITIALIZEERR);
    m_device.device->SetRemoved();
    EXPECT_EQ(SKF_GetDevInfo(m_device.handle, &info), SAR_DEVICE_REMOVED);
    // A container handle leads back to its device, so the device's removal shows through the
    // container as well.
    EXPECT_EQ(SKF_GetContainerType(hContainer, &type), SAR_DEVICE_REMOVED);

    const std::vector<std::string> texts = LogTexts();
    for (const char* line : {
             "CheckAndInitDeviceObject(SKF_GetDevInfo) failed. ulResult=0x0a000005",
             "pSKeyDevice is not Initialized. hDev = 0x%08x",
             "CheckAndInitContainerObject(SKF_GetContainerType) failed. ulResult=0x0a000023",
         }) {
        std::string text = line;
        // The log keeps this line's format untouched except for the handle, so the expected text
        // is built by printing LogHandle of the device handle in place of the placeholder.
        if (text.find("%08x") != std::string::npos) {
            char handle[16];
            std::snprintf(handle, sizeof handle, "0x%08x", LogHandle(m_device.handle));
            text.replace(text.find("0x%08x"), 6, handle);
        }
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
    }
}

// Another process's challenge must not come between a PIN command's challenge and its MAC'd
// command: random numbers are drawn under the frame's locks.
TEST_F(SKFFrameTest, RandomNumbersAreDrawnUnderTheFrameLocks) {
    // InSequence puts GetChallenge for the 8 requested bytes strictly between Lock and Unlock.
    InSequence order;
    EXPECT_CALL(m_tokenMgr, Lock(kSKFLockTimeoutMs)).WillOnce(Return(QXR_OK));
    EXPECT_CALL(*m_device.key, GetChallenge(testing::_, 8u)).WillOnce(Return(QXR_OK));
    EXPECT_CALL(m_tokenMgr, Unlock()).WillOnce(Return(QXR_OK));
    BYTE reply[16];
    EXPECT_EQ(SKF_GenRandom(m_device.handle, reply, 8), SAR_OK);
}

TEST_F(SKFFrameTest, CloseFunctionsCloseAnyHandleWithoutLocks) {
    // Close exports take no lock, and they accept a handle of any kind: SKF_CloseContainer closes
    // an application handle. A second close of the same handle, and a null handle, answer
    // SAR_INVALIDHANDLEERR.
    EXPECT_CALL(m_tokenMgr, Lock(testing::_)).Times(0);
    const HANDLE hApplication = Register(new CSKeyApplication(m_device.device));
    const HANDLE hHash = Register(new CSKeyHash(m_device.device));

    EXPECT_EQ(SKF_CloseContainer(hApplication), SAR_OK);
    EXPECT_EQ(SKF_CloseContainer(hApplication), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseHandle(hHash), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(hHash), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseHandle(nullptr), SAR_INVALIDHANDLEERR);
}

TEST_F(SKFFrameTest, PrvKeyDecryptIsECCPrvKeyDecryptUnderAnotherName) {
    BYTE plain[16];
    ULONG plainLength = sizeof plain;
    alignas(ECCCIPHERBLOB) BYTE cipher[sizeof(ECCCIPHERBLOB) + 16] = {};
    auto* blob = reinterpret_cast<PECCCIPHERBLOB>(cipher);
    // Both calls must answer the same result and both log under SKF_ECCPrvKeyDecrypt, so the alias
    // writes no entry or exit lines of its own.
    EXPECT_EQ(SKF_PrvKeyDecrypt(nullptr, 1, blob, plain, &plainLength),
              SKF_ECCPrvKeyDecrypt(nullptr, 1, blob, plain, &plainLength));
    const std::vector<std::string> expected = {
        "> SKF_ECCPrvKeyDecrypt", "< SKF_ECCPrvKeyDecrypt 0x0a000005", "> SKF_ECCPrvKeyDecrypt",
        "< SKF_ECCPrvKeyDecrypt 0x0a000005"};
    EXPECT_EQ(FrameLines(), expected);
}
