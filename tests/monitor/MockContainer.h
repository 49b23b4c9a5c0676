// A GoogleMock container.
#pragma once

#include <gmock/gmock.h>

#include "token/container/ContainerLayout.h"
#include "token/container/IContainer.h"

// Declares every IContainer method as a GoogleMock method. KeyDevFixture wraps each one in
// NiceMock and gives default actions only to GetInfo and ExportCert. Calls to the other methods
// return gmock's default value for their return type, without a warning.
class MockContainer : public IContainer {
public:
    // Has no action set, so a call does nothing and the object stays owned by its maker, such as
    // the fixture's m_containers.
    MOCK_METHOD(void, Release, (), (override));
    MOCK_METHOD(IToken*, GetIToken, (), (override));
    MOCK_METHOD(std::uint32_t, IsRemoved, (), (override));
    // Fills a ContainerInfoRecord, which the fixture zeroes before writing the name, type and
    // rootCertificate.
    MOCK_METHOD(QXR, GetInfo, (ContainerInfoRecord*), (override));
    MOCK_METHOD(QXR, GetFlags, (std::uint32_t*), (override));
    MOCK_METHOD(QXR, ImportRootCert, (const std::uint8_t*, std::uint32_t), (override));
    // In the fixture, the second argument chooses the certificate kind. The last argument carries
    // the buffer length in and the written length out.
    MOCK_METHOD(QXR, ExportCert, (std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t*),
                (override));
    MOCK_METHOD(QXR, GenAsymKeyPair, (STDALGID, std::uint32_t, IKey**), (override));
    MOCK_METHOD(QXR, GetUserKey, (std::uint32_t, IKey**), (override));
    MOCK_METHOD(QXR, GenSessionKey, (STDALGID, std::uint32_t, IKey**), (override));
    MOCK_METHOD(QXR, ImportSessionKey,
                (STDALGID, std::uint32_t, const std::uint8_t*, std::uint32_t, IKey**), (override));
    MOCK_METHOD(QXR, ImportTmpPubKey,
                (STDALGID, std::uint32_t, const std::uint8_t*, std::uint32_t, IKey**), (override));
    MOCK_METHOD(QXR, ImportKeyPair,
                (STDALGID, std::uint32_t, const std::uint8_t*, std::uint32_t, const std::uint8_t*,
                 std::uint32_t, IKey**),
                (override));
    MOCK_METHOD(QXR, SetKeyParam, (IKey*, std::uint32_t, const std::uint8_t*), (override));
    MOCK_METHOD(QXR, GetKeyParam, (IKey*, std::uint32_t, std::uint8_t*, std::uint32_t*),
                (override));
    MOCK_METHOD(QXR, DuplicateKey, (IKey*, IKey**), (override));
    MOCK_METHOD(QXR, DestroyKey, (IKey*), (override));
    MOCK_METHOD(QXR, CreateHash, (STDALGID, IHash**), (override));
    MOCK_METHOD(QXR, DuplicateHash, (IHash*, IHash**), (override));
    MOCK_METHOD(QXR, DestroyHash, (IHash*), (override));
    MOCK_METHOD(QXR, IsValidHandle, (const void*, std::uint32_t), (override));
    MOCK_METHOD(QXR, SwitchToCurrentApp, (std::uint32_t), (override));
    MOCK_METHOD(QXR, GetProvParam, (std::uint32_t, std::uint8_t*, std::uint32_t*, std::uint32_t),
                (override));
    MOCK_METHOD(QXR, SetProvParam, (std::uint32_t, const std::uint8_t*, std::uint32_t), (override));
    MOCK_METHOD(std::uint32_t, IsKeysetContext, (std::uint32_t), (override));
    MOCK_METHOD(QXR, SM2ZHash, (IHash*, IKey*, const std::uint8_t*, std::uint32_t), (override));
};
