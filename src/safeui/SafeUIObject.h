// The result side that every dialog of the library shares: the result and the caller's
// context, with the answers of the operations a dialog kind does not have.
#pragma once

#include "safeui/SafeUI.h"

class CSafeUI : public ISafeUI {
public:
    explicit CSafeUI(void* context) : m_pContext(context) {}
    CSafeUI(const CSafeUI&) = delete;
    CSafeUI& operator=(const CSafeUI&) = delete;

    std::int32_t GetResult() override { return m_nResult; }
    void Release() override { delete this; }
    std::int32_t GetSelectedDevice() override { return -1; }
    std::int32_t GetSelectedCertificate() override { return -1; }
    void Reserved() override {}
    std::uint32_t RunWithProgress(SafeUIWorker, void*, void*, void*, void*) override { return 0; }

protected:
    std::int32_t m_nResult = SAFEUI_RESULT_FAILED;
    // The caller's, read while the dialog lives and never released.
    void* m_pContext;
};
