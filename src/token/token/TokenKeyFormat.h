// The token manager's steps around a key's format: they keep the key's format record
// and application directory in the record caches that every process shares, and choose
// and select the application DF a token of the key works in. Cache records are keyed by
// the key's serial number text.
#pragma once

#include <cstdint>

#include "device/Device.h"
#include "token/token/FormatInfo.h"

// How long reading the key's records waits for another process's hold of the key: as long
// as opening the key does, and, for listing the key, as long as for a holder taken to be
// stuck, so that a holder that keeps the key does not hold up the listing.
inline constexpr std::uint32_t kRecordHoldWaitMs = 10000;
inline constexpr std::uint32_t kListingHoldWaitMs = 1000;

class CTokenKeyFormat {
public:
    // Reads the format record from the key unless a process has cached it; with format,
    // a copy of it. QXR_NOT_SUPPORTED for a record with neither API_TYPE_PKCS11 nor
    // API_TYPE_CSP; QXR_MUTEX_FAILED when another process kept the key past holdWaitMs, or
    // the user's records past their wait;
    // QXR_DEVICE_REMOVED when the key answers another serial number than the device was
    // taken to have, which it has from now on; a failure writes no record.
    static QXR __UpdateFormatShareMem(IDevice* device, const char* serial,
                                      std::uint32_t serialLength, FormatInfo* format,
                                      std::uint32_t holdWaitMs = kRecordHoldWaitMs);
    // Reads the application directory from the key unless a process has cached it, with the
    // entries of makings no process saw finish settled, and records the MF as the key's
    // current DF. QXR_MUTEX_FAILED when another process kept
    // the key past the wait; a failed read leaves no record behind.
    static QXR __UpdateDeviceShareMem(IDevice* device, const char* serial,
                                      std::uint32_t serialLength);
    // After a select of the MF outside __OpenApp: records the MF as the key's current DF
    // where the key has a device-information record, so that no process trusts a DF the
    // key has left.
    static void __RecordMFSelected(const char* serial, std::uint32_t serialLength);
    // Both, the format first.
    static QXR __UpdateAllShareMem(IDevice* device, const char* serial, std::uint32_t serialLength);
    // Chooses the token's application from the cached records, selects it unless the key
    // has it selected, and records it as the key's current DF. keepCurrent 1 tells that
    // other processes may move the key to another DF. All outputs are 0 unless set: a
    // record still being loaded by another process answers QXR_OK with them so.
    static QXR __OpenApp(IDevice* device, const char* serial, std::uint32_t serialLength,
                         std::uint8_t* interfaces, int* keepCurrent, std::uint16_t* dfId);

    // What a token of the key works in.
    struct TokenApp {
        std::uint8_t interfaceFlags = 0;
        std::uint32_t keepCurrent = 0;
        std::uint16_t dfId = 0;
        std::uint32_t initialised = 0;
    };
    // The records brought up to date and the application opened; a key that is not
    // formatted still gets a token, for all interfaces and not initialised. A key that another
    // process keeps past the wait gets none yet.
    static QXR __OpenTokenApp(IDevice* device, const char* serial, TokenApp* app);

private:
    static QXR _LoadFormatRecord(IDevice* device, ICache* cache, const std::uint8_t* key,
                                 std::uint32_t keyLength, FormatInfo* format,
                                 std::uint32_t holdWaitMs);
    static QXR _LoadAppDirectory(IDevice* device, ICache* cache, const std::uint8_t* key,
                                 std::uint32_t keyLength);
    static QXR _OpenClassicApp(IDevice* device, ICache* devInfo, const std::uint8_t* key,
                               std::uint32_t keyLength, std::uint16_t currentDF,
                               std::uint16_t* dfId);
    static QXR _OpenCommonApp(IDevice* device, ICache* devInfo, const std::uint8_t* key,
                              std::uint32_t keyLength, const AppChoice& choice,
                              std::uint16_t currentDF, int* keepCurrent, std::uint16_t* dfId);
};
