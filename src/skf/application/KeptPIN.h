// The user PIN an application handle verified last, kept so that a login the card lost can
// be restored: enciphered with triple DES (ECB) under a key derived from the library's seed
// for each use and never kept. Ciphertext and every clear copy are wiped when they go.
#pragma once

#include <cstdint>

#include "device/Device.h"
#include "platform/StatusCode.h"

inline constexpr std::uint32_t kMinKeptPINLength = 6;
inline constexpr std::uint32_t kMaxKeptPINLength = 16;

class CKeptPIN {
public:
    // Keeps the PIN (6 to 16 characters) in place of the kept one, with the key's count of
    // PIN changes as the card took it (IDevice::PINChangeMark); QXR_INVALID_PARAM for another
    // length. On failure the kept PIN stays as it was.
    QXR Keep(const char* pin, std::uint32_t length, std::uint64_t pinChangeMark);
    // The kept PIN's characters (no terminator) and their number; with a null pin its
    // length alone. QXR_BUFFER_TOO_SMALL when *length is below the PIN's length.
    QXR Get(char* pin, std::uint32_t* length) const;
    // Wipes the kept PIN.
    void Forget();

    bool IsKept() const { return m_dwPINLength != 0; }
    std::uint64_t PINChangeMark() const { return m_qwPINChangeMark; }
    // The ciphertext's length: the PIN's rounded up to whole DES blocks, 0 when none is kept.
    std::uint32_t GetCipherLength() const { return m_dwCipherLength; }

private:
    CSecretBytes<kMaxKeptPINLength> m_cipherText;
    std::uint32_t m_dwCipherLength = 0;
    std::uint32_t m_dwPINLength = 0;
    std::uint64_t m_qwPINChangeMark = 0;
};
