// A device whose session-key and symmetric operations are GoogleMock methods, with a toy
// token behind them by default: imported keys get ids from 0x10 up, the block operations
// XOR with the key's first byte, and the one-shot stream command XORs with a keystream
// that depends only on the position since the IV was last sent. The key's lock is a lock of
// the process, which other threads of the test can probe.
#pragma once

#include <gmock/gmock.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "token/MockDevice.h"

using Bytes = std::vector<std::uint8_t>;

class MockSymmDevice : public MockDevice {
public:
    // The lock is recursive, so a thread that already holds it succeeds again at once. Any other
    // thread waits up to timeoutMs and gets QXR_FAILED if the lock is still held. Each successful
    // Lock needs its own Unlock.
    QXR Lock(std::uint32_t timeoutMs) override {
        return turn.try_lock_for(std::chrono::milliseconds(timeoutMs)) ? QXR_OK : QXR_FAILED;
    }
    QXR Unlock() override {
        turn.unlock();
        return QXR_OK;
    }
    // GetChallenge is declared again here, so expectations set on this device target this mock
    // method.
    MOCK_METHOD(QXR, GetChallenge, (std::uint8_t * out, std::uint32_t count), (override));
    MOCK_METHOD(QXR, ImportSessionKey,
                (std::uint16_t wrappingKeyId, STDALGID algId, const std::uint8_t* key,
                 std::uint32_t length, std::uint16_t* keyId),
                (override));
    MOCK_METHOD(QXR, DestroySessionKey, (std::uint16_t keyId), (override));
    MOCK_METHOD(QXR, EncryptInit,
                (std::uint16_t keyId, std::uint32_t mode, const std::uint8_t* iv,
                 std::uint32_t ivLength),
                (override));
    MOCK_METHOD(QXR, Encrypt,
                (std::uint16_t keyId, const std::uint8_t* data, std::uint32_t length,
                 std::uint8_t* out, std::uint32_t* outLength),
                (override));
    MOCK_METHOD(QXR, DecryptInit,
                (std::uint16_t keyId, std::uint32_t mode, const std::uint8_t* iv,
                 std::uint32_t ivLength),
                (override));
    MOCK_METHOD(QXR, Decrypt,
                (std::uint16_t keyId, const std::uint8_t* data, std::uint32_t length,
                 std::uint8_t* out, std::uint32_t* outLength),
                (override));
    MOCK_METHOD(QXR, SymmEncryptDecrypt,
                (std::uint16_t keyId, bool encrypt, const std::uint8_t* iv, std::uint32_t ivLength,
                 const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                 std::uint32_t* outLength),
                (override));

    // What the toy token holds.
    std::recursive_timed_mutex turn;
    // Holds key bytes under the id ImportSessionKey gave them. destroyed records every id passed
    // to DestroySessionKey, known or not.
    std::map<std::uint16_t, Bytes> keys;
    std::vector<std::uint16_t> destroyed;
    // Position in the toy keystream, reset by any stream call that carries an IV.
    std::uint32_t streamPosition = 0;

    // The result is truncated to eight bits: position 0 gives 3, 1 gives 10, and 40 gives 283,
    // which wraps to 27.
    static std::uint8_t StreamByte(std::uint32_t position) {
        return static_cast<std::uint8_t>(position * 7 + 3);
    }

    // These are defaults only, and a test can replace any of them with EXPECT_CALL or ON_CALL.
    explicit MockSymmDevice(const char* serial) {
        using testing::_;
        ON_CALL(*this, GetSN).WillByDefault(CopyText(serial));
        // Ids come from the counter in import order, 0x10, 0x11 and so on, and are never reused.
        ON_CALL(*this, ImportSessionKey)
            .WillByDefault([this](std::uint16_t, STDALGID, const std::uint8_t* key,
                                  std::uint32_t length, std::uint16_t* keyId) {
                *keyId = m_wNextKeyId++;
                keys[*keyId] = Bytes(key, key + length);
                return QXR_OK;
            });
        ON_CALL(*this, DestroySessionKey).WillByDefault([this](std::uint16_t keyId) {
            destroyed.push_back(keyId);
            // Destroying an unknown or already destroyed id fails with QXR_SW_INCORRECT_DATA.
            return keys.erase(keyId) ? QXR_OK : QXR_SW_INCORRECT_DATA;
        });
        ON_CALL(*this, EncryptInit).WillByDefault(testing::Return(QXR_OK));
        ON_CALL(*this, DecryptInit).WillByDefault(testing::Return(QXR_OK));
        // Encrypt and Decrypt share this action, so decrypting undoes encrypting: each byte is
        // XORed with the key's first byte. An unknown key, or output room smaller than the input,
        // fails.
        auto block = [this](std::uint16_t keyId, const std::uint8_t* data, std::uint32_t length,
                            std::uint8_t* out, std::uint32_t* outLength) {
            if (!keys.count(keyId) || *outLength < length) return QXR_SW_INCORRECT_DATA;
            for (std::uint32_t i = 0; i < length; ++i) out[i] = data[i] ^ keys[keyId][0];
            *outLength = length;
            return QXR_OK;
        };
        ON_CALL(*this, Encrypt).WillByDefault(block);
        ON_CALL(*this, Decrypt).WillByDefault(block);
        ON_CALL(*this, SymmEncryptDecrypt)
            .WillByDefault([this](std::uint16_t keyId, bool, const std::uint8_t*,
                                  std::uint32_t ivLength, const std::uint8_t* data,
                                  std::uint32_t length, std::uint8_t* out,
                                  std::uint32_t* outLength) {
                return ToyStream(keyId, ivLength, data, length, out, outLength);
            });
    }

    // The IV bytes and the encrypt flag play no part, so the same call both encrypts and decrypts.
    // Data must be whole 16-byte blocks of at most 192 bytes. For example, after an IV a 32-byte
    // call uses positions 0 to 31, and the next call without an IV continues at 32.
    QXR ToyStream(std::uint16_t keyId, std::uint32_t ivLength, const std::uint8_t* data,
                  std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength) {
        if (!keys.count(keyId) || length % 16 || length > 192) return QXR_INVALID_PARAM;
        if (ivLength) streamPosition = 0;
        for (std::uint32_t i = 0; i < length; ++i) out[i] = data[i] ^ StreamByte(streamPosition++);
        *outLength = length;
        return QXR_OK;
    }

private:
    std::uint16_t m_wNextKeyId = 0x10;
};
