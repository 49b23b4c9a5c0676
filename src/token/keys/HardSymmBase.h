// The symmetric engine whose key lives in the token: the key is loaded into one of the
// token's three session-key slots and the token computes. The slots are shared by every
// process that uses the token; the session-key cache records which process and which
// engine owns each, and an engine whose slot was taken loads its key again at its next
// start, from a copy of its own kept under random protection bytes. SM4 in the stream
// mode (OFB) runs on the token's one-shot command, with the keystream left over from the
// last chunk carried between calls.
#pragma once

#include "device/Device.h"
#include "token/keys/SymmBase.h"

class CHardSymmBase : public CSymmBase {
public:
    CHardSymmBase();
    ~CHardSymmBase() override;

    QXR DestroyKey() override;
    bool IsSymmKeyReady() override;
    QXR GetKey(std::uint8_t* out, std::uint32_t* length) override;
    void SetIDeviceAndSessionKeyCache(IDevice* device, ICache* cache) override;
    QXR SetKey(STDALGID algId, const std::uint8_t* key) override;

    QXR EncryptInit() override;
    QXR EncryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                      std::uint32_t* outLength) override;
    QXR EncryptFinal(std::uint8_t* out, std::uint32_t* outLength) override;
    QXR Encrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                std::uint32_t* outLength) override;
    QXR DecryptInit() override;
    QXR DecryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                      std::uint32_t* outLength, bool holdBack) override;
    QXR DecryptFinal(std::uint8_t* buffer, std::uint32_t* length, bool afterUpdates) override;
    QXR Decrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                std::uint32_t* outLength) override;

    // Loads the key into a slot of the token and records the slot as this engine's. The
    // first import also keeps the protected copy.
    QXR ImportSessionKey(const std::uint8_t* key, bool reimport);
    // Writes this engine's slot state, provided the slot is still its own; state 0 with
    // destroy also destroys the key on the token. Under a hold of the key, so that it never
    // falls between another engine's look at the slots and its import.
    QXR SetCurrentSessionKeyFlag(std::uint32_t state, bool destroy);

private:
    static constexpr std::uint32_t kWorkSize = 1536;
    static constexpr std::uint32_t kStreamChunk = 128;
    static constexpr std::uint32_t kProtectionSize = 16;
    static constexpr std::uint16_t kNoKeyId = 0xFFFF;
    static constexpr int kNoSlot = -1;
    // How long a change of the slots waits for another process's hold of the key.
    static constexpr std::uint32_t kSlotHoldWaitMs = 10000;

    QXR _RunBlocks(bool encrypt, const std::uint8_t* in, std::uint32_t length,
                   std::uint8_t* out) override;
    QXR _PartialBlockStatus() const override;
    void _EndOperation() override;

    QXR _Begin(bool encrypt);
    QXR _LoadIntoSlot(const std::uint8_t* key, bool reimport);
    QXR _KeepKeyCopy(const std::uint8_t* key);
    // Loads the key again when another engine took the slot.
    QXR _ReclaimSlot();
    // Frees this engine's slot and destroys the key on the token, if the slot is still its
    // own.
    QXR _FreeSlot();
    // The slot a new import takes, or kNoSlot.
    int _ChooseSlot(const SessionKeyEntry* entries) const;
    bool _OwnsSlot(const SessionKeyEntry* entries) const;
    QXR _Update(bool encrypt, const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                std::uint32_t* outLength);
    QXR _Final(std::uint8_t* out, std::uint32_t* outLength);
    QXR _Stream(bool encrypt, bool keepRest, const std::uint8_t* iv, std::uint32_t ivLength,
                const std::uint8_t* in, std::uint32_t length, std::uint8_t* out,
                std::uint32_t* outLength);
    QXR _StreamChunk(bool encrypt, const std::uint8_t** iv, std::uint32_t* ivLength,
                     const std::uint8_t* in, std::uint32_t length, std::uint8_t* out);

    IDevice* m_pDevice = nullptr;
    ICache* m_pCache = nullptr;
    char m_szSerial[kSerialTextSize] = {};
    std::uint32_t m_dwRecordOffset = kCacheNoRecord;
    bool m_bCacheBound = false;
    std::uint16_t m_wKeyId = kNoKeyId;
    int m_nSlot = kNoSlot;
    SessionKeyEntry m_entry{};
    const std::uint32_t m_dwProcessId;
    const std::uint32_t m_dwOwnerTag;
    CSecretBytes<kProtectionSize> m_protection;
    CSecretBytes<kSymmMaxKeyLength> m_keyCopy;
    std::uint32_t m_dwKeyCopyLen = 0;
    bool m_bStream = false;
    bool m_bFirstChunk = false;
    std::uint32_t m_dwRestOffset = 0;
    std::uint32_t m_dwRestCount = 0;
    CSecretBytes<kWorkSize> m_work;
};
