// A record cache's lock held across a sequence of its operations, so that they are one
// step for every process.
#pragma once

#include "device/Device.h"

class CCacheHold {
public:
    explicit CCacheHold(ICache* cache) : m_pCache(cache), m_bHeld(cache->Lock() == QXR_OK) {}
    ~CCacheHold() {
        if (m_bHeld) m_pCache->Unlock();
    }
    CCacheHold(const CCacheHold&) = delete;
    CCacheHold& operator=(const CCacheHold&) = delete;

    bool Held() const { return m_bHeld; }

private:
    ICache* m_pCache;
    bool m_bHeld;
};
