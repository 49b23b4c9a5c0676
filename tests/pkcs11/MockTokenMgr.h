// A GoogleMock token manager.
#pragma once

#include <gmock/gmock.h>

#include "token/manager/ITokenMgr.h"

// Test double for ITokenMgr; each method returns gmock's default for its return type unless a test
// scripts it.
class MockTokenMgr : public ITokenMgr {
public:
    MOCK_METHOD(QXR, Initialize, (int), (override));
    MOCK_METHOD(QXR, Finalize, (), (override));
    MOCK_METHOD(QXR, GetDevList, (int, std::uint32_t, std::uint32_t, char*, std::uint32_t*),
                (override));
    MOCK_METHOD(QXR, GetSlotList, (std::uint32_t, std::uint32_t, std::uint32_t*, std::uint32_t*),
                (override));
    MOCK_METHOD(QXR, GetToken, (const void*, int, IToken**), (override));
    MOCK_METHOD(QXR, GetSlotStatus, (std::uint32_t, int*), (override));
    MOCK_METHOD(QXR, ReleaseTokenBySlot, (std::uint32_t), (override));
    MOCK_METHOD(QXR, ReleaseToken, (IToken*), (override));
    MOCK_METHOD(int, IsSupportedDevice, (const char*, int), (override));
    // Lock and Unlock are independent mocks, and the double enforces no pairing between them.
    MOCK_METHOD(QXR, Lock, (std::uint32_t), (override));
    MOCK_METHOD(QXR, Unlock, (), (override));
    MOCK_METHOD(QXR, AddDevChangeListener, (IDevChangeListener*), (override));
    MOCK_METHOD(QXR, RemoveDevChangeListener, (IDevChangeListener*), (override));
    MOCK_METHOD(QXR, RegisterDevNotify, (void*, DevNotifyEntry*, std::uint32_t*), (override));
    MOCK_METHOD(QXR, UnregisterDevNotify, (DevNotifyEntry*, std::uint32_t), (override));
    MOCK_METHOD(QXR, WaitForSlotEvent, (std::uint32_t, std::uint32_t*), (override));
    MOCK_METHOD(QXR, IsTokenInUse, (IToken*), (override));
    MOCK_METHOD(int, IsInitialized, (), (override));
    // The mock keeps no registry: the handle AddSession returns and the pointer GetSession returns
    // are unrelated, so a test that adds and then looks up must script both, and an unscripted
    // GetSession yields null.
    MOCK_METHOD(std::uint32_t, AddSession, (ISession*), (override));
    MOCK_METHOD(ISession*, GetSession, (std::uint32_t), (override));
    MOCK_METHOD(QXR, RemoveSession, (std::uint32_t), (override));
    // Objects follow the same pattern, so GetObject must be scripted to hand back the IObject a
    // handle should resolve to.
    MOCK_METHOD(std::uint32_t, AddObject, (IObject*), (override));
    MOCK_METHOD(IObject*, GetObject, (std::uint32_t), (override));
    MOCK_METHOD(QXR, RemoveObject, (std::uint32_t), (override));
    MOCK_METHOD(QXR, SetObjectChangeEvent, (const char*, std::uint32_t), (override));
    MOCK_METHOD(int, ClearObjectChangeEvent, (const char*), (override));
    MOCK_METHOD(QXR, Destroy, (), (override));
};
