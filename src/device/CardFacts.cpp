#include "device/ExchangeCounter.h"

#include <new>

#include "device/DeviceMutexName.h"
#include "platform/Log.h"

std::string ExchangeCounterName(const std::string& path) {
    return DeviceMutexName("QX_Ukey_Exchanges_", path);
}

bool CExchangeCounter::Open(const std::string& path) {
    m_pMemory.reset();
    auto startAtZero = [](void* view) {
        auto* layout = new (view) ExchangeCountLayout;
        layout->layoutVersion = kExchangeCountLayoutVersion;
        layout->layoutSize = sizeof(ExchangeCountLayout);
        layout->count.store(0);
    };
    std::unique_ptr<CNamedSharedMemory> memory;
    const QXR status = CNamedSharedMemory::OpenAttached(
        ExchangeCounterName(path), sizeof(ExchangeCountLayout), startAtZero, &memory);
    if (status != QXR_OK) {
        QXLOG_WRN("The exchange counter of %s cannot be opened. rv = 0x%08x", path.c_str(), status);
        return false;
    }
    const auto* layout = static_cast<const ExchangeCountLayout*>(memory->Data());
    if (layout->layoutVersion != kExchangeCountLayoutVersion ||
        layout->layoutSize != sizeof(ExchangeCountLayout)) {
        QXLOG_WRN("The exchange counter of %s has another layout; it is not used.", path.c_str());
        return false;
    }
    m_pMemory = std::move(memory);
    return true;
}

ExchangeCountLayout* CExchangeCounter::_Layout() const {
    return m_pMemory ? static_cast<ExchangeCountLayout*>(m_pMemory->Data()) : nullptr;
}

std::uint64_t CExchangeCounter::Advance() {
    ExchangeCountLayout* layout = _Layout();
    if (!layout) return 0;
    // 0 is no count any exchange answers, so the first one never matches a fresh object.
    std::uint64_t count = layout->count.fetch_add(1) + 1;
    if (count == 0) count = layout->count.fetch_add(1) + 1;
    return count;
}

bool CExchangeCounter::StandsAt(std::uint64_t last) const {
    const ExchangeCountLayout* layout = _Layout();
    return layout && last != 0 && layout->count.load() == last;
}
