// The entry and exit lines of an object's method, as a scope: "  Enter <name>" and
// "  Exit <name>. ulResult = 0x%08x" with the result the method holds when it returns.
#pragma once

#include <cstdint>

#include "skf/frame/SKFLog.h"

class CSKFMethodLines {
public:
    CSKFMethodLines(const char* szName, const std::uint32_t* result)
        : m_szName(szName), m_pResult(result) {
        SKF_LOG(LOG_DBG, "  Enter %s", m_szName);
    }
    ~CSKFMethodLines() { SKF_LOG(LOG_DBG, "  Exit %s. ulResult = 0x%08x", m_szName, *m_pResult); }
    CSKFMethodLines(const CSKFMethodLines&) = delete;
    CSKFMethodLines& operator=(const CSKFMethodLines&) = delete;

private:
    const char* m_szName;
    const std::uint32_t* m_pResult;
};
