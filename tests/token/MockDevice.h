// A device whose token-layer operations are GoogleMock methods. Nothing it does reaches a
// card: an operation that would send a command fails the test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "device/Device.h"

class MockDevice : public CDevice {
public:
    MOCK_METHOD(QXR, GetLabel, (char* label), (override));
    MOCK_METHOD(QXR, GetSN, (char* serial, std::uint32_t mode), (override));
    MOCK_METHOD(QXR, GetSNAndCustomerID, (char* serial, std::uint16_t* customerId), (override));
    MOCK_METHOD(QXR, SelectFile, (std::uint16_t fileId), (override));
    MOCK_METHOD(QXR, ReadFile,
                (std::uint16_t fileId, std::uint32_t offset, std::uint8_t* out,
                 std::uint32_t* length, std::uint32_t mode),
                (override));
    MOCK_METHOD(QXR, GetCurrentDFFid, (std::uint16_t * dfId), (override));
    MOCK_METHOD(QXR, GetChallenge, (std::uint8_t * out, std::uint32_t count), (override));

protected:
    QXR __Open(const char*) override { return QXR_OK; }
    QXR __Close() override { return QXR_OK; }
    QXR __SendAPDU(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*,
                   std::uint32_t) override {
        ADD_FAILURE() << "a command reached the mock device's transport";
        return QXR_DEVICE_ERROR;
    }
};

// Copies a text with its terminator into a device operation's out buffer.
ACTION_P(CopyText, text) {
    std::strcpy(arg0, text);
    return QXR_OK;
}
