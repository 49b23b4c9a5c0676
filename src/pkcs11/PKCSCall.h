// The frame of every export but C_GetFunctionList and GetIPSP: the start banner (first
// C_Initialize only), the entry line, the token manager's lock, the library object's
// operation, the mapping of its status, the unlock and the exit line. Nothing escapes it:
// an exception becomes CKR_HOST_MEMORY (allocation) or CKR_GENERAL_ERROR.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "pkcs11/Library.h"
#include "pkcs11/PKCSImpl.h"
#include "pkcs11/PKCSLog.h"
#include "pkcs11/StatusMap.h"
#include "platform/InProcessLock.h"

enum class FrameKind {
    Locked,      // runs under the token manager's lock
    Initialize,  // C_Initialize: writes the start banner; runs unlocked while there is no mutex
    Finalize,    // C_Finalize: finalises the token manager after the unlock when it is due
    Unlocked,    // C_WaitForSlotEvent: waits without holding the token manager's lock
};

struct FrameRules {
    FrameKind kind = FrameKind::Locked;
    bool bExitShowsMappedValue = false;  // else the exit line shows the operation's status
    CK_RV rvWithoutLibrary = CKR_FUNCTION_FAILED;
};

inline constexpr std::uint32_t kTokenLockTimeoutMs = 60000;

// Holds what one call needs around the library object's operation: its share of the token
// mutex's lifetime and the token manager's lock. A refused lock leaves the operation out
// and nothing to unlock.
class CCallScope {
public:
    CCallScope(CPKCSImpl& impl, FrameKind kind);
    ~CCallScope() { End(); }
    CCallScope(const CCallScope&) = delete;
    CCallScope& operator=(const CCallScope&) = delete;

    // QXR_FAILED when the operation must not run.
    QXR Refusal() const { return m_refusal; }
    // Unlocks (when locked) and gives the lifetime share back.
    void End() noexcept;

private:
    CPKCSImpl& m_impl;
    std::shared_lock<CInProcessSharedMutex> m_sharedLifetime;
    std::unique_lock<CInProcessSharedMutex> m_exclusiveLifetime;
    bool m_bLocked = false;
    QXR m_refusal = QXR_OK;
};

// Answers about the caller's own request are not faults of the module: a signature that
// does not verify or has a length the key never makes, an attribute or mechanism the object
// or token does not have, an attribute value the object does not take, a function the
// mechanism or module does not offer, a wrong or locked PIN, a buffer to be sized, an
// initialisation or log-in already done, a logout with nobody logged in, a handle that names
// no object or no key (one destroyed, by this or another process, or gone with its key), a
// slot without a key, a C_Finalize with nothing to finalise (its C_Initialize failed). A key a
// stuck holder keeps is said once, as the device takes the holder to be stuck, and not again by
// each look.
inline int ExitLogLevel(QXR status, CK_RV rv, FrameKind kind) {
    if (kind == FrameKind::Finalize && rv == CKR_CRYPTOKI_NOT_INITIALIZED) return LOG_INF;
    if (status == QXR_KEY_KEPT) return LOG_INF;
    switch (rv) {
        case CKR_OK:
            return LOG_DBG;
        case CKR_SIGNATURE_INVALID:
        case CKR_SIGNATURE_LEN_RANGE:
        case CKR_ATTRIBUTE_TYPE_INVALID:
        case CKR_ATTRIBUTE_VALUE_INVALID:
        case CKR_PIN_INCORRECT:
        case CKR_PIN_LOCKED:
        case CKR_FUNCTION_NOT_SUPPORTED:
        case CKR_ATTRIBUTE_SENSITIVE:
        case CKR_MECHANISM_INVALID:
        case CKR_BUFFER_TOO_SMALL:
        case CKR_CRYPTOKI_ALREADY_INITIALIZED:
        case CKR_USER_ALREADY_LOGGED_IN:
        case CKR_USER_NOT_LOGGED_IN:
        case CKR_OBJECT_HANDLE_INVALID:
        case CKR_KEY_HANDLE_INVALID:
        case CKR_TOKEN_NOT_PRESENT:
            return LOG_INF;
        default:
            return LOG_ERR;
    }
}

template <class Operation>
QXR RunOperation(Operation& operation, CPKCSImpl& impl) {
    try {
        return operation(impl);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// writeEntry(); operation(CPKCSImpl&) -> QXR; writeExit(int level, std::uint32_t shown).
template <class EntryLine, class Operation, class ExitLine>
CK_RV CallLibrary(const FrameRules& rules, EntryLine&& writeEntry, Operation&& operation,
                  ExitLine&& writeExit) noexcept {
    try {
        CPKCSImpl* pImpl = GetPKCSImpl();
        if (!pImpl) return rules.rvWithoutLibrary;
        if (rules.kind == FrameKind::Initialize) WriteStartBannerOnce();
        writeEntry();

        QXR status = QXR_OK;
        {
            CCallScope scope(*pImpl, rules.kind);
            status = scope.Refusal();
            if (status == QXR_OK) status = RunOperation(operation, *pImpl);
        }
        if (rules.kind == FrameKind::Finalize) pImpl->FinalizeTokenMgrIfDue();

        CK_RV rv = ConvertUsrvToCKR(status);
        writeExit(ExitLogLevel(status, rv, rules.kind),
                  rules.bExitShowsMappedValue ? LogValue(rv) : status);
        return rv;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}
