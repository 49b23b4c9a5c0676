// What every holder of a key must see about the card, shared by every process of every
// user that may open the key's node: the count of command exchanges with the key, the
// current DF as the last exchange left it, and whether the card holds the user's login.
// Each exchange advances the count under the key's lock, so a count that still stands
// where this process's last exchange left it means no other process has talked to the key
// since.
//
// The facts are hints, never secrets: only those who may send the key commands may write
// them (see CSharedHints), and what a fact spares is a command the card itself would answer
// alike. A PIN never goes here; each user keeps their own. Another user may write anything
// here, so every value is bounded before use, and a layout or node that does not match
// means that nothing is known. Where the facts would not reach every process that may open
// the node, they are not used at all.
//
// Layout (little-endian): layout version, layout size, the count, the current DF, the
// login, the node the facts are of, the count of commands that may have changed a file, the
// key's turn (the count of times its lock was taken and when a process last waited for it),
// the key's identity and the mark of an exchange under way. The facts start afresh whenever
// no process holds them, with a count no earlier process answered; a process holds those of
// each key node it opened until its device layer detaches (see HeldCardFacts.h). When a process
// finds another node under the path (the key was plugged in again, so the card forgot its DF and
// login), nothing is known until its next exchange writes the facts afresh. Facts of another
// layout are left out of use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/KnownIdentity.h"
#include "platform/SharedHints.h"

inline constexpr std::size_t kKeptSerialRecordSize = 64;

// A node made anew (the key plugged in again) differs in inode, device number or change
// time.
struct NodeIdentity {
    std::uint64_t inode = 0;
    std::uint64_t rdev = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    bool operator==(const NodeIdentity&) const = default;
};

// All zero when the path names no node.
NodeIdentity NodeIdentityOf(const std::string& path);

struct CardFactsLayout {
    std::uint32_t layoutVersion;
    std::uint32_t layoutSize;
    std::uint64_t exchangeCount;
    std::uint32_t currentDF;    // kUnknownDF when no exchange left it known
    std::uint32_t userLogin;    // 1 while the card holds the user's login
    NodeIdentity node;          // what the path's node was when the facts were written
    std::uint64_t fileChanges;  // advanced by every command that may change a file
    std::uint64_t lockTurns;    // advanced by every process that takes the key's lock
    std::uint64_t lastWaitMs;   // steady time a process last waited for the key's lock
    std::uint64_t lastWaiter;   // and that process's id
    // What the key answered to the identity commands, as a process read it.
    std::uint8_t versionBytes[4];
    std::uint8_t compileDate[4];
    std::uint32_t serialRecordLength;  // 0 while unknown
    std::uint8_t serialRecord[kKeptSerialRecordSize];
    std::uint32_t exchanging;  // 1 from a command's sending to its answer
};
static_assert(sizeof(CardFactsLayout) == 168);

inline constexpr std::uint32_t kCardFactsLayoutVersion = 0x51584504;
inline constexpr std::uint32_t kUnknownDF = 0xFFFFFFFF;

class CCardFacts {
public:
    CCardFacts() = default;
    CCardFacts(const CCardFacts&) = delete;
    CCardFacts& operator=(const CCardFacts&) = delete;

    // Opens or makes the facts of the key at path; false when they cannot be had or would
    // not reach every process that may open the key.
    bool Open(const std::string& path);
    void Close();
    // Removes the facts' names of a path, and lets go of those this process kept (tests
    // start afresh with it).
    static void Remove(const std::string& path);

    // Under the key's lock, before the command goes out: the count with this exchange,
    // which the caller keeps as its own last one. 0 without facts.
    std::uint64_t Advance();
    // True when the count still stands at last, a value Advance answered.
    bool StandsAt(std::uint64_t last) const;

    // Under the key's lock, around each exchange: what the command may do to the current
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

    // The key's identity as a process read it from the key; false while unknown.
    bool RecallIdentity(KnownIdentity* identity) const;
    void KeepIdentity(const KnownIdentity& identity);

    // The key's turn, for its lock: how often it was taken, and when another process than
    // this one last waited for it (0 when unknown).
    std::uint64_t LockTurns() const;
    std::uint64_t OthersLastWaitMs() const;
    // Under the key's lock, as it is taken.
    void NoteLockTaken();
    // While waiting for the key's lock.
    void NoteWaiting(std::uint64_t nowMs);

private:
    // The facts as they stand for this process's node; nothing without facts, or when
    // they are of another layout or node.
    std::optional<CardFactsLayout> _Read() const;
    // Under the key's lock: the facts to change, afresh for this node when they no longer
    // are.
    std::optional<CardFactsLayout> _ReadForWriting() const;
    void _Write(const CardFactsLayout& facts) const;

    std::shared_ptr<CSharedHints> m_pHints;
    NodeIdentity m_node;
    // The login as it stood before a selection was sent, for an answer that leaves it.
    std::uint32_t m_dwLoginBeforeSelect = 0;
};

// The name of the facts' memory for a device path, in the manner of the device mutex.
std::string CardFactsName(const std::string& path);
