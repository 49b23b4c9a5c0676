#include "device/CardFacts.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "device/DeviceMutexName.h"
#include "device/HeldCardFacts.h"
#include "platform/ForkChild.h"
#include "platform/InProcessLock.h"
#include "platform/Log.h"

namespace {

constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kFCITag = 0x6F;

// The live marks are kept far past the facts' end, one byte each.
constexpr std::uint64_t kLiveMarkOffset = std::uint64_t{1} << 40;

std::atomic<std::uint32_t> g_liveMark{0};

// Whether this process said at the error level that a program of another build keeps card
// facts in its layout; each hold refused for it after says so below that level.
std::atomic<bool> g_bOtherLayoutSaid{false};

// A forked child draws its own mark, since the mark its parent keeps would outlive the child.
const CForkChildReset g_forgetLiveMarkInChild([](void*) { g_liveMark.store(0); });

// The process's id and start time, which tell it apart from every process that lived before
// it, in whatever namespace; every copy of this code the process loaded (a caller may load
// both libraries) draws the same mark from them.
std::uint32_t DrawLiveMark() {
    unsigned long long started = 0;
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t commandEnd = line.rfind(')');
    if (commandEnd != std::string::npos) {
        // The start time is the 20th field after the command's name.
        std::istringstream fields(line.substr(commandEnd + 1));
        std::string field;
        for (int index = 0; index < 20 && fields >> field; ++index)
            if (index == 19) started = std::strtoull(field.c_str(), nullptr, 10);
    }
    const std::uint64_t mixed =
        ((static_cast<std::uint64_t>(::getpid()) << 32) ^ started) * 0x9E3779B97F4A7C15ULL;
    const auto mark = static_cast<std::uint32_t>(mixed >> 32);
    return mark != 0 ? mark : 1;
}

// This process's live mark, drawn at its first use.
std::uint32_t ProcessLiveMark() {
    std::uint32_t mark = g_liveMark.load();
    if (mark != 0) return mark;
    mark = DrawLiveMark();
    g_liveMark.store(mark);
    return mark;
}

// A count no process of an earlier start of the facts answered, so that one that kept its
// last count across the start never finds it standing.
std::uint64_t UnusedCount() {
    std::uint64_t count = 0;
    if (::getrandom(&count, sizeof(count), 0) != sizeof(count)) count = 1;
    return count >> 1;
}

// More file changes than any hold makes.
constexpr std::uint64_t kHoldFileChangesBound = std::uint64_t{1} << 32;
// The file-change counts stay below half the range, as they start.
constexpr std::uint64_t kFileChangesEnd = std::uint64_t{1} << 63;

// A file-change count past every one a holder that ended in the middle of its hold may have
// stamped a copy with: the facts show the count as its first command left it, and it counted
// on from there only in its own memory.
std::uint64_t FileChangesPastEveryHold(std::uint64_t count) {
    const std::uint64_t past = count + kHoldFileChangesBound;
    return past > count && past < kFileChangesEnd ? past : UnusedCount() | 1;
}

std::uint32_t DrawMadeMark() {
    std::uint32_t mark = 0;
    if (::getrandom(&mark, sizeof(mark), 0) != sizeof(mark)) mark = DrawLiveMark();
    return mark != 0 ? mark : 1;
}

CardFactsLayout FreshFacts(const NodeIdentity& node, std::uint64_t count) {
    CardFactsLayout facts{};
    facts.layoutVersion = kCardFactsLayoutVersion;
    facts.layoutSize = sizeof(CardFactsLayout);
    facts.exchangeCount = count;
    facts.currentDF = kUnknownDF;
    facts.node = node;
    facts.fileChanges = count | 1;  // never 0, which is what a device without facts sees
    // No PIN change is known to fresh facts: a PIN kept before they were made is judged by
    // the card's try counter alone.
    facts.madeMark = DrawMadeMark();
    return facts;
}

bool IsOwnLayout(const CardFactsLayout& facts) {
    return facts.layoutVersion == kCardFactsLayoutVersion &&
           facts.layoutSize == sizeof(CardFactsLayout);
}

// Every build's layout version shares the top three bytes.
bool IsOtherBuildsLayout(const CardFactsLayout& facts) {
    return !IsOwnLayout(facts) &&
           (facts.layoutVersion & 0xFFFFFF00) == (kCardFactsLayoutVersion & 0xFFFFFF00);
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
bool LeavesDF(const std::uint8_t* apdu, std::uint32_t length, QXR status, const std::uint8_t* reply,
              std::uint32_t replyLength) {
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

std::string CardFactsName(const std::string& path) {
    return DeviceMutexName("QX_Ukey_CardFacts_", path);
}

// The facts this process kept from an earlier open of the same node are taken again;
// otherwise they are opened, and kept for the next open. A path that names no node may serve
// another key at any time: its facts are not kept. Facts another made for other users are
// refused alike by every process of the node's users, each of which asks the key every time;
// those that cannot be had for any other reason are opened again at every hold.
bool CCardFacts::Open(const std::string& path, QXR* status) {
    Close();
    m_path = path;
    const NodeIdentity node = NodeIdentityOf(path);
    m_bFollowsNode = node.inode != 0;
    const QXR opened = _Open();
    if (opened != QXR_OK && opened != QXR_ACCESS_DENIED) _Lose(node);
    if (status) *status = opened;
    return opened == QXR_OK;
}

QXR CCardFacts::_Open() {
    const std::string name = CardFactsName(m_path);
    const NodeIdentity node = NodeIdentityOf(m_path);
    std::shared_ptr<CSharedHints> hints = HeldCardFacts(name, node);
    const bool held = hints != nullptr;
    if (!held) {
        const CardFactsLayout fresh = FreshFacts(node, UnusedCount());
        std::unique_ptr<CSharedHints> opened;
        const QXR status =
            CSharedHints::Open(name, sizeof(CardFactsLayout), m_path, &fresh, &opened);
        if (status != QXR_OK) {
            QXLOG_WRN("The card facts of %s cannot be opened. rv = 0x%08x", m_path.c_str(), status);
            return status;
        }
        hints = std::move(opened);
    }
    // A program of another build works on the card unseen by this one's facts. Facts a user
    // who may write them spoiled or cut short start afresh, as at any hold.
    CardFactsLayout facts{};
    const bool whole = hints->Read(&facts, sizeof(facts));
    if (whole && IsOtherBuildsLayout(facts)) {
        QXLOG(g_bOtherLayoutSaid.exchange(true) ? LOG_WRN : LOG_ERR,
              "The card facts of %s have another build's layout: the key waits for them until "
              "that build's programs end.",
              m_path.c_str());
        return QXR_FAILED;
    }
    if (!whole || !IsOwnLayout(facts)) {
        QXLOG_WRN("The card facts of %s were spoiled; they start afresh.", m_path.c_str());
        const CardFactsLayout fresh = FreshFacts(node, UnusedCount());
        hints->Write(&fresh, sizeof(fresh));
    }
    if (!held && node.inode != 0) HoldCardFacts(name, node, hints);
    m_bOthersWrite = hints->OthersMayWrite();
    std::lock_guard lock(m_openLock);
    m_pHints = std::move(hints);
    m_node = node;
    m_bLost = false;
    return QXR_OK;
}

void CCardFacts::Close() {
    std::lock_guard lock(m_openLock);
    m_pHints.reset();
    m_node = {};
    m_bLost = false;
}

// The node is kept, so that the next hold tells whether the key is still the one opened.
void CCardFacts::_Lose(const NodeIdentity& node) {
    std::lock_guard lock(m_openLock);
    m_pHints.reset();
    m_node = node;
    m_bLost = true;
}

CCardFacts::Opened CCardFacts::_Opened() const {
    std::lock_guard lock(m_openLock);
    return {m_pHints, m_node, m_bLost};
}

// The node's change time moves with its owner, mode and access list.
bool CCardFacts::_NodeStands() const {
    return !m_bFollowsNode || NodeIdentityOf(m_path) == _Opened().node;
}

// Another node at the path is another key's: this process's key is the one it opened, of
// which nothing is known any more. Facts whose name was removed (a user freeing room in the
// folder of shared memory) are no longer those that the processes started since open. Facts
// that cannot be opened so, for whatever reason (no room, no descriptor left, another build's
// layout at the name), are opened again at every hold until they can be: the other processes
// of the node, and those started since, would not see this one's commands. Those another made
// for other users every process of the node refuses alike, each asking the key every time.
bool CCardFacts::_FollowNode(QXR* status) {
    *status = QXR_OK;
    const Opened opened = _Opened();
    if (opened.hints && !opened.hints->IsLinked()) {
        QXLOG_WRN("The card facts of %s were removed: those at their name are opened.",
                  m_path.c_str());
    } else {
        if (!opened.lost && _NodeStands()) return false;
        const NodeIdentity now = NodeIdentityOf(m_path);
        if (now.inode != opened.node.inode || now.rdev != opened.node.rdev) {
            Close();
            return true;
        }
        if (!opened.lost)
            QXLOG_INF("The users of %s changed: its card facts are opened again.", m_path.c_str());
    }
    *status = _Open();
    if (*status == QXR_ACCESS_DENIED) {
        Close();
        *status = QXR_OK;
    } else if (*status != QXR_OK) {
        _Lose(opened.node);
    }
    return true;
}

void CCardFacts::Remove(const std::string& path) {
    const std::string name = CardFactsName(path);
    LetGoOfCardFacts(name);
    CSharedHints::Remove(name);
}

std::optional<CardFactsLayout> CCardFacts::_Read() const {
    const Opened opened = _Opened();
    CardFactsLayout facts{};
    if (!opened.hints || !opened.hints->Read(&facts, sizeof(facts))) return std::nullopt;
    if (!IsOwnLayout(facts) || facts.node != opened.node) return std::nullopt;
    return facts;
}

bool CCardFacts::_Holds() const { return m_holder.load() == std::this_thread::get_id(); }

std::optional<CardFactsLayout> CCardFacts::_Facts() const {
    return _Holds() && m_held ? m_held : _Read();
}

// Facts another user spoiled, or of the node before this one, start afresh: the count
// moves on and the file changes with it, so that nothing anyone remembers stands.
std::optional<CardFactsLayout> CCardFacts::_ReadForWriting() const {
    const Opened opened = _Opened();
    if (!opened.hints) return std::nullopt;
    if (std::optional<CardFactsLayout> facts = _Read()) return facts;
    return FreshFacts(opened.node, UnusedCount());
}

void CCardFacts::_Write(const CardFactsLayout& facts) const {
    if (const std::shared_ptr<CSharedHints> hints = _Hints()) hints->Write(&facts, sizeof(facts));
}

template <class Change>
void CCardFacts::_Change(Change change) {
    if (_Holds() && m_held) {
        change(*m_held);
        m_bHeldChanged = true;
        return;
    }
    std::optional<CardFactsLayout> facts = _ReadForWriting();
    if (!facts) return;
    change(*facts);
    _Write(*facts);
}

// A holder that may have ended at work may have changed anything: the count moves on, the
// file changes jump past its hold's, and the current DF and the login are forgotten. The mark
// of a process that lives stands for a hold it let go of, since this one has the key now. So
// it is for facts this process moves to: what it did to the card, their holders did not see.
QXR CCardFacts::Take(bool bAbandoned) {
    QXR followed = QXR_OK;
    const bool bMoved = _FollowNode(&followed);
    if (followed != QXR_OK) return followed;
    m_holder = std::this_thread::get_id();
    m_held = _ReadForWriting();
    m_bHeldChanged = false;
    m_bFirstNoted = false;
    m_bCountMoved = false;
    m_bDFHeard = false;
    if (!m_held) return QXR_OK;
    const std::uint32_t mark = m_held->atWork;
    const bool bLetGo =
        mark == 0 || mark == ProcessLiveMark() || _Hints()->IsLiveMarkKept(kLiveMarkOffset + mark);
    if (bLetGo && !bAbandoned && !bMoved) return QXR_OK;
    if (!bMoved) QXLOG_WRN("The key's last holder may have ended in the middle of its work.");
    _MoveCount(*m_held);
    m_held->fileChanges = FileChangesPastEveryHold(m_held->fileChanges);
    m_held->currentDF = kUnknownDF;
    m_held->userLogin = 0;
    m_held->atWork = 0;
    m_bHeldChanged = true;
    return QXR_OK;
}

void CCardFacts::LetGo() {
    if (m_held && m_bHeldChanged) _Write(*m_held);
    m_held.reset();
    m_holder = std::thread::id();
}

void CCardFacts::ForgetHoldInChild() {
    m_held.reset();
    m_holder = std::thread::id();
}

bool CCardFacts::CarriesOwnMark() const {
    const std::optional<CardFactsLayout> facts = _Facts();
    return facts && facts->atWork == ProcessLiveMark();
}

void CCardFacts::LeaveUnmarked() {
    if (!_Holds() || !m_held || m_held->atWork != ProcessLiveMark()) return;
    m_held->atWork = 0;
    m_bHeldChanged = true;
}

// 0 is no count any hold answers, so the first one never matches a fresh object.
void CCardFacts::_MoveCount(CardFactsLayout& facts) {
    if (++facts.exchangeCount == 0) ++facts.exchangeCount;
    m_bCountMoved = true;
}

std::uint64_t CCardFacts::Count() const {
    const std::optional<CardFactsLayout> facts = _Facts();
    return facts ? facts->exchangeCount : 0;
}

bool CCardFacts::StandsAt(std::uint64_t last) const {
    if (m_bOthersWrite || !(_Holds() || _NodeStands())) return false;
    const std::optional<CardFactsLayout> facts = _Facts();
    return facts && last != 0 && facts->exchangeCount == last;
}

void CCardFacts::Forget() {
    _Change([this](CardFactsLayout& facts) {
        _MoveCount(facts);
        facts.currentDF = kUnknownDF;
        facts.userLogin = 0;
    });
}

bool CCardFacts::ShowsOtherState(const std::uint8_t* apdu, QXR status, bool bDF, bool bLogin) {
    if (!IsCardStatus(status)) return false;
    if (status == QXR_SW_SECURITY_NOT_SATISFIED) return bDF || bLogin;
    if (!bDF) return false;
    return status == QXR_SW_FILE_NOT_FOUND || status == QXR_SW_RECORD_NOT_FOUND ||
           status == QXR_SW_REFERENCE_NOT_FOUND || status == QXR_SW_CONDITIONS_NOT_SATISFIED ||
           (status == QXR_SW_INCORRECT_DATA && IsUserVerify(apdu));
}

// The hold's first command leaves this process's live mark in the facts, so that a holder
// killed meanwhile leaves the next one forgetting what the card may have lost; facts that
// carry it already and a command that changes none of them are not written. Signatures,
// reads and the other commands that keep the current DF, the login and every file leave the
// count standing.
void CCardFacts::NoteSending(const std::uint8_t* apdu, bool keepsCurrentDF, bool keepsFiles) {
    const bool bHolds = _Holds() && m_held;
    const bool bFirst = bHolds && !m_bFirstNoted;
    const bool bMoves = !keepsCurrentDF || !keepsFiles || IsSelect(apdu) ||
                        IsClearSecureState(apdu) || IsUserVerify(apdu);
    const std::uint32_t mark = ProcessLiveMark();
    const bool bMarks = bFirst && m_held->atWork != mark;
    m_bFirstNoted = m_bFirstNoted || bFirst;
    if (!bMoves && !bMarks) return;
    // Kept again with each writing: a descriptor of the facts the process closed (another
    // copy of this code's) took the mark with it.
    if (bMarks || !bHolds)
        if (const std::shared_ptr<CSharedHints> hints = _Hints())
            hints->KeepLiveMark(kLiveMarkOffset + mark);
    _Change([&](CardFactsLayout& facts) {
        facts.atWork = mark;
        if (bMoves && !(bHolds && m_bCountMoved)) _MoveCount(facts);
        if (!keepsCurrentDF) facts.currentDF = kUnknownDF;
        if (!keepsFiles) ++facts.fileChanges;
        if (IsSelect(apdu)) {
            m_dwLoginBeforeSelect = facts.userLogin;
            facts.userLogin = 0;
        }
        if (IsClearSecureState(apdu)) facts.userLogin = 0;
    });
    if (bFirst) {
        _Write(*m_held);
        m_bHeldChanged = false;
    }
}

void CCardFacts::NoteAnswer(const std::uint8_t* apdu, std::uint32_t length, QXR status,
                            const std::uint8_t* reply, std::uint32_t replyLength,
                            std::optional<std::uint16_t> currentDF) {
    const std::optional<CardFactsLayout> facts = _Facts();
    if (!facts) return;
    const bool leavesDF = LeavesDF(apdu, length, status, reply, replyLength);
    const bool verified = IsUserVerify(apdu) && status == QXR_OK;
    if (currentDF && _Holds()) m_bDFHeard = true;
    if ((!currentDF || facts->currentDF == *currentDF) && !leavesDF && !verified) return;
    _Change([&](CardFactsLayout& changed) {
        if (currentDF) changed.currentDF = *currentDF;
        if (leavesDF) changed.userLogin = m_dwLoginBeforeSelect;
        if (verified) changed.userLogin = 1;
    });
}

// Facts another user may write tell no DF the key did not answer to this hold: a selection
// spared on their word could make the current DF theirs.
bool CCardFacts::CurrentDF(std::uint16_t* dfId) const {
    if (m_bOthersWrite && !(_Holds() && m_bDFHeard)) return false;
    const std::optional<CardFactsLayout> facts = _Facts();
    if (!facts || facts->currentDF > 0xFFFF) return false;
    *dfId = static_cast<std::uint16_t>(facts->currentDF);
    return true;
}

bool CCardFacts::UserLoggedIn() const {
    const std::optional<CardFactsLayout> facts = _Facts();
    return facts && facts->userLogin == 1;
}

std::uint64_t CCardFacts::FileChanges() const {
    const std::optional<CardFactsLayout> facts = _Facts();
    return facts ? facts->fileChanges : 0;
}

// The facts' mark above the count's low half, which no number of changes a key lives
// through reaches.
std::uint64_t CCardFacts::PINChangeMark(bool bUser) const {
    const std::optional<CardFactsLayout> facts = _Facts();
    if (!facts || facts->madeMark == 0) return 0;
    const auto changes = static_cast<std::uint32_t>(facts->pinChanges[bUser ? 0 : 1]);
    return std::uint64_t{facts->madeMark} << 32 | changes;
}

bool CCardFacts::OfSameFacts(std::uint64_t mark, std::uint64_t other) {
    return mark >> 32 != 0 && mark >> 32 == other >> 32;
}

bool CCardFacts::OnlyOwnUserWrites() const {
    return !m_bOthersWrite && (_Holds() || _NodeStands()) && _Facts().has_value();
}

void CCardFacts::NotePINChange(bool bUser) {
    _Change([bUser](CardFactsLayout& facts) {
        std::uint64_t& changes = facts.pinChanges[bUser ? 0 : 1];
        if (++changes == 0) ++changes;
    });
}

bool CCardFacts::RecallIdentity(KnownIdentity* identity) const {
    const std::optional<CardFactsLayout> facts = _Facts();
    if (!facts || facts->serialRecordLength == 0 ||
        facts->serialRecordLength > kKeptSerialRecordSize)
        return false;
    std::copy_n(facts->versionBytes, sizeof(facts->versionBytes), identity->versionBytes);
    std::copy_n(facts->compileDate, sizeof(facts->compileDate), identity->compileDate);
    identity->serialRecord.assign(facts->serialRecord,
                                  facts->serialRecord + facts->serialRecordLength);
    return true;
}

// A record too long to keep here is asked of the key by every process.
void CCardFacts::KeepIdentity(const KnownIdentity& identity) {
    if (identity.serialRecord.empty() || identity.serialRecord.size() > kKeptSerialRecordSize)
        return;
    _Change([&identity](CardFactsLayout& facts) {
        std::copy_n(identity.versionBytes, sizeof(facts.versionBytes), facts.versionBytes);
        std::copy_n(identity.compileDate, sizeof(facts.compileDate), facts.compileDate);
        std::copy(identity.serialRecord.begin(), identity.serialRecord.end(), facts.serialRecord);
        facts.serialRecordLength = static_cast<std::uint32_t>(identity.serialRecord.size());
    });
}
