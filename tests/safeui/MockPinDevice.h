// A device whose PIN operations are GoogleMock methods. Nothing it does reaches a card: an
// operation that would send a command fails the test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "device/Device.h"

class MockPinDevice : public CDevice {
public:
    MOCK_METHOD(QXR, GetPinTryCounter, (std::uint32_t * remaining, std::uint32_t pinType),
                (override));
    MOCK_METHOD(QXR, VerifyPIN, (const char* pin, std::uint32_t pinType), (override));
    MOCK_METHOD(QXR, GetPINInfo, (PINInfo * info, bool user), (override));
    MOCK_METHOD(QXR, ChangePIN, (const char* oldPin, const char* newPin, std::uint32_t pinType),
                (override));
    MOCK_METHOD(QXR, UnblockPIN, (const char* soPin, const char* newUserPin), (override));

    // A key that has triesLeft of maxTries tries of every PIN.
    void HasTries(std::uint32_t triesLeft, std::uint8_t maxTries = 6) {
        ON_CALL(*this, GetPinTryCounter)
            .WillByDefault(
                testing::DoAll(testing::SetArgPointee<0>(triesLeft), testing::Return(QXR_OK)));
        PINInfo info;
        info.maxTries = maxTries;
        info.remainingTries = static_cast<std::uint8_t>(triesLeft);
        ON_CALL(*this, GetPINInfo)
            .WillByDefault(
                testing::DoAll(testing::SetArgPointee<0>(info), testing::Return(QXR_OK)));
    }

protected:
    QXR __Open(const char*) override { return QXR_OK; }
    QXR __Close() override { return QXR_OK; }
    QXR __SendAPDU(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*,
                   std::uint32_t) override {
        ADD_FAILURE() << "a command reached the mock device's transport";
        return QXR_DEVICE_ERROR;
    }
};
