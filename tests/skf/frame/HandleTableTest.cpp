// The handle table: handles, typed and validating lookups, the removals of a device's or
// an application's objects, the devices of a serial number and the MF check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "skf/TestDevices.h"
#include "skf/application/SKeyApplication.h"
#include "skf/container/SKeyContainer.h"
#include "skf/crypto/SKeyAgreement.h"
#include "skf/crypto/SKeyHash.h"
#include "skf/crypto/SKeyMAC.h"
#include "skf/crypto/SKeySymmKey.h"
#include "skf/frame/KeyObjectManager.h"

using testing::_;
using testing::DoAll;
using testing::Return;
using testing::SetArgPointee;

namespace {

class HandleTableTest : public testing::Test {
protected:
    // Destroying the singleton after each test makes the next GetInstance build an empty table.
    void TearDown() override { CKeyObjectManager::DestroyInstance(); }

    static CKeyObjectManager* Table() { return CKeyObjectManager::GetInstance(); }

    // The results of the validating lookups of the handle as each class.
    template <class T>
    static ULONG Lookup(HANDLE handle) {
        CSKeyRef<T> object;
        if constexpr (std::is_same_v<T, CSKeyDevice>) {
            // true makes the device lookup also require an initialised device; the test further
            // below sees SAR_NOTINITIALIZEERR with it and SAR_OK without.
            return Table()->CheckAndInitDeviceObject(handle, &object, true);
        } else if constexpr (std::is_same_v<T, CSKeyApplication>) {
            return Table()->CheckAndInitApplicationObject(handle, &object);
        } else if constexpr (std::is_same_v<T, CSKeyContainer>) {
            return Table()->CheckAndInitContainerObject(handle, &object);
        } else if constexpr (std::is_same_v<T, CSKeySymmKey>) {
            return Table()->CheckAndInitSymmKeyObject(handle, &object);
        } else if constexpr (std::is_same_v<T, CSKeyHash>) {
            return Table()->CheckAndInitHashObject(handle, &object);
        } else if constexpr (std::is_same_v<T, CSKeyMAC>) {
            return Table()->CheckAndInitMacObject(handle, &object);
        } else {
            // Any T not named above, in these tests CSKeyAgreement, goes to the agreement lookup.
            return Table()->CheckAndInitAgreementObject(handle, &object);
        }
    }

    TestDevice m_device;
};

}  // namespace

TEST_F(HandleTableTest, HandlesComeFromACounterAndAClosedOneNeverComesBack) {
    MakeDevice(&m_device, "/dev/hidraw0", "0011223344556677");
    // The handle is closed before the loop, and the loop checks that it never comes back.
    const HANDLE closed = Register(new CSKeyHash(m_device.device));
    ASSERT_EQ(Table()->DeleteSKObjectByHandle(closed), SAR_OK);

    std::set<HANDLE> seen{m_device.handle, closed};
    // Each handle is closed right after it is made, and still no value repeats in 10000 rounds.
    for (int i = 0; i < 10000; ++i) {
        const HANDLE handle = Register(new CSKeyHash(m_device.device));
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(seen.insert(handle).second) << "handle given twice: " << handle;
        ASSERT_EQ(Table()->DeleteSKObjectByHandle(handle), SAR_OK);
    }
    EXPECT_EQ(Lookup<CSKeyHash>(closed), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Table()->DeleteSKObjectByHandle(closed), SAR_INVALIDHANDLEERR);
}

TEST_F(HandleTableTest, AnObjectIsRegisteredOnceAndLookedUpOnlyAsItsOwnClass) {
    MakeDevice(&m_device, "/dev/hidraw0", "0011223344556677");
    auto* application = new CSKeyApplication(m_device.device);
    const HANDLE hApplication = Register(application);
    // A second registration of an object already in the table is refused.
    EXPECT_FALSE(Table()->AddSKeyObject(application));
    const HANDLE hContainer = Register(new CSKeyContainer(application));

    CSKeyRef<CSKeyContainer> container;
    // A handle of another class leaves the reference empty as well as answering false.
    EXPECT_FALSE(Table()->GetSKeyObjectFromHandle(hApplication, &container));
    EXPECT_FALSE(container);
    EXPECT_TRUE(Table()->GetSKeyObjectFromHandle(hContainer, &container));
    EXPECT_EQ(container->GetSKeyApplication(), application);

    struct Case {
        const char* what;
        HANDLE handle;
        ULONG (*lookup)(HANDLE);
        ULONG expected;
    } cases[] = {
        {"device as device", m_device.handle, &Lookup<CSKeyDevice>, SAR_OK},
        {"application as application", hApplication, &Lookup<CSKeyApplication>, SAR_OK},
        {"container as container", hContainer, &Lookup<CSKeyContainer>, SAR_OK},
        {"container as application", hContainer, &Lookup<CSKeyApplication>, SAR_INVALIDHANDLEERR},
        {"application as container", hApplication, &Lookup<CSKeyContainer>, SAR_INVALIDHANDLEERR},
        {"device as application", m_device.handle, &Lookup<CSKeyApplication>, SAR_INVALIDHANDLEERR},
        {"application as device", hApplication, &Lookup<CSKeyDevice>, SAR_INVALIDHANDLEERR},
        {"container as hash", hContainer, &Lookup<CSKeyHash>, SAR_INVALIDHANDLEERR},
        {"null as device", nullptr, &Lookup<CSKeyDevice>, SAR_INVALIDHANDLEERR},
        {"null as MAC", nullptr, &Lookup<CSKeyMAC>, SAR_INVALIDHANDLEERR},
    };
    // A handle found under the wrong class answers SAR_INVALIDHANDLEERR, the same as a null
    // handle.
    for (const Case& c : cases) EXPECT_EQ(c.lookup(c.handle), c.expected) << c.what;

    // The table gave back its reference once for each registration.
    EXPECT_EQ(Table()->DeleteSKObjectByHandle(hApplication), SAR_OK);
    EXPECT_EQ(Table()->DeleteSKObjectByHandle(hApplication), SAR_INVALIDHANDLEERR);
}

TEST_F(HandleTableTest, ObjectsWithoutADeviceAndDevicesThatAreGoneOrNotReady) {
    MakeDevice(&m_device, "/dev/hidraw0", "0011223344556677");
    // Objects made without a parent are registered, but the lookups below refuse them.
    const HANDLE orphanContainer = Register(new CSKeyContainer(nullptr));
    const HANDLE orphanMac = Register(new CSKeyMAC(nullptr));
    EXPECT_EQ(Lookup<CSKeyContainer>(orphanContainer), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Lookup<CSKeyMAC>(orphanMac), SAR_INVALIDHANDLEERR);

    const HANDLE hHash = Register(new CSKeyHash(m_device.device));
    m_device.device->SetInitialized(false);
    CSKeyRef<CSKeyDevice> device;
    EXPECT_EQ(Table()->CheckAndInitDeviceObject(m_device.handle, &device, true),
              SAR_NOTINITIALIZEERR);
    EXPECT_FALSE(device);
    // Without the initialisation check the same device is found and handed out.
    EXPECT_EQ(Table()->CheckAndInitDeviceObject(m_device.handle, &device, false), SAR_OK);
    EXPECT_EQ(device.Get(), m_device.device);
    // The hash lookup does not refuse a device that is not initialised.
    EXPECT_EQ(Lookup<CSKeyHash>(hHash), SAR_OK);

    m_device.device->SetRemoved();
    // A removed device is refused even without the initialisation check, and the reference stays
    // empty.
    EXPECT_EQ(Table()->CheckAndInitDeviceObject(m_device.handle, &device, false),
              SAR_DEVICE_REMOVED);
    EXPECT_FALSE(device);
    CSKeyRef<CSKeyHash> hash;
    EXPECT_EQ(Table()->CheckAndInitHashObject(hHash, &hash), SAR_DEVICE_REMOVED);
    EXPECT_TRUE(hash) << "the found object is handed out whatever the answer";
}

TEST_F(HandleTableTest, DisconnectingADeviceTakesItsApplicationsContainersAndSessionKeys) {
    MakeDevice(&m_device, "/dev/hidraw0", "0011223344556677");
    TestDevice other;
    MakeDevice(&other, "/dev/hidraw1", "8899AABBCCDDEEFF");
    auto* application = new CSKeyApplication(m_device.device);
    auto* container = new CSKeyContainer(application);
    auto* key = new CSKeySymmKey(m_device.device, 0);
    const HANDLE hApplication = Register(application);
    const HANDLE hContainer = Register(container);
    const HANDLE hKey = Register(key);
    const HANDLE hContainerKey = Register(new CSKeySymmKey(container, 0));
    const HANDLE hHash = Register(new CSKeyHash(m_device.device));
    const HANDLE hMac = Register(new CSKeyMAC(key));
    const HANDLE hAgreement = Register(new CSKeyAgreement(container, SGD_SM4_ECB));
    const HANDLE hOtherApplication = Register(new CSKeyApplication(other.device));

    // Removing the device handle also removes its applications, their containers and the session
    // keys, those made on the device and those made on a container.
    ASSERT_EQ(Table()->DeletDeviceObject(m_device.handle), SAR_OK);
    m_device.device->SetRemoved();  // what disconnecting does to the object

    EXPECT_EQ(Lookup<CSKeyDevice>(m_device.handle), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Lookup<CSKeyApplication>(hApplication), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Lookup<CSKeyContainer>(hContainer), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Lookup<CSKeySymmKey>(hKey), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Lookup<CSKeySymmKey>(hContainerKey), SAR_INVALIDHANDLEERR);
    // Hash, MAC and agreement objects stay in the table and answer SAR_DEVICE_REMOVED instead.
    EXPECT_EQ(Lookup<CSKeyHash>(hHash), SAR_DEVICE_REMOVED);
    EXPECT_EQ(Lookup<CSKeyMAC>(hMac), SAR_DEVICE_REMOVED);
    EXPECT_EQ(Lookup<CSKeyAgreement>(hAgreement), SAR_DEVICE_REMOVED);
    // Another device's objects are left alone.
    EXPECT_EQ(Lookup<CSKeyApplication>(hOtherApplication), SAR_OK);
    EXPECT_EQ(Table()->DeletDeviceObject(m_device.handle), SAR_INVALIDHANDLEERR);

    // The objects that stayed keep the device until they are closed, and no longer.
    EXPECT_EQ(*m_device.releases, 0);
    // The count stays 0 while these three remain and reaches 1 once all three are closed.
    for (HANDLE handle : {hHash, hMac, hAgreement})
        EXPECT_EQ(Table()->DeleteSKObjectByHandle(handle), SAR_OK);
    EXPECT_EQ(*m_device.releases, 1);
    EXPECT_EQ(*other.releases, 0);
}

TEST_F(HandleTableTest, ClosingAnApplicationTakesItsContainersOnly) {
    MakeDevice(&m_device, "/dev/hidraw0", "0011223344556677");
    auto* application = new CSKeyApplication(m_device.device);
    auto* sibling = new CSKeyApplication(m_device.device);
    auto* container = new CSKeyContainer(application);
    const HANDLE hApplication = Register(application);
    const HANDLE hSibling = Register(sibling);
    const HANDLE hContainer = Register(container);
    const HANDLE hSiblingContainer = Register(new CSKeyContainer(sibling));
    const HANDLE hContainerKey = Register(new CSKeySymmKey(container, 0));
    const HANDLE hAgreement = Register(new CSKeyAgreement(container, SGD_SM4_ECB));

    // Closing an application removes its containers, but the key and agreement made from the
    // container stay.
    ASSERT_EQ(Table()->DeleteSKeyObject(hApplication), SAR_OK);
    EXPECT_EQ(Table()->DeleteSKeyObject(hApplication), SAR_INVALIDHANDLEERR);

    EXPECT_EQ(Lookup<CSKeyApplication>(hApplication), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Lookup<CSKeyContainer>(hContainer), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Lookup<CSKeySymmKey>(hContainerKey), SAR_OK);
    EXPECT_EQ(Lookup<CSKeyAgreement>(hAgreement), SAR_OK);
    EXPECT_EQ(Lookup<CSKeyApplication>(hSibling), SAR_OK);
    EXPECT_EQ(Lookup<CSKeyContainer>(hSiblingContainer), SAR_OK);
    EXPECT_EQ(Lookup<CSKeyDevice>(m_device.handle), SAR_OK);
}

TEST_F(HandleTableTest, ClosingADeviceHandleLeavesItsObjectsAndTheUnloadReleasesEachOnce) {
    MakeDevice(&m_device, "/dev/hidraw0", "0011223344556677");
    const HANDLE hApplication = Register(new CSKeyApplication(m_device.device));
    const HANDLE hHash = Register(new CSKeyHash(m_device.device));

    // Closing only the device handle leaves the objects made on the device findable and the device
    // unreleased.
    ASSERT_EQ(Table()->DeleteSKObjectByHandle(m_device.handle), SAR_OK);
    EXPECT_EQ(Lookup<CSKeyApplication>(hApplication), SAR_OK);
    EXPECT_EQ(Lookup<CSKeyHash>(hHash), SAR_OK);
    EXPECT_EQ(*m_device.releases, 0);

    // The unload releases the device once, though the device handle is already closed.
    CKeyObjectManager::DestroyInstance();
    EXPECT_EQ(*m_device.releases, 1);
    EXPECT_EQ(Lookup<CSKeyApplication>(hApplication), SAR_INVALIDHANDLEERR) << "a new table";
}

TEST_F(HandleTableTest, TheDevicesOfASerialNumberComeWithReferencesOfTheCaller) {
    TestDevice first, elsewhere, second;
    MakeDevice(&first, "/dev/hidraw0", "0011223344556677");
    MakeDevice(&elsewhere, "/dev/hidraw1", "8899AABBCCDDEEFF");
    MakeDevice(&second, "/dev/hidraw0", "0011223344556677");

    std::vector<CSKeyRef<CSKeyDevice>> devices;
    // 16 is the length of the serial compared. Matches come in registration order, and the device
    // with another serial is left out.
    ASSERT_EQ(Table()->GetDeviceObjectsBySN("0011223344556677", 16, &devices), QXR_OK);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].Get(), first.device);
    EXPECT_EQ(devices[1].Get(), second.device);

    // Disconnected meanwhile: the listed objects stay until the list goes.
    ASSERT_EQ(Table()->DeletDeviceObject(first.handle), SAR_OK);
    ASSERT_EQ(Table()->DeletDeviceObject(second.handle), SAR_OK);
    // The references in the list keep both devices alive after their handles are removed.
    EXPECT_EQ(*first.releases + *second.releases, 0);
    devices.clear();
    EXPECT_EQ(*first.releases + *second.releases, 2);

    std::vector<CSKeyRef<CSKeyDevice>> none;
    // A length of 15 finds nothing here, and the empty result still answers QXR_OK.
    EXPECT_EQ(Table()->GetDeviceObjectsBySN("0011223344556677", 15, &none), QXR_OK);
    EXPECT_TRUE(none.empty());
}

TEST_F(HandleTableTest, ADeviceWithoutSerialNumberEndsTheWalk) {
    TestDevice first, blank, second;
    MakeDevice(&first, "/dev/hidraw0", "0011223344556677");
    MakeDevice(&blank, "/dev/hidraw1", "");
    MakeDevice(&second, "/dev/hidraw2", "0011223344556677");

    std::vector<CSKeyRef<CSKeyDevice>> devices;
    // The walk stops at the device without a serial number and answers QXR_DEVICE_REMOVED; the
    // match found before it stays in the list and the one after it is not reached.
    EXPECT_EQ(Table()->GetDeviceObjectsBySN("0011223344556677", 16, &devices), QXR_DEVICE_REMOVED);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].Get(), first.device);
}

TEST_F(HandleTableTest, CheckDeviceIsInMFSelectsTheMFOnlyWhenItIsNotCurrent) {
    MakeDevice(&m_device, "/dev/hidraw0", "0011223344556677");
    const struct {
        const char* what;
        QXR currentStatus;
        std::uint16_t current;
        int selects;
        QXR selectStatus;
        ULONG expected;
    } cases[] = {
        {"current unknown", QXR_SW_INS_NOT_SUPPORTED, 0, 0, QXR_OK, SAR_FILEERR},
        {"in the MF", QXR_OK, 0x3F00, 0, QXR_OK, SAR_OK},
        {"in an application", QXR_OK, 0x4F02, 1, QXR_OK, SAR_OK},
        {"MF not selectable", QXR_OK, 0x4F02, 1, QXR_SW_FILE_NOT_FOUND, SAR_NOTINITIALIZEERR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_CALL(*m_device.key, GetCurrentDFFid(_))
            .WillOnce(DoAll(SetArgPointee<0>(c.current), Return(c.currentStatus)));
        EXPECT_CALL(*m_device.key, SelectFile(0x3F00))
            .Times(c.selects)
            .WillRepeatedly(Return(c.selectStatus));
        EXPECT_EQ(CKeyObjectManager::CheckDeviceIsInMF(m_device.device), c.expected);
        // Clearing after each case keeps the expectations of one row from counting in the next.
        testing::Mock::VerifyAndClearExpectations(m_device.key);
    }
}

TEST_F(HandleTableTest, ThreadsRegisteringLookingUpAndClosingAtOnce) {
    MakeDevice(&m_device, "/dev/hidraw0", "0011223344556677");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto* hash = new CSKeyHash(m_device.device);
                // The handle is taken from the object before it is registered.
                const HANDLE handle = HandleOf(hash);
                if (!Table()->AddSKeyObject(hash)) ++failures;
                // Dropping the creating reference leaves the table's as the only one, so the
                // lookup that follows must be served by the table alone.
                hash->Release();
                if (Lookup<CSKeyHash>(handle) != SAR_OK) ++failures;
                if (Table()->DeleteSKObjectByHandle(handle) != SAR_OK) ++failures;
            }
        });
    }
    // A fifth thread lists the devices of the serial while the others register and close, and each
    // listing must find exactly one device.
    threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
            std::vector<CSKeyRef<CSKeyDevice>> devices;
            if (Table()->GetDeviceObjectsBySN("0011223344556677", 16, &devices) != QXR_OK ||
                devices.size() != 1)
                ++failures;
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
}
