#include "device/CardFacts.h"

#include <sys/stat.h>

#include <new>
#include <vector>

#include "device/DeviceMutexName.h"
#include "platform/Log.h"
#include "platform/SharedMutex.h"

std::string CardFactsName(const std::string& path) {
    return DeviceMutexName("QX_Ukey_CardFacts_", path);
}

bool CCardFacts::Open(const std::string& path) {
    Close();
    auto startAfresh = [](void* view) {
        auto* layout = new (view) CardFactsLayout;
        // A lock that could not be made leaves the facts out of use.
        const bool lockMade = InitialiseSharedMutex(&layout->keyLock, PTHREAD_MUTEX_NORMAL);
        layout->layoutVersion = lockMade ? kCardFactsLayoutVersion : 0;
        layout->layoutSize = sizeof(CardFactsLayout);
        layout->exchangeCount.store(0);
        layout->currentDF.store(kUnknownDF);
        layout->userLogin.store(0);
        layout->node.store(0);
        layout->fileChanges.store(1);  // 0 is what a device without facts sees
        layout->exchanging.store(0);
    };
    std::unique_ptr<CNamedSharedMemory> memory;
    const QXR status = CNamedSharedMemory::OpenAttachedForDeviceUsers(
        CardFactsName(path), sizeof(CardFactsLayout), path, startAfresh, &memory);
    if (status != QXR_OK) {
        QXLOG_WRN("The card facts of %s cannot be opened. rv = 0x%08x", path.c_str(), status);
        return false;
    }
    const auto* layout = static_cast<const CardFactsLayout*>(memory->Data());
    if (layout->layoutVersion != kCardFactsLayoutVersion ||
        layout->layoutSize != sizeof(CardFactsLayout)) {
        QXLOG_WRN("The card facts of %s have another layout; they are not used.", path.c_str());
        return false;
    }
    m_pMemory = std::move(memory);
    m_bKeepsOutOtherUsers = CNamedSharedMemory::ReachesEveryUserOf(path);
    _FollowNode(path);
    return true;
}

void CCardFacts::Close() {
    UnlockKey();
    if (m_bHoldsKey) {
        // Another thread holds the lock: its view stays mapped for the rest of the process,
        // where the thread lets go of it or the kernel marks it abandoned when the thread ends.
        static auto* s_keptViews = new std::vector<std::unique_ptr<CNamedSharedMemory>>;
        s_keptViews->push_back(std::move(m_pMemory));
        m_bHoldsKey = false;
    }
    m_pMemory.reset();
    m_bKeepsOutOtherUsers = false;
}

QXR CCardFacts::LockKey(std::uint32_t timeoutMs) {
    CardFactsLayout* layout = _Layout();
    if (!layout || !m_bKeepsOutOtherUsers) return QXR_FAILED;
    int error = 0;
    switch (WaitForSharedMutex(&layout->keyLock, timeoutMs, &error)) {
        case WaitResult::Acquired:
            m_bHoldsKey = true;
            return QXR_OK;
        case WaitResult::Abandoned:
            m_bHoldsKey = true;
            return QXR_LOCK_ABANDONED;
        case WaitResult::Timeout:
            return QXR_FAILED;
        default:
            QXLOG_ERR("Waiting for the key's lock failed. errno = %d", error);
            return QXR_FAILED;
    }
}

void CCardFacts::UnlockKey() {
    CardFactsLayout* layout = _Layout();
    if (!layout || !m_bHoldsKey) return;
    if (::pthread_mutex_unlock(&layout->keyLock) == 0) m_bHoldsKey = false;
}

namespace {

constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kFCITag = 0x6F;

// A node made anew (the key plugged in again) differs in inode or change time; 0 when
// there is no node to look at.
std::uint64_t NodeIdentity(const std::string& path) {
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) return 0;
    std::uint64_t identity = static_cast<std::uint64_t>(node.st_ino) * 0x9E3779B97F4A7C15ull;
    identity ^= static_cast<std::uint64_t>(node.st_rdev) << 32;
    identity ^= static_cast<std::uint64_t>(node.st_ctim.tv_sec) * 1000000007ull;
    identity ^= static_cast<std::uint64_t>(node.st_ctim.tv_nsec);
    return identity;
}

bool IsSelect(const std::uint8_t* apdu) { return apdu[0] == 0x00 && apdu[1] == kInsSelect; }

bool IsSelectByFileId(const std::uint8_t* apdu, std::uint32_t length) {
    return IsSelect(apdu) && length == 7 && apdu[2] == 0 && apdu[3] == 0 && apdu[4] == 2;
}

bool AnswersFCI(QXR status, const std::uint8_t* reply, std::uint32_t replyLength) {
    return status == QXR_OK && reply && replyLength > 2 && reply[0] == kFCITag;
}

// An EF selected by its id, or the card refusing the selection, leaves the DF and its
// login as they were.
bool LeavesDF(const std::uint8_t* apdu, std::uint32_t length, QXR status,
              const std::uint8_t* reply, std::uint32_t replyLength) {
    if (!IsSelectByFileId(apdu, length)) return false;
    return IsCardStatus(status) || (status == QXR_OK && !AnswersFCI(status, reply, replyLength));
}

// Both command forms: 04 20 with P2 00, and the newest COS's 80 18 with P2 01.
bool IsUserVerify(const std::uint8_t* apdu) {
    return (apdu[0] == 0x04 && apdu[1] == 0x20 && apdu[3] == 0x00) ||
           (apdu[0] == 0x80 && apdu[1] == 0x18 && apdu[3] == 0x01);
}

bool IsClearSecureState(const std::uint8_t* apdu) { return apdu[0] == 0x80 && apdu[1] == 0xC2; }

}  // namespace

void CCardFacts::_FollowNode(const std::string& path) {
    CardFactsLayout* layout = _Layout();
    const std::uint64_t identity = NodeIdentity(path);
    std::uint64_t kept = layout->node.load();
    if (kept == identity) return;
    if (!layout->node.compare_exchange_strong(kept, identity)) return;
    // Whoever replaced the identity starts the rest afresh; the count only moves on.
    Advance();
    layout->fileChanges.fetch_add(1);
    layout->currentDF.store(kUnknownDF);
    layout->userLogin.store(0);
}

void CCardFacts::Remove(const std::string& path) {
    CNamedSharedMemory::Remove(CardFactsName(path));
    CNamedSharedMemory::RemoveForDeviceUsers(CardFactsName(path));
}

CardFactsLayout* CCardFacts::_Layout() const {
    return m_pMemory ? static_cast<CardFactsLayout*>(m_pMemory->Data()) : nullptr;
}

std::uint64_t CCardFacts::Advance() {
    CardFactsLayout* layout = _Layout();
    if (!layout) return 0;
    // 0 is no count any exchange answers, so the first one never matches a fresh object.
    std::uint64_t count = layout->exchangeCount.fetch_add(1) + 1;
    if (count == 0) count = layout->exchangeCount.fetch_add(1) + 1;
    return count;
}

bool CCardFacts::StandsAt(std::uint64_t last) const {
    const CardFactsLayout* layout = _Layout();
    return layout && last != 0 && layout->exchangeCount.load() == last;
}

void CCardFacts::TakeOverFromHolder() {
    CardFactsLayout* layout = _Layout();
    if (!layout || layout->exchanging.exchange(0) == 0) return;
    QXLOG_WRN("The key's last holder ended in the middle of an exchange.");
    layout->currentDF.store(kUnknownDF);
    layout->userLogin.store(0);
}

void CCardFacts::NoteSending(const std::uint8_t* apdu, bool keepsCurrentDF, bool keepsFiles) {
    CardFactsLayout* layout = _Layout();
    if (!layout) return;
    layout->exchanging.store(1);
    if (!keepsCurrentDF) layout->currentDF.store(kUnknownDF);
    if (!keepsFiles) layout->fileChanges.fetch_add(1);
    if (IsSelect(apdu)) m_dwLoginBeforeSelect = layout->userLogin.exchange(0);
    if (IsClearSecureState(apdu)) layout->userLogin.store(0);
}

void CCardFacts::NoteAnswer(const std::uint8_t* apdu, std::uint32_t length, QXR status,
                            const std::uint8_t* reply, std::uint32_t replyLength,
                            std::optional<std::uint16_t> currentDF) {
    CardFactsLayout* layout = _Layout();
    if (!layout) return;
    if (currentDF) layout->currentDF.store(*currentDF);
    if (LeavesDF(apdu, length, status, reply, replyLength))
        layout->userLogin.store(m_dwLoginBeforeSelect);
    if (IsUserVerify(apdu) && status == QXR_OK) layout->userLogin.store(1);
    layout->exchanging.store(0);
}

bool CCardFacts::CurrentDF(std::uint16_t* dfId) const {
    const CardFactsLayout* layout = _Layout();
    const std::uint32_t known = layout ? layout->currentDF.load() : kUnknownDF;
    if (known > 0xFFFF) return false;
    *dfId = static_cast<std::uint16_t>(known);
    return true;
}

bool CCardFacts::UserLoggedIn() const {
    const CardFactsLayout* layout = _Layout();
    return layout && layout->userLogin.load() == 1;
}

std::uint64_t CCardFacts::FileChanges() const {
    const CardFactsLayout* layout = _Layout();
    return layout ? layout->fileChanges.load() : 0;
}
