/*
 * Keeps an in-process store of numeric preferences, each keyed by a byte key of at most
 * kMaxPreferenceKeyLength bytes plus a type, in a list searched linearly under the store's own
 * lock. GetIInProcessSharedPreference creates one store on the first call with a nonzero mode and
 * hands back the same pointer afterwards. ReleaseIInProcessSharedPreference deletes it, so callers
 * must stop using the pointer before release.
 */
#include "platform/InProcessSharedPreference.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <mutex>

#include "platform/InProcessLock.h"

namespace {

struct PreferenceRecord {
    std::uint32_t keyLength = 0;
    std::array<std::uint8_t, kMaxPreferenceKeyLength> key{};
    std::uint16_t type = 0;
    std::uint32_t value = 0;

    bool Matches(const std::uint8_t* otherKey, std::uint32_t otherLength) const {
        return keyLength == otherLength && std::memcmp(key.data(), otherKey, otherLength) == 0;
    }
};

// The device-change thread reaches the store outside the token manager's lock, so the
// store guards itself.
class CInProcessSharedPreference final : public IInProcessSharedPreference {
public:
    QXR Get(const std::uint8_t* key, std::uint32_t keyLength, std::uint16_t type,
            IPINStateValidator* validator, std::uint32_t* value) override {
        if (!value) return QXR_INVALID_PARAM;
        *value = 0;
        // A bad key reads as zero with success, not as an error, so callers treat an invalid key
        // like an unset one.
        if (!ValidKey(key, keyLength)) return QXR_OK;
        std::uint32_t stored = 0;
        {
            std::lock_guard lock(m_mutex);
            auto record = Find(key, keyLength, type);
            if (record == m_records.end()) return QXR_OK;
            stored = record->value;
        }
        // A nonzero value is reported only while the validator says the PIN is cached; this check
        // runs after the store's lock is let go.
        if (stored != 0 && validator && !validator->IsPINCached()) stored = 0;
        *value = stored;
        return QXR_OK;
    }

    QXR Set(const std::uint8_t* key, std::uint32_t keyLength, std::uint16_t type,
            const std::uint32_t* value) override {
        if (!value || !ValidKey(key, keyLength)) return QXR_INVALID_PARAM;
        std::lock_guard lock(m_mutex);
        auto record = Find(key, keyLength, type);
        if (record == m_records.end()) {
            PreferenceRecord added;
            added.keyLength = keyLength;
            if (keyLength) std::memcpy(added.key.data(), key, keyLength);
            added.type = type;
            // A new key-and-type pair is appended, so Find meets records in the order of their
            // first Set; a later Set only overwrites value.
            record = m_records.insert(m_records.end(), added);
        }
        record->value = *value;
        return QXR_OK;
    }

    QXR Remove(const std::uint8_t* key, std::uint32_t keyLength, std::uint16_t type) override {
        if (!ValidKey(key, keyLength)) return QXR_OK;
        std::lock_guard lock(m_mutex);
        m_records.remove_if([&](const PreferenceRecord& record) {
            // Type 0 removes the key under every type, while any other type removes only that
            // pair; Get and Set always match the type exactly.
            return record.Matches(key, keyLength) && (type == 0 || record.type == type);
        });
        return QXR_OK;
    }

private:
    static bool ValidKey(const std::uint8_t* key, std::uint32_t keyLength) {
        return keyLength <= kMaxPreferenceKeyLength && (key || keyLength == 0);
    }

    std::list<PreferenceRecord>::iterator Find(const std::uint8_t* key, std::uint32_t keyLength,
                                               std::uint16_t type) {
        return std::find_if(m_records.begin(), m_records.end(), [&](const PreferenceRecord& r) {
            return r.Matches(key, keyLength) && r.type == type;
        });
    }

    CInProcessMutex m_mutex;
    std::list<PreferenceRecord> m_records;
};

// Plain, so that nothing destroys the store at exit before the library's detach releases
// it.
CInProcessMutex g_storeMutex;
CInProcessSharedPreference* g_pStore = nullptr;

}  // namespace

IInProcessSharedPreference* GetIInProcessSharedPreference(int mode) {
    std::lock_guard lock(g_storeMutex);
    // Mode 0 only looks up, giving null when no store exists yet.
    if (!g_pStore && mode != 0) g_pStore = new CInProcessSharedPreference();
    return g_pStore;
}

void ReleaseIInProcessSharedPreference() {
    std::lock_guard lock(g_storeMutex);
    delete g_pStore;
    g_pStore = nullptr;
}
