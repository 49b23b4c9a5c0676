// The symmetric engine that computes in this process: DES, triple DES, AES and SM4 in ECB,
// CBC or OFB (the stream mode).
#pragma once

#include "softcrypto/SoftSymm.h"
#include "token/keys/SymmBase.h"

class CSoftSymmBase : public CSymmBase {
public:
    CSoftSymmBase();

    QXR DestroyKey() override;
    bool IsSymmKeyReady() override;
    QXR SetKey(STDALGID algId, const std::uint8_t* key) override;
    QXR EncryptInit() override;
    QXR DecryptInit() override;

private:
    static constexpr std::uint32_t kChunkSize = 4096;

    QXR _RunBlocks(bool encrypt, const std::uint8_t* in, std::uint32_t length,
                   std::uint8_t* out) override;
    QXR _PartialBlockStatus() const override;
    QXR _Begin(State state);
    QXR _RunOfb(const std::uint8_t* in, std::uint32_t length, std::uint8_t* out);

    CSoftSymmKey m_cipher;
    // The chain value carried from call to call: CBC's last ciphertext block, OFB's
    // register.
    CSecretBytes<kSymmMaxIVLength> m_workIV;
    CSecretBytes<kChunkSize> m_work;
};
