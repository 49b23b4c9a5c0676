// Log lines of the PKCS#11 library. The position shown with "IsLogFileInfo" names the
// part that wrote the line: "PKCS" for the frame, "PKCSImpl" for the library object.
// Arguments are evaluated only for a line that is written; a line above the configured
// level costs one comparison.
#pragma once

#include <cstdint>

#include "pkcs11/Library.h"
#include "pkcs11/Pkcs11Types.h"
#include "platform/Log.h"

#define PKCS_LOG_AT(position, level, ...)                                                 \
    do {                                                                                  \
        CLogChannel* pkcsLogChannel_ = PKCSLogChannel();                                  \
        if (pkcsLogChannel_ && pkcsLogChannel_->BeginLine((level), __LINE__, (position))) \
            pkcsLogChannel_->PrintLine(__VA_ARGS__);                                      \
    } while (0)

#define PKCS_LOG(level, ...) PKCS_LOG_AT("PKCS", level, __VA_ARGS__)
#define PKCSIMPL_LOG(level, ...) PKCS_LOG_AT("PKCSImpl", level, __VA_ARGS__)

// Pointers, handles and CK_ULONG values print their low 32 bits.
inline std::uint32_t LogValue(CK_ULONG value) { return static_cast<std::uint32_t>(value); }
inline std::uint32_t LogValue(const void* pointer) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}
inline int LogCount(CK_ULONG value) { return static_cast<int>(LogValue(value)); }

// An output value read through the caller's pointer; 0 for a NULL pointer.
inline std::uint32_t LogOut(const CK_ULONG* pValue) { return pValue ? LogValue(*pValue) : 0; }
inline int LogOutCount(const CK_ULONG* pValue) { return static_cast<int>(LogOut(pValue)); }

inline std::uint32_t LogMechanism(const CK_MECHANISM* pMechanism) {
    return pMechanism ? LogValue(pMechanism->mechanism) : 0;
}
