// A GoogleMock token that counts its references as a token does, without ever deleting
// itself: a release below zero fails the test, and so does any use after the last release.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <string>

#include "device/Device.h"
#include "token/token/IToken.h"

class MockToken : public IToken {
public:
    // The token takes over the device it was made for.
    explicit MockToken(std::string serial = "", IDevice* device = nullptr)
        : m_serial(std::move(serial)), m_pDevice(device) {
        // These calls succeed unless a test sets otherwise.
        ON_CALL(*this, SwitchToCurrentApp).WillByDefault(testing::Return(QXR_OK));
        ON_CALL(*this, SwitchToCurrentAppIfMoved).WillByDefault(testing::Return(QXR_OK));
        ON_CALL(*this, CloseAllSessions).WillByDefault(testing::Return(QXR_OK));
    }
    ~MockToken() override {
        // The token holds one reference on its device and gives it back here; a null device is
        // skipped.
        if (m_pDevice) m_pDevice->Release();
    }

    // Adding a reference after the count reached zero is reported as a failure, but the count
    // still goes up.
    std::int32_t AddRef() override {
        if (m_nReferences <= 0) ADD_FAILURE() << "AddRef on a released token " << m_serial;
        return ++m_nReferences;
    }
    std::int32_t Release() override {
        // A release at zero reports a failure and returns 0 without going negative. The object is
        // never deleted, so the test can still read References() afterwards.
        if (m_nReferences <= 0) {
            ADD_FAILURE() << "Release below zero on token " << m_serial;
            return 0;
        }
        return --m_nReferences;
    }
    // Removal is one-way here, and IsRemoved answers 1 from then on.
    void SetRemoved() override { m_bRemoved = true; }
    std::uint32_t IsRemoved() override { return m_bRemoved ? 1 : 0; }
    QXR GetSN(char* serial, std::uint32_t* length) override {
        // A null buffer asks only for the length.
        if (!serial) {
            *length = static_cast<std::uint32_t>(m_serial.size());
            return QXR_OK;
        }
        // The serial is copied without a terminator, and *length becomes its byte count, so a
        // 16-character serial needs *length of at least 16 and no room for a terminator. A buffer
        // one byte short gets QXR_BUFFER_TOO_SMALL with *length unchanged.
        if (*length < m_serial.size()) return QXR_BUFFER_TOO_SMALL;
        std::memcpy(serial, m_serial.data(), m_serial.size());
        *length = static_cast<std::uint32_t>(m_serial.size());
        return QXR_OK;
    }
    // Returns the device without adding a reference.
    IDevice* GetIDevice() override { return m_pDevice; }

    // These let tests check the count and the removed flag without going through the mocked
    // interface.
    std::int32_t References() const { return m_nReferences; }
    bool Removed() const { return m_bRemoved; }

    // The remaining IToken methods are plain mocks with no defaults set here.
    MOCK_METHOD(QXR, InitToken,
                (const char*, std::uint32_t, const char*, const std::function<void()>&),
                (override));
    MOCK_METHOD(QXR, EnumContainer, (char (*)[kContainerNameSize], std::uint32_t*, std::uint32_t),
                (override));
    MOCK_METHOD(QXR, CreateContainer, (const char*, std::uint32_t, IContainer**), (override));
    MOCK_METHOD(QXR, OpenContainer, (const char*, std::uint32_t, IContainer**), (override));
    MOCK_METHOD(QXR, CloseContainer, (IContainer*), (override));
    MOCK_METHOD(QXR, DeleteContainer, (const char*), (override));
    MOCK_METHOD(QXR, DeleteUncertifiedContainers, (), (override));
    MOCK_METHOD(QXR, FindContainer, (const char*), (override));
    MOCK_METHOD(CK_RV, OpenSession, (std::uint32_t, CK_VOID_PTR, CK_NOTIFY, ISession**),
                (override));
    MOCK_METHOD(QXR, CloseSession, (ISession*), (override));
    MOCK_METHOD(QXR, CloseAllSessions, (), (override));
    MOCK_METHOD(QXR, HasOpenSessions, (std::uint8_t*), (override));
    MOCK_METHOD(CK_RV, Login, (ISession*, std::uint32_t, const char*, std::uint32_t), (override));
    MOCK_METHOD(CK_RV, Logout, (ISession*), (override));
    MOCK_METHOD(std::uint64_t, KeptPINChangeMark, (), (override));
    MOCK_METHOD(QXR, GetTokenInfo, (CK_TOKEN_INFO*), (override));
    MOCK_METHOD(CK_RV, DestroyTokenObject, (IObject*), (override));
    MOCK_METHOD(void, AddTokenObject, (IObject*), (override));
    MOCK_METHOD(std::list<IObject*>&, GetTokenObjectList, (std::uint32_t), (override));
    MOCK_METHOD(QXR, RemoveObjectsByFID, (std::uint16_t), (override));
    MOCK_METHOD(void, ClearTokenObjects, (), (override));
    MOCK_METHOD(void, NotifyObjectChanged, (), (override));
    MOCK_METHOD(void, NotifyDataObjectMoved, (std::uint16_t, std::uint16_t), (override));
    MOCK_METHOD(std::uint32_t, IsInitialized, (), (override));
    MOCK_METHOD(QXR, SwitchToCurrentApp, (std::uint32_t, std::uint16_t, std::uint32_t), (override));
    MOCK_METHOD(QXR, SwitchToCurrentAppIfMoved, (), (override));
    MOCK_METHOD(QXR, GetAppID, (std::uint16_t*), (override));
    MOCK_METHOD(std::uint8_t, GetInterfaceFlags, (), (override));
    MOCK_METHOD(QXR, SetPIN, (const char*, const char*, std::uint32_t), (override));
    MOCK_METHOD(QXR, ReadContainerInfoFile, (ContainerInfoRecord*, std::uint32_t, std::uint32_t),
                (override));
    MOCK_METHOD(QXR, WriteContainerInfoFile,
                (const ContainerInfoRecord*, std::uint32_t, std::uint32_t), (override));
    MOCK_METHOD(int, IsLoggedInCached, (std::uint32_t), (override));
    MOCK_METHOD(QXR, SetLoginStateCached, (std::uint32_t), (override));
    MOCK_METHOD(QXR, ClearLoginState, (std::uint32_t), (override));
    MOCK_METHOD(QXR, ReadConfigFile,
                (const char*, std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t*),
                (override));
    MOCK_METHOD(QXR, GetPINInfo, (std::uint32_t, std::uint32_t*), (override));

private:
    std::string m_serial;
    // Owned by the token and released in the destructor; it may be null.
    IDevice* m_pDevice;
    // Starts at 1 for the reference the creator holds, so one Release brings it to 0 and a second
    // is reported as below zero.
    std::int32_t m_nReferences = 1;
    // Set only by SetRemoved, and nothing here clears it.
    bool m_bRemoved = false;
};
