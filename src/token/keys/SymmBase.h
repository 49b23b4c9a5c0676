// What both symmetric engines share: the key, IV, mode and padding settings, and the
// buffering, padding and length rules of the operations. An engine supplies the cipher
// over whole blocks.
#pragma once

#include "device/SecretBytes.h"
#include "token/keys/ISymmBase.h"

inline constexpr std::uint32_t kSymmMaxBlockLength = 16;

class CSymmBase : public ISymmBase {
public:
    CSymmBase(const CSymmBase&) = delete;
    CSymmBase& operator=(const CSymmBase&) = delete;

    void Release() override;
    std::uint32_t GetBlockLen() override;
    std::uint32_t GetBufferedLen() override;
    std::uint32_t GetKeyLen() override;
    QXR GetKey(std::uint8_t* out, std::uint32_t* length) override;
    std::uint32_t GetIVLen() override;
    QXR GetIV(std::uint8_t* out, std::uint32_t length) override;
    std::uint32_t GetMode() override;
    std::uint32_t GetPaddingType() override;
    void SetIDeviceAndSessionKeyCache(IDevice* device, ICache* cache) override;
    QXR SetIV(const std::uint8_t* iv, std::uint32_t length) override;
    QXR SetPaddingType(std::uint32_t type) override;
    QXR SetMode(std::uint32_t mode) override;

    QXR EncryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                      std::uint32_t* outLength) override;
    QXR EncryptFinal(std::uint8_t* out, std::uint32_t* outLength) override;
    QXR Encrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                std::uint32_t* outLength) override;
    QXR DecryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                      std::uint32_t* outLength, bool holdBack) override;
    QXR DecryptFinal(std::uint8_t* buffer, std::uint32_t* length, bool afterUpdates) override;
    QXR Decrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                std::uint32_t* outLength) override;

    // end points just behind a whole block: its last byte n must be 1 to the block length
    // and the last n bytes all n, else QXR_INVALID_DATA.
    QXR CheckPadding(const std::uint8_t* end) const;

protected:
    enum State : std::uint32_t {
        STATE_IDLE = 0,
        STATE_ENCRYPT_STARTED = 1,
        STATE_ENCRYPTING = 2,
        STATE_DECRYPT_STARTED = 3,
        STATE_DECRYPTING = 4,
    };

    CSymmBase() = default;
    // The engine's buffer for bytes kept between calls and chunks in passing, a whole
    // number of blocks of every algorithm; set by the engine's constructor.
    void _SetWork(std::uint8_t* work, std::uint32_t size);

    // Runs whole blocks through the cipher in the engine's mode, carrying the chain from
    // call to call; the output may be the input. A length that is not whole blocks is
    // refused by the cipher.
    virtual QXR _RunBlocks(bool encrypt, const std::uint8_t* in, std::uint32_t length,
                           std::uint8_t* out) = 0;
    // What one-shot Decrypt answers to data that are not whole blocks.
    virtual QXR _PartialBlockStatus() const = 0;
    // Back to idle from an operation, with nothing buffered.
    virtual void _EndOperation();

    void _Start(State state);
    // The settings of an engine without key, the key bytes wiped.
    void _ForgetKey();
    QXR _Fail(QXR status);
    bool _Encrypting() const;
    bool _Decrypting() const;

    STDALGID m_dwAlgId = kSymmNoValue;
    CSecretBytes<kSymmMaxKeyLength> m_key;
    std::uint32_t m_dwKeyLen = kSymmNoValue;
    std::uint32_t m_dwBlockLen = kSymmNoValue;
    std::uint32_t m_dwPaddingType = SYMM_PADDING_NONE;
    std::uint32_t m_dwMode = SYMM_MODE_ECB;
    std::uint32_t m_dwIVLen = kSymmNoValue;
    CSecretBytes<kSymmMaxIVLength> m_iv;
    // Between updates: a tail shorter than a block (ciphertext while decrypting), or one
    // whole block of plaintext held back for the padding check.
    std::uint32_t m_dwBuffered = 0;
    std::uint32_t m_dwState = STATE_IDLE;

private:
    // count bytes, whole blocks, out of the buffered bytes and the first of inLength bytes
    // of in; *used says how many of in were taken, the last of them left buffered.
    QXR _RunBuffered(bool encrypt, const std::uint8_t* in, std::uint32_t inLength,
                     std::uint32_t count, std::uint8_t* out, std::uint32_t lead,
                     std::uint32_t* used);
    QXR _DecryptRest(std::uint8_t* buffer, std::uint32_t* length);
    QXR _DecryptInPlace(std::uint8_t* buffer, std::uint32_t* length);

    std::uint8_t* m_pWork = nullptr;
    std::uint32_t m_dwWorkSize = 0;
};
