// The entry and exit lines of an SKF object's method, as a scope: "  Enter <name>" when it
// starts and "  Exit <name>. ulResult = ..." with the method's status when it ends.
#pragma once

#include "platform/StatusCode.h"
#include "skf/frame/SKFLog.h"

class CMethodLines {
public:
    CMethodLines(const char* szName, const QXR* result) : m_szName(szName), m_pResult(result) {
        SKF_LOG(LOG_DBG, "  Enter %s", m_szName);
    }
    ~CMethodLines() { SKF_LOG(LOG_DBG, "  Exit %s. ulResult = 0x%08x", m_szName, *m_pResult); }
    CMethodLines(const CMethodLines&) = delete;
    CMethodLines& operator=(const CMethodLines&) = delete;

private:
    const char* m_szName;
    const QXR* m_pResult;
};
