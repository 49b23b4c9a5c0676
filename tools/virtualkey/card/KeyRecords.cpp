#include "virtualkey/card/KeyRecords.h"

#include <algorithm>

#include "virtualkey/card/CardAnswer.h"

namespace {

constexpr std::size_t kRecordSize = 48;
constexpr std::uint8_t kInUse = 0x01;

}  // namespace

bool CKeyRecord::SetKey(std::span<const std::uint8_t> key) {
    if (key.empty() || key.size() > kMaxCardKeyLength) return false;
    std::fill_n(m_pBytes + 9, kMaxCardKeyLength, 0);
    m_pBytes[8] = static_cast<std::uint8_t>(key.size());
    std::copy(key.begin(), key.end(), m_pBytes + 9);
    return true;
}

CCardFile* KeyFileOf(const CCardFile* directory) {
    if (!directory) return nullptr;
    for (const auto& child : directory->Children())
        if (!child->IsDirectory() && child->Type() == kEfTypeKeyFile) return child.get();
    return nullptr;
}

std::optional<CKeyRecord> FindKeyRecord(const CCardFile* directory, std::uint8_t type,
                                        std::uint8_t slot) {
    CCardFile* keyFile = KeyFileOf(directory);
    if (!keyFile) return std::nullopt;
    auto& content = keyFile->Content();
    for (std::size_t at = 0; at + kRecordSize <= content.size(); at += kRecordSize) {
        CKeyRecord record(content.data() + at);
        if (content[at] == kInUse && record.Type() == type && record.Slot() == slot &&
            !record.Key().empty() && record.Key().size() <= kMaxCardKeyLength)
            return record;
    }
    return std::nullopt;
}

std::optional<CKeyRecord> SecureMessagingKeyOf(const CCardFile* current) {
    const bool bInMf = current && current->Kind() == CardFileKind::MF;
    return FindKeyRecord(current, bInMf ? kKeyTypeMfSecureMessaging : kKeyTypeSecureMessaging,
                         0x00);
}

std::optional<CKeyRecord> DeviceKeyAOf(const CCardFile* current) {
    const bool bInMf = current && current->Kind() == CardFileKind::MF;
    return FindKeyRecord(current, bInMf ? kKeyTypeMfDeviceKeyA : kKeyTypeDeviceKeyA, 0x00);
}

std::uint16_t AddKeyRecord(const CCardFile* directory, std::uint8_t type, std::uint8_t slot,
                           std::span<const std::uint8_t, 4> parameters,
                           std::span<const std::uint8_t> key) {
    if (key.empty() || key.size() > kMaxCardKeyLength) return kSwIncorrectData;
    CCardFile* keyFile = KeyFileOf(directory);
    if (!keyFile) return kSwFileNotFound;
    if (FindKeyRecord(directory, type, slot)) return kSwConditionsNotSatisfied;
    auto& content = keyFile->Content();
    for (std::size_t at = 0; at + kRecordSize <= content.size(); at += kRecordSize) {
        if (content[at] == kInUse) continue;
        std::fill_n(content.begin() + static_cast<std::ptrdiff_t>(at), kRecordSize, 0);
        content[at] = kInUse;
        content[at + 1] = slot;
        content[at + 2] = type;
        std::copy(parameters.begin(), parameters.end(),
                  content.begin() + static_cast<std::ptrdiff_t>(at) + 3);
        CKeyRecord(content.data() + at).SetKey(key);
        return kSwOk;
    }
    return kSwNoRoom;
}
