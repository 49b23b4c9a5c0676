// What every holder of a key must see about the card, shared by every process of every
// user that may open the key's node: the count of command exchanges with the key, the
// current DF as the last exchange left it, and whether the card holds the user's login.
// Each exchange advances the count under the device lock, so a count that still stands
// where this process's last exchange left it means no other process has talked to the key
// since.
//
// The facts are hints, never secrets: only those who may send the key commands may write
// them (see CNamedSharedMemory::OpenAttachedForDeviceUsers), and what a fact spares is a
// command the card itself would answer alike. A PIN never goes here; each user keeps their
// own.
//
// The facts also hold the key's lock across users: where every process that may open the
// node shares them, the device object takes it under its device mutex, without a system call
// when no other process holds it.
//
// Layout (little-endian): layout version, layout size, the count, the current DF, the
// login, the node the facts are of, the count of commands that may have changed a file, the
// mark of an exchange under way and the key's lock. The memory starts afresh whenever no process holds it. When an open finds
// another node under the path (the key was plugged in again, so the card forgot its DF and
// login), the facts start afresh but the lock stays: a process may hold it. A layout that
// does not match leaves the facts out of use, and an object without them never reports the
// key untouched, a DF current or a login standing.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/NamedObjects.h"

struct CardFactsLayout {
    std::uint32_t layoutVersion;
    std::uint32_t layoutSize;
    std::atomic<std::uint64_t> exchangeCount;
    std::atomic<std::uint32_t> currentDF;    // kUnknownDF when no exchange left it known
    std::atomic<std::uint32_t> userLogin;    // 1 while the card holds the user's login
    std::atomic<std::uint64_t> node;         // what the path's node was at the last open
    std::atomic<std::uint64_t> fileChanges;  // advanced by every command that may change a file
    std::atomic<std::uint32_t> exchanging;   // 1 from a command's sending to its answer
    pthread_mutex_t keyLock;                 // robust, not recursive: nesting is the device's
};
static_assert(sizeof(CardFactsLayout) == 88);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

inline constexpr std::uint32_t kCardFactsLayoutVersion = 0x51584504;
inline constexpr std::uint32_t kUnknownDF = 0xFFFFFFFF;

class CCardFacts {
public:
    CCardFacts() = default;
    ~CCardFacts() { Close(); }
    CCardFacts(const CCardFacts&) = delete;
    CCardFacts& operator=(const CCardFacts&) = delete;

    // Opens or makes the facts of the key at path; false when they cannot be had.
    bool Open(const std::string& path);
    // Lets go of the key's lock when this object holds it.
    void Close();
    // Removes the facts' names of a path (tests start afresh with it).
    static void Remove(const std::string& path);

    // Under the device lock, before the command goes out: the count with this exchange,
    // which the caller keeps as its own last one. 0 without facts.
    std::uint64_t Advance();
    // True when the count still stands at last, a value Advance answered.
    bool StandsAt(std::uint64_t last) const;

    // Under the device lock, around each exchange: what the command may do to the current
    // DF and the login goes into the facts before it is sent, so that a process killed
    // meanwhile leaves nothing standing that the card forgot; what the answer shows follows,
    // with the current DF when the device knows it. A selection may make another DF current
    // and so end the login: both are forgotten until its answer shows an EF selected or the
    // card refusing.
    void NoteSending(const std::uint8_t* apdu, bool keepsCurrentDF, bool keepsFiles);
    void NoteAnswer(const std::uint8_t* apdu, std::uint32_t length, QXR status,
                    const std::uint8_t* reply, std::uint32_t replyLength,
                    std::optional<std::uint16_t> currentDF);

    // When the key's lock is had: a holder that ended between sending a command and its
    // answer left the card in a state no fact tells, so the current DF and the login are
    // forgotten and the next holder selects and logs in again.
    void TakeOverFromHolder();

    bool CurrentDF(std::uint16_t* dfId) const;
    bool UserLoggedIn() const;
    // The count of commands that may have changed a file; 0 without facts.
    std::uint64_t FileChanges() const;

    // Whether the key's lock here keeps out every process that may open the key.
    bool KeepsOutOtherUsers() const { return m_bKeepsOutOtherUsers; }
    // QXR_OK, QXR_LOCK_ABANDONED (held, its holder died) or QXR_FAILED (not held in time).
    QXR LockKey(std::uint32_t timeoutMs);
    void UnlockKey();

private:
    CardFactsLayout* _Layout() const;
    // Starts the facts afresh when the path's node is not the one they were kept for.
    void _FollowNode(const std::string& path);

    std::unique_ptr<CNamedSharedMemory> m_pMemory;
    // The login as it stood before a selection was sent, for an answer that leaves it.
    std::uint32_t m_dwLoginBeforeSelect = 0;
    bool m_bKeepsOutOtherUsers = false;
    bool m_bHoldsKey = false;
};

// The name of the facts' memory for a device path, in the manner of the device mutex.
std::string CardFactsName(const std::string& path);
