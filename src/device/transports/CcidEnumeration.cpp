#include "device/transports/CcidEnumeration.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/DeviceFilter.h"
#include "platform/Log.h"

namespace {

constexpr int kListingAttempts = 3;
constexpr auto kListingRetryWait = std::chrono::milliseconds(100);

enum class Listing { Readers, NoReaders, Failed };

// Lists the readers, retrying a listing that failed for a passing reason. Only a context
// the service calls unusable is given up; the open devices keep any other. A context made
// before the service restarted finds no service: the listing is asked once more on a new
// one before the service counts as absent.
Listing ListReaders(CPcscContext& context, std::vector<std::string>* readers, QXR* result) {
    bool bFreshContextTried = false;
    for (int attempt = 1;;) {
        SCARDCONTEXT current = 0;
        *result = context.Get(&current);
        if (*result != QXR_OK) return bFreshContextTried ? Listing::NoReaders : Listing::Failed;
        const LONG status = context.Api().ListReaders(current, readers);
        if (status == SCARD_S_SUCCESS) return Listing::Readers;
        if (status == SCARD_E_NO_READERS_AVAILABLE) return Listing::NoReaders;
        if (IsPcscContextUnusable(status)) context.Drop(current);
        if (status == SCARD_E_NO_SERVICE || status == SCARD_E_SERVICE_STOPPED) {
            if (!bFreshContextTried) {
                bFreshContextTried = true;
                continue;
            }
            QXLOG_WRN("  lStatus:%s", status == SCARD_E_NO_SERVICE ? "SCARD_E_NO_SERVICE"
                                                                   : "SCARD_E_SERVICE_STOPPED");
            return Listing::NoReaders;
        }
        if (attempt++ == kListingAttempts) {
            *result = QXR_FAILED;
            return Listing::Failed;
        }
        std::this_thread::sleep_for(kListingRetryWait);
    }
}

// A card is in the reader when it can be connected.
bool HoldsCard(CPcscContext& context, const std::string& reader) {
    SCARDCONTEXT current = 0;
    if (context.Get(&current) != QXR_OK) return false;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (context.Api().Connect(current, reader.c_str(), &card, &protocol) != SCARD_S_SUCCESS) {
        QXLOG_ERR(" SCardConnect %s failed.", reader.c_str());
        return false;
    }
    context.Api().Disconnect(card, SCARD_LEAVE_CARD);
    return true;
}

}  // namespace

QXR EnumCCIDReaders(char (*names)[kMaxDevicePath], std::uint32_t max, std::uint32_t* count,
                    bool extended) {
    return EnumCCIDReaders(ProcessPcscContext(), names, max, count, extended);
}

QXR EnumCCIDReaders(CPcscContext& context, char (*names)[kMaxDevicePath], std::uint32_t max,
                    std::uint32_t* count, bool extended) {
    if (!names || !count) return QXR_INVALID_PARAM;
    std::memset(names, 0, sizeof(*names) * max);
    *count = 0;
    std::vector<std::string> readers;
    QXR result = QXR_OK;
    switch (ListReaders(context, &readers, &result)) {
        case Listing::Failed:
            return result;
        case Listing::NoReaders:
            return QXR_OK;
        case Listing::Readers:
            break;
    }
    for (const std::string& reader : readers) {
        if (*count == max) break;
        if (reader.size() >= kMaxDevicePath ||
            !IsSupportedDevicePath(reader.c_str(), DEVICE_TYPE_READER, extended) ||
            !HoldsCard(context, reader))
            continue;
        std::memcpy(names[*count], reader.c_str(), reader.size() + 1);
        ++*count;
    }
    return QXR_OK;
}
