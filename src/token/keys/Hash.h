// The hash object of sessions and containers over one digest engine.
#pragma once

#include <cstdint>

#include "token/keys/DigestBase.h"
#include "token/keys/IHash.h"

class CHash final : public IHash {
public:
    explicit CHash(IDevice* device);
    CHash(const CHash&) = delete;
    CHash& operator=(const CHash&) = delete;

    void Release() override;
    QXR Duplicate(IHash** hash) override;
    QXR GetParam(std::uint32_t param, std::uint8_t* out, std::uint32_t* length) override;
    QXR SetParam(std::uint32_t param, const std::uint8_t* data) override;
    QXR Init(STDALGID algId) override;
    QXR Update(const std::uint8_t* data, std::uint32_t length) override;
    QXR Final(std::uint8_t* out, std::uint32_t* length) override;

private:
    // Finishes the engine into the kept value unless the hash is finished already.
    QXR _FinishValue();

    IDevice* m_pIDevice;  // not owned
    CDigestBase m_engine;
    bool m_bFinished = false;
    std::uint8_t m_value[128] = {};
    std::uint32_t m_dwValueLength = 0;
};
