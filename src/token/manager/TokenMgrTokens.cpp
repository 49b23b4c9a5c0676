// The tokens of the slots: made on first use, kept while in use and after, handed back,
// and let go when their key leaves.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "device/DeviceLayer.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"
#include "token/manager/SharedText.h"
#include "token/manager/SlotInfoShareMemory.h"
#include "token/manager/TokenMgr.h"
#include "token/token/DeviceIdentity.h"
#include "token/token/IToken.h"
#include "token/token/TokenDevice.h"
#include "token/token/TokenKeyFormat.h"

namespace {

constexpr std::uint32_t kSerialBufferSize = 33;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

QXR CTokenMgr::GetToken(const void* key, int keyType, IToken** token) {
    if (!token) return QXR_INVALID_PARAM;
    *token = nullptr;
    if (!key) return QXR_INVALID_PARAM;
    std::lock_guard lock(m_managerLock);
    return __GetToken(key, keyType, token);
}

// The slot table is not locked while the token is made, which opens the key: a process that
// waits for the key would hold up every process of the user that looks at the table.
QXR CTokenMgr::__GetToken(const void* key, int keyType, IToken** token) {
    const std::uint32_t slotId = _FindSlot(key, keyType);
    if (slotId == 0) return QXR_FAILED;
    if (_ReuseInUseToken(slotId, token) || _ReuseHeldToken(slotId, token)) return QXR_OK;
    return _MakeToken(slotId, token);
}

std::uint32_t CTokenMgr::_FindSlot(const void* key, int keyType) {
    CSlotInfoShareMemory* slots = CSlotInfoShareMemory::GetInstance();
    std::uint32_t slotId = 0;
    switch (keyType) {
        case TOKEN_KEY_SLOT_ID:
            slotId = *static_cast<const std::uint32_t*>(key);
            return slots->IsSlotIDUsed(slotId) ? slotId : 0;
        case TOKEN_KEY_LABEL_AND_SERIAL:
            return slots->FindSlotIDByLabelSN(static_cast<const char*>(key), &slotId) ? slotId : 0;
        case TOKEN_KEY_DEVICE_NAME:
            return slots->FindSlotIDByDevName(static_cast<const char*>(key), nullptr, &slotId)
                       ? slotId
                       : 0;
        default:
            return 0;
    }
}

// A token handed out already, or held since, is handed out again unless it is stale: its
// key went, or a call found its application gone. The application is not asked of the key
// here: every call that sends the key a command makes the application current first, under
// the call's hold, and one that sends nothing (opening a session) would hold the key for
// nothing. The held token of a stale slot goes; callers that hold the stale one give it
// back as usual.
bool CTokenMgr::_ReuseInUseToken(std::uint32_t slotId, IToken** token) {
    IToken* inUse = nullptr;
    {
        const auto tables = m_tables.Read();
        const auto found = tables->inUseTokens.find(slotId);
        if (found == tables->inUseTokens.end()) return false;
        inUse = found->second;
        inUse->AddRef();
    }
    if (!inUse->IsRemoved()) {
        *token = inUse;
        return true;
    }
    _GuardedRelease(inUse);
    if (IToken* held = _TakeHeldToken(slotId)) _GuardedRelease(held);
    return false;
}

bool CTokenMgr::_ReuseHeldToken(std::uint32_t slotId, IToken** token) {
    IToken* held = nullptr;
    {
        const auto tables = m_tables.Read();
        const auto found = tables->heldTokens.find(slotId);
        if (found == tables->heldTokens.end()) return false;
        held = found->second;
        held->AddRef();
    }
    if (!held->IsRemoved()) {
        auto tables = m_tables.Lock();
        tables->inUseTokens.try_emplace(slotId, held);
        *token = held;
        return true;
    }
    _GuardedRelease(held);
    if (IToken* stale = _TakeHeldToken(slotId)) _GuardedRelease(stale);
    return false;
}

// Hidraw nodes are reused: the key opened must be the one the slot was given to. The token
// is made under one hold of the key, so that a key another process keeps past the wait
// is told apart from one that is gone, whichever step would have asked it first.
QXR CTokenMgr::_MakeToken(std::uint32_t slotId, IToken** token) {
    SlotInfoEntry entry{};
    if (!CSlotInfoShareMemory::GetInstance()->GetSlotInfo(slotId, &entry)) return QXR_FAILED;
    const std::string devicePath(BoundedText(entry.devicePath));
    UniqueDevice device;
    QXR status = OpenTokenDevice(devicePath.c_str(), slotId, 0, &device);
    if (status != QXR_OK) {
        QXLOG_ERR("__GetToken:Call IDevice::CreateIDevice failed. rv = 0x%08x", status);
        return status;
    }
    const CScopedLock<IDevice> held(device.get(), kRecordHoldWaitMs);
    if (held.Status() == QXR_FAILED) {
        QXLOG_ERR("__GetToken:Device %s is kept by another process.", devicePath.c_str());
        return QXR_MUTEX_FAILED;
    }
    char serial[kSerialBufferSize] = {};
    std::uint16_t customerId = 0;
    status = device->GetSNAndCustomerID(serial, &customerId);
    if (status != QXR_OK) {
        QXLOG_ERR("__GetToken:Call GetSNAndCustomerID Failed. usrv = 0x%08x", status);
        return status;
    }
    serial[kSerialBufferSize - 1] = '\0';
    if (!CheckCustomerID(customerId)) {
        QXLOG_WRN("CheckCustomerID return FALSE. Device CustomerID:%d. ExpectCustomerID:%d",
                  customerId, ExpectedCustomerID());
        return QXR_NOT_SUPPORTED;
    }
    const std::string_view slotSerial = BoundedText(entry.serial);
    if (!slotSerial.empty() && !EqualsIgnoringCase(slotSerial, serial)) {
        QXLOG_ERR("__GetToken:Device %s holds the key %s, not the slot's key %s.",
                  devicePath.c_str(), serial, std::string(slotSerial).c_str());
        return QXR_FAILED;
    }
    CTokenKeyFormat::TokenApp application;
    status = CTokenKeyFormat::__OpenTokenApp(device.get(), serial, &application);
    if (status != QXR_OK) return status;

    IToken* made = nullptr;
    status = IToken::CreateIToken(device.get(), &made, serial,
                                  static_cast<std::uint32_t>(std::strlen(serial)),
                                  application.interfaceFlags, application.keepCurrent,
                                  application.dfId, application.initialised);
    if (status != QXR_OK) {
        QXLOG_ERR("__GetToken:IToken::CreateIToken failed. rv = 0x%08x", status);
        return status;
    }
    device.release();  // the token's now
    made->AddRef();
    {
        auto tables = m_tables.Lock();
        tables->inUseTokens[slotId] = made;
        tables->heldTokens[slotId] = made;
    }
    *token = made;
    return QXR_OK;
}

// A caller gives back the reference GetToken handed out. The token stays in use while
// other callers hold it: while more references are left than the manager's own.
QXR CTokenMgr::ReleaseToken(IToken* token) {
    if (!token) return QXR_INVALID_HANDLE;
    std::lock_guard lock(m_managerLock);
    std::uint32_t slotId = 0;
    bool inUse = false;
    bool held = false;
    {
        const auto tables = m_tables.Read();
        for (const auto& [slot, handedOut] : tables->inUseTokens) {
            if (handedOut != token) continue;
            slotId = slot;
            inUse = true;
            held = tables->heldTokens.contains(slot);
            break;
        }
    }
    const std::int32_t remaining = _GuardedRelease(token);
    if (!inUse) return QXR_INVALID_HANDLE;
    if (remaining == (held ? 1 : 0)) {
        auto tables = m_tables.Lock();
        const auto found = tables->inUseTokens.find(slotId);
        if (found != tables->inUseTokens.end() && found->second == token)
            tables->inUseTokens.erase(found);
    }
    return QXR_OK;
}

// The in-use table holds no reference: the callers still give theirs back.
QXR CTokenMgr::ReleaseTokenBySlot(std::uint32_t slotId) {
    std::lock_guard lock(m_managerLock);
    IToken* token = nullptr;
    {
        auto tables = m_tables.Lock();
        const auto found = tables->inUseTokens.find(slotId);
        if (found == tables->inUseTokens.end()) return QXR_INVALID_HANDLE;
        token = found->second;
        tables->inUseTokens.erase(found);
    }
    token->SetRemoved();
    return QXR_OK;
}

QXR CTokenMgr::IsTokenInUse(IToken* token) {
    if (!token) return QXR_INVALID_HANDLE;
    std::lock_guard lock(m_managerLock);
    const auto tables = m_tables.Read();
    for (const auto& [slotId, inUse] : tables->inUseTokens) {
        if (inUse == token) return QXR_OK;
    }
    return QXR_INVALID_HANDLE;
}

IToken* CTokenMgr::_TakeHeldToken(std::uint32_t slotId) {
    auto tables = m_tables.Lock();
    const auto found = tables->heldTokens.find(slotId);
    if (found == tables->heldTokens.end()) return nullptr;
    IToken* token = found->second;
    tables->heldTokens.erase(found);
    return token;
}

// A removal runs whole under the manager lock, so that no GetToken or ReleaseToken sees
// the held token gone and the in-use one not yet marked.
void CTokenMgr::NotifyDevChangeEvent(char* deviceName, std::uint32_t, const std::uint8_t* serial,
                                     std::uint32_t serialLength, std::uint32_t slotId,
                                     int removed) {
    QXLOG_DBG("TokenMgr. devRemoved:%d, DevName:%s, slotID:%d", removed,
              deviceName ? deviceName : "", static_cast<int>(slotId));
    if (!removed) return;
    if (serial && serialLength > 0) {
        if (ICache* pinCache = GetPINCache()) pinCache->Remove(serial, serialLength);
    }
    std::lock_guard lock(m_managerLock);
    IToken* held = nullptr;
    if (serial && serialLength > 0) {
        auto tables = m_tables.Lock();
        for (auto entry = tables->heldTokens.begin(); entry != tables->heldTokens.end(); ++entry) {
            char heldSerial[kSerialBufferSize] = {};
            std::uint32_t heldLength = sizeof heldSerial;
            if (entry->second->GetSN(heldSerial, &heldLength) == QXR_OK &&
                heldLength == serialLength && std::memcmp(heldSerial, serial, serialLength) == 0) {
                held = entry->second;
                tables->heldTokens.erase(entry);
                break;
            }
        }
    }
    if (held) _GuardedRelease(held);
    ReleaseTokenBySlot(slotId);
}
