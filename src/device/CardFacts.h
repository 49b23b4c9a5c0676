// What every holder of a key must see about the card, shared by every process of every
// user that may open the key's node: a count of the holds that changed the card, the
// current DF as the last exchange left it, and whether the card holds the user's login.
// A hold whose commands may move the current DF, the login or a file advances the count
// under the key's lock, so a count that still stands where this process's last look left it
// means that no other process changed any of them since: commands that only read or use
// what the card holds (a signature, a challenge) leave the next holder nothing to ask.
//
// The facts are hints, never secrets: only those who may send the key commands may write
// them (see CSharedHints), and what a fact spares is a command the card itself would answer
// alike. A PIN never goes here; each user keeps their own. Another user may write anything
// here, so every value is bounded before use, and a layout or node that does not match
// means that nothing is known. The facts reach exactly the users the node lets in; where
// they cannot be had so (another made their object for other users), they are not used.
//
// Layout (little-endian): layout version, layout size, the count, the current DF, the
// login, the node the facts are of, the count of commands that may have changed a file, the
// key's identity, the live mark of the last process that worked on the card, the mark drawn
// when the facts were made and the counts of the changes of the user PIN and of the SO PIN
// made through any process. The facts
// start afresh whenever no process holds them, with a count no earlier process answered; a
// process holds those of each key node it opened until its device layer detaches (see
// HeldCardFacts.h). When a process finds another node under the path (the key was plugged in
// again, so the card forgot its DF and login), nothing is known until its next exchange writes
// the facts afresh. Facts of another layout are left out of use.
//
// The facts are only as good as the node's users: those of a node whose users changed (a new
// seat user, an access list an administrator added) are no longer the facts of the processes
// started since, so each hold looks at the node first and, when it changed, moves to the facts
// its users name now, knowing nothing for that hold. Where a user other than this process's
// own and root may write them, a count that stands proves nothing either: another may have
// written back what this process last saw.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "device/KnownIdentity.h"
#include "device/NodeIdentity.h"
#include "platform/InProcessLock.h"
#include "platform/SharedHints.h"

inline constexpr std::size_t kKeptSerialRecordSize = 64;

struct CardFactsLayout {
    std::uint32_t layoutVersion;
    std::uint32_t layoutSize;
    std::uint64_t exchangeCount;  // of the holds that changed the card
    std::uint32_t currentDF;      // kUnknownDF when no exchange left it known
    std::uint32_t userLogin;      // 1 while the card holds the user's login
    NodeIdentity node;            // what the path's node was when the facts were written
    std::uint64_t fileChanges;    // advanced by every command that may change a file
    // What the key answered to the identity commands, as a process read it.
    std::uint8_t versionBytes[4];
    std::uint8_t compileDate[4];
    std::uint32_t serialRecordLength;  // 0 while unknown
    std::uint8_t serialRecord[kKeptSerialRecordSize];
    // The live mark of the process whose hold last worked on the card, 0 once that process
    // was done with the key. A process that keeps its mark let go of the card unharmed; one
    // that no longer does may have ended in the middle of its work.
    std::uint32_t atWork;
    // Drawn when the facts are made, never 0: a PIN-change mark names the facts it was taken
    // of, so that a count that started afresh since is not taken for one that stood.
    std::uint32_t madeMark;
    // Of the user PIN and of the SO PIN: moved by every change or unblock of the PIN the card
    // took, so that a PIN kept since may be stale.
    std::uint64_t pinChanges[2];
};
static_assert(sizeof(CardFactsLayout) == 168);

inline constexpr std::uint32_t kCardFactsLayoutVersion = 0x51584508;
inline constexpr std::uint32_t kUnknownDF = 0xFFFFFFFF;

class CCardFacts {
public:
    CCardFacts() = default;
    CCardFacts(const CCardFacts&) = delete;
    CCardFacts& operator=(const CCardFacts&) = delete;

    // Opens or makes the facts of the key at path; false when they cannot be had for
    // exactly the users the key's node lets in, and then why in status (QXR_NO_MEMORY when
    // there is no room for them, QXR_ACCESS_DENIED when another made them for other users).
    // Unless another made them so, every hold fails until they can be had.
    bool Open(const std::string& path, QXR* status = nullptr);
    void Close();
    // Removes the facts' names of a path, and lets go of those this process kept (tests
    // start afresh with it).
    static void Remove(const std::string& path);

    // As the key's lock is taken: the facts are read once and held until LetGo, which
    // writes them once if they changed. A holder that may have ended while at work (the
    // process whose mark the facts carry no longer keeps it, or the key's mutex was
    // abandoned) left the card in a state no fact tells, so the current DF and the login are
    // forgotten and the next holder selects and logs in again. Outside a hold every look
    // reads the facts afresh.
    // Such a holder may have written files past what the facts show: the count of file changes
    // jumps past every count it may have stamped a copy with.
    // Facts whose name another process removed are no longer those the other processes of the
    // node open: the hold moves to the facts at the name, and fails with the reason when they
    // cannot be had (QXR_NO_MEMORY for want of room), as does every hold after it until they
    // can, so that no process works on the card unseen.
    QXR Take(bool bAbandoned);
    void LetGo();
    // In a forked child: the hold of the parent's thread ends unwritten, as that thread
    // writes it.
    void ForgetHoldInChild();
    // Under the key's lock, as this process is done with the key: the facts no longer carry
    // its mark, so that its end is not taken for one in the middle of its work.
    void LeaveUnmarked();
    bool CarriesOwnMark() const;

    // The count of holds whose commands may have moved the current DF, the login or a file,
    // a value no other process's hold since left standing when this one's look still finds
    // it. 0 without facts.
    std::uint64_t Count() const;
    // True when the count still stands at last, a value Count answered, in facts of the
    // node's current users that no one but this process's user and root may write.
    bool StandsAt(std::uint64_t last) const;
    // Under the key's lock, when the key answered otherwise than the facts told: the current
    // DF and the login are forgotten and the count moves, for every holder.
    void Forget();
    // Whether the answer to a command shows another DF or login than the facts told, where the
    // caller relied on them for the DF (bDF) or the login (bLogin): security status not
    // satisfied, or a file, key file, record or PIN that the DF relied on does not have (a key
    // file the current DF lacks leaves the conditions of its use unsatisfied).
    static bool ShowsOtherState(const std::uint8_t* apdu, QXR status, bool bDF, bool bLogin);

    // Under the key's lock, around each exchange: what the command may do to the current
    // DF, the login and the files goes into the facts before it is sent, and the hold's first
    // command writes them with this process's mark unless they carry it already, so that a
    // process killed meanwhile leaves nothing standing that the card forgot; a command that
    // may move one of them moves the count.
    // What the answer shows follows, with the current DF when the device knows it. A
    // selection may make another DF current and so end the login: both are forgotten until
    // its answer shows an EF selected or the card refusing.
    void NoteSending(const std::uint8_t* apdu, bool keepsCurrentDF, bool keepsFiles);
    void NoteAnswer(const std::uint8_t* apdu, std::uint32_t length, QXR status,
                    const std::uint8_t* reply, std::uint32_t replyLength,
                    std::optional<std::uint16_t> currentDF);

    // The current DF, when the facts tell it to this process.
    bool CurrentDF(std::uint16_t* dfId) const;
    bool UserLoggedIn() const;
    // The count of commands that may have changed a file; 0 without facts.
    std::uint64_t FileChanges() const;
    // The count of changes of the user PIN (bUser) or the SO PIN with the mark of the facts
    // that count them, 0 without facts; a process keeps it with a PIN the card took. Another
    // user may write any value here: one that moves only makes a kept PIN go unsent.
    std::uint64_t PINChangeMark(bool bUser) const;
    // Whether two PIN-change marks were taken of the same facts.
    static bool OfSameFacts(std::uint64_t mark, std::uint64_t other);
    // True when the facts are those of the node's current users and no user other than this
    // process's own and root may write them: every change of a PIN through any process is
    // counted there, and nobody wrote a count back.
    bool OnlyOwnUserWrites() const;
    // Under the key's lock, after the card took a new PIN: every copy kept before is stale.
    void NotePINChange(bool bUser);

    // The key's identity as a process read it from the key; false while unknown.
    bool RecallIdentity(KnownIdentity* identity) const;
    void KeepIdentity(const KnownIdentity& identity);

private:
    // The facts' memory and the node they are of, as the last open left them.
    struct Opened {
        std::shared_ptr<CSharedHints> hints;
        NodeIdentity node;
        bool lost;  // those at the name could not be had
    };
    Opened _Opened() const;
    std::shared_ptr<CSharedHints> _Hints() const { return _Opened().hints; }
    QXR _Open();
    // The facts of node are let go of, as those at their name cannot be had.
    void _Lose(const NodeIdentity& node);
    // Whether the path still names the node, with the users, the facts were opened for.
    bool _NodeStands() const;
    // Under the key's lock: the facts the node's users name now, when they are no longer
    // those opened, their name was removed or they were lost; true when it moved.
    // Why in status when the facts at the name cannot be had.
    bool _FollowNode(QXR* status);
    // The facts as they stand for this process's node; nothing without facts, or when
    // they are of another layout or node.
    std::optional<CardFactsLayout> _Read() const;
    // Whether this thread holds the facts, taken with the key.
    bool _Holds() const;
    // The facts as this thread sees them: those it holds, else as they stand.
    std::optional<CardFactsLayout> _Facts() const;
    // Under the key's lock: the facts to change, afresh for this node when they no longer
    // are.
    std::optional<CardFactsLayout> _ReadForWriting() const;
    void _Write(const CardFactsLayout& facts) const;
    // Moves the count on, once a hold.
    void _MoveCount(CardFactsLayout& facts);
    // Changes the facts held, or those that stand outside a hold.
    template <class Change>
    void _Change(Change change);

    std::string m_path;
    bool m_bFollowsNode = false;         // the path named a node when the facts were first opened
    mutable CInProcessMutex m_openLock;  // guards the three below: a hold may move to other facts
    std::shared_ptr<CSharedHints> m_pHints;
    NodeIdentity m_node;
    bool m_bLost = false;
    // A user other than this process's own and root may write the facts.
    std::atomic<bool> m_bOthersWrite{false};
    // The login as it stood before a selection was sent, for an answer that leaves it.
    std::uint32_t m_dwLoginBeforeSelect = 0;
    // From Take to LetGo, for the thread that holds the key; another thread reads the facts.
    std::atomic<std::thread::id> m_holder;
    std::optional<CardFactsLayout> m_held;
    bool m_bHeldChanged = false;  // since Take
    bool m_bFirstNoted = false;   // the hold's first command was noted
    bool m_bCountMoved = false;   // the hold moved the count
    bool m_bDFHeard = false;      // the hold's own exchanges told the current DF
};

// The name of the facts' memory for a device path, in the manner of the device mutex.
std::string CardFactsName(const std::string& path);
