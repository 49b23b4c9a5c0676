// The entry and exit lines of an object's operation, the exit line with the operation's
// result as it stands when the scope ends.
#pragma once

#include "platform/StatusCode.h"
#include "skf/frame/SKFLog.h"

class CSKFMethodLines {
public:
    CSKFMethodLines(const char* szName, const QXR* result) : m_szName(szName), m_pResult(result) {
        SKF_LOG(LOG_DBG, "  Enter %s", m_szName);
    }
    ~CSKFMethodLines() { SKF_LOG(LOG_DBG, "  Exit %s. ulResult = 0x%08x", m_szName, *m_pResult); }
    CSKFMethodLines(const CSKFMethodLines&) = delete;
    CSKFMethodLines& operator=(const CSKFMethodLines&) = delete;

private:
    const char* m_szName;
    const QXR* m_pResult;
};
