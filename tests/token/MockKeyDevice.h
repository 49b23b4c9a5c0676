// A device whose key-pair operations are GoogleMock methods, for the rules of the keys
// above the card. Buffers it hands out are freed by the device as the real one frees them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "device/Device.h"

class MockKeyDevice : public CDevice {
public:
    MOCK_METHOD(QXR, GenAsymKeyPair,
                (STDALGID algId, std::uint16_t pubFileId, std::uint16_t priFileId,
                 std::uint8_t** publicKey, std::uint32_t* length),
                (override));
    MOCK_METHOD(QXR, ExportPublicKey,
                (std::uint16_t pubFileId, std::uint8_t* out, std::uint32_t* length), (override));
    MOCK_METHOD(QXR, CreateContainerKeyFiles,
                (std::uint32_t index, bool exchangePair, bool signPair, bool deleteCerts),
                (override));
    MOCK_METHOD(QXR, RSASignData,
                (std::uint16_t priFileId, const std::uint8_t* data, std::uint32_t length,
                 std::uint8_t* out, std::uint32_t* outLength),
                (override));
    MOCK_METHOD(QXR, AsymDecrypt,
                (std::uint16_t priFileId, const std::uint8_t* data, std::uint32_t length,
                 std::uint8_t* out, std::uint32_t* outLength, std::uint32_t mode),
                (override));
    MOCK_METHOD(QXR, EccSignData,
                (std::uint16_t priFileId, const std::uint8_t* hash, std::uint32_t hashLength,
                 std::uint8_t* signature),
                (override));
    MOCK_METHOD(QXR, VerifySign,
                (const std::uint8_t* publicKey, std::uint32_t keyLength,
                 const std::uint8_t* expected, std::uint32_t expectedLength,
                 const std::uint8_t* signature, std::uint32_t signatureLength),
                (override));
    MOCK_METHOD(QXR, ExtECCEncrypt,
                (const ECCPUBLICKEYBLOB* publicKey, const std::uint8_t* data, std::uint32_t length,
                 std::uint8_t* out, std::uint32_t* outLength),
                (override));
    MOCK_METHOD(QXR, EccDecrypt,
                (std::uint16_t priFileId, const ECCCIPHERBLOB* cipher, std::uint8_t* out,
                 std::uint32_t* outLength),
                (override));

protected:
    QXR __Open(const char*) override { return QXR_OK; }
    QXR __Close() override { return QXR_OK; }
    QXR __SendAPDU(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*,
                   std::uint32_t) override {
        ADD_FAILURE() << "a command reached the mock device's transport";
        return QXR_DEVICE_ERROR;
    }
};

// GenAsymKeyPair's answer: a new[] copy of the public key, as the device hands it out.
ACTION_P(HandOutPublicKey, bytes) {
    auto* copy = new std::uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), copy);
    *arg3 = copy;
    *arg4 = static_cast<std::uint32_t>(bytes.size());
    return QXR_OK;
}

// ExportPublicKey's answer: the whole file content, whatever room the caller has, as the
// device writes it.
ACTION_P(WritePublicKey, bytes) {
    std::copy(bytes.begin(), bytes.end(), arg1);
    *arg2 = static_cast<std::uint32_t>(bytes.size());
    return QXR_OK;
}
