/*
 * Keeps one PC/SC context behind a mutex. Get establishes it on first need, while Remake and Drop
 * act only if the context still equals the one the caller found unusable, so threads failing on
 * the same context replace it once.
 */
#include "device/transports/PcscContext.h"

#include <unistd.h>

#include "platform/Log.h"

bool IsPcscContextUnusable(LONG status) {
    return status == SCARD_E_INVALID_HANDLE || status == SCARD_E_NO_SERVICE ||
           status == SCARD_E_SERVICE_STOPPED;
}

QXR CPcscContext::Get(SCARDCONTEXT* context) {
    std::lock_guard lock(m_mutex);
    const QXR status = m_bValid ? QXR_OK : _Establish();
    *context = m_context;
    return status;
}

QXR CPcscContext::Remake(SCARDCONTEXT unusable, SCARDCONTEXT* context) {
    std::lock_guard lock(m_mutex);
    QXR status = QXR_OK;
    // If threads A and B both failed on context 5 and A has already remade it as 7, B finds 7,
    // skips the release and receives 7.
    if (!m_bValid || m_context == unusable) {
        _Release();
        status = _Establish();
    }
    *context = m_context;
    return status;
}

void CPcscContext::Drop(SCARDCONTEXT unusable) {
    std::lock_guard lock(m_mutex);
    if (m_bValid && m_context == unusable) _Release();
}

// The service's system scope serves the super-user as Windows' serves the system account.
QXR CPcscContext::_Establish() {
    DWORD scope = SCARD_SCOPE_USER;
    if (::geteuid() == 0) {
        QXLOG_INF(" Call SCardEstablishContext-S");
        scope = SCARD_SCOPE_SYSTEM;
    } else {
        QXLOG_INF(" Call SCardEstablishContext-U");
    }
    const LONG status = m_api.EstablishContext(scope, &m_context);
    m_bValid = status == SCARD_S_SUCCESS;
    if (!m_bValid) {
        // On failure the context reads 0, which Get and Remake hand out together with QXR_FAILED.
        m_context = 0;
        QXLOG_WRN(" SCardEstablishContext failed. LastError:0x%08x", static_cast<unsigned>(status));
        return QXR_FAILED;
    }
    return QXR_OK;
}

void CPcscContext::_Release() {
    if (m_bValid) m_api.ReleaseContext(m_context);
    m_context = 0;
    m_bValid = false;
}

CPcscContext& ProcessPcscContext() {
    static CPcscContext context(PcscLiteApi());
    return context;
}
