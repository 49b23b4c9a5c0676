// The process-wide store of login states: 32-bit values keyed by a byte string (a key's
// serial number) and a 16-bit type (an application's file identifier).
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

// Answers whether a key's PIN is still verified; the device layer implements it.
class IPINStateValidator {
public:
    virtual int IsPINCached() = 0;

protected:
    ~IPINStateValidator() = default;
};

class IInProcessSharedPreference {
public:
    virtual ~IInProcessSharedPreference() = default;
    // A missing record reads as 0; with a validator, a nonzero value reads as 0 unless
    // the validator's PIN is still verified.
    virtual QXR Get(const std::uint8_t* key, std::uint32_t keyLength, std::uint16_t type,
                    IPINStateValidator* validator, std::uint32_t* value) = 0;
    // Overwrites the matching record or appends one; a key longer than
    // kMaxPreferenceKeyLength is refused with QXR_INVALID_PARAM.
    virtual QXR Set(const std::uint8_t* key, std::uint32_t keyLength, std::uint16_t type,
                    const std::uint32_t* value) = 0;
    // Removes the records of the key with that type; type 0 matches every type.
    virtual QXR Remove(const std::uint8_t* key, std::uint32_t keyLength, std::uint16_t type) = 0;
};

inline constexpr std::uint32_t kMaxPreferenceKeyLength = 34;

// The store of this module, created at the first call with a nonzero mode; mode 0
// answers the store only if it exists already.
IInProcessSharedPreference* GetIInProcessSharedPreference(int mode);

// Destroys the module's store with its records (library detach).
void ReleaseIInProcessSharedPreference();
