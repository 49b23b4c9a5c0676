// A key held by a process of one user, on a node as the seat's rule leaves it with an access
// list for another user: a fresh process of the other user lists the key through PKCS#11 and
// SKF, and a call that needs the key is told that it failed (busy) rather than that there is
// no key; once the holder lets go, the same calls succeed. Programs that only list the key
// log no error of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "pkcs11/OtherUser.h"
#include "skf/SKF.h"
#include "support/ChildProcess.h"

namespace {

constexpr const char* kLabel = "Held";
constexpr const char* kNode = "/dev/hidraw0";
// Only against a hang: a fresh process that has not ended by then has failed.
constexpr unsigned kHangGuardSeconds = 200;

// What a fresh process's calls answered.
struct FreshAnswers {
    CK_RV listed = CKR_GENERAL_ERROR;
    CK_ULONG slots = 0;
    CK_RV tokenInfo = CKR_GENERAL_ERROR;
    ULONG enumerated = SAR_FAIL;
    ULONG names = 0;
    ULONG connected = SAR_FAIL;
};

// The key's lock as every process that talks to the key takes it: the kernel's lock on the
// first byte of its node, kept by an open file description of this process.
class NodeLock {
public:
    bool Take() {
        m_fd = ::open(kNode, O_RDWR | O_CLOEXEC);
        if (m_fd < 0) return false;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        return ::fcntl(m_fd, F_OFD_SETLKW, &lock) == 0;
    }
    ~NodeLock() {
        if (m_fd >= 0) ::close(m_fd);
    }

private:
    int m_fd = -1;
};

class ServedKeyHeldListing : public FormattedKeys {
protected:
    KeyNode Node() const override { return KeyNode::SeatRule; }

    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, kLabel, NodeOptions(Node()));
        ASSERT_TRUE(m_other.MakeFolders(Folder()));
    }

    // In a child of this user: the key listed and its token used, as a program that has
    // worked with the key does, then the key's lock taken and kept until stop is signalled.
    int HoldTheKey(SignalPipe* holding, SignalPipe* stop) {
        LoadAndInitialize();
        if (HasFatalFailure()) return 1;
        const CK_SLOT_ID slot = SlotOf(kLabel);
        if (slot == 0) return 2;
        OpenSession(slot, true);
        NodeLock lock;
        if (HasFailure() || !lock.Take()) return 3;
        holding->Signal();
        return stop->WaitForSignal() ? 0 : 4;
    }

    std::string AnswersFile() const { return m_other.Folder() + "/answers"; }

    // In a child as the other user, as programs start: the slots listed and, with bUseKey,
    // the token's information asked for, the SKF keys listed and, with bUseKey, the first
    // connected.
    int ListAfresh(bool bUseKey) const {
        if (!m_other.Become()) return 1;
        ::alarm(kHangGuardSeconds);
        FreshAnswers answers;
        {
            LoadedModule module(QXK_P11_MODULE);
            CK_FUNCTION_LIST* f = module.Loaded() ? module.Functions() : nullptr;
            if (!f || f->C_Initialize(nullptr) != CKR_OK) return 2;
            CK_SLOT_ID slots[8] = {};
            answers.slots = std::size(slots);
            answers.listed = f->C_GetSlotList(CK_TRUE, slots, &answers.slots);
            CK_TOKEN_INFO info{};
            if (bUseKey && answers.listed == CKR_OK && answers.slots == 1)
                answers.tokenInfo = f->C_GetTokenInfo(slots[0], &info);
            f->C_Finalize(nullptr);
        }
        LoadedModule gm(QXK_GM_LIBRARY);
        if (!gm.Loaded()) return 3;
        const auto enumerate = reinterpret_cast<decltype(&SKF_EnumDev)>(gm.Symbol("SKF_EnumDev"));
        const auto connect =
            reinterpret_cast<decltype(&SKF_ConnectDev)>(gm.Symbol("SKF_ConnectDev"));
        const auto disconnect =
            reinterpret_cast<decltype(&SKF_DisConnectDev)>(gm.Symbol("SKF_DisConnectDev"));
        char names[256] = {};
        ULONG size = sizeof names;
        answers.enumerated = enumerate(TRUE, names, &size);
        for (const char* name = names; answers.enumerated == SAR_OK && *name;
             name += std::strlen(name) + 1)
            ++answers.names;
        DEVHANDLE hDev = nullptr;
        if (bUseKey && answers.names == 1) answers.connected = connect(names, &hDev);
        if (hDev) disconnect(hDev);
        std::ofstream(AnswersFile())
            << answers.listed << ' ' << answers.slots << ' ' << answers.tokenInfo << ' '
            << answers.enumerated << ' ' << answers.names << ' ' << answers.connected << '\n';
        return 0;
    }

    FreshAnswers ListInAFreshProcess(bool bUseKey = true) {
        ChildProcess fresh([this, bUseKey] { return ListAfresh(bUseKey); });
        EXPECT_EQ(fresh.Wait(), 0);
        FreshAnswers answers;
        std::ifstream(AnswersFile()) >> answers.listed >> answers.slots >> answers.tokenInfo >>
            answers.enumerated >> answers.names >> answers.connected;
        return answers;
    }

    // The lines of a module's log of the other user, at the default level, which writes
    // errors only.
    std::vector<std::string> OtherUsersLogLines(const std::string& module) const {
        const std::string log = m_other.Folder() + "/tmp/QXK40652Log-" +
                                std::to_string(OtherUser::kUid) + "/" + module + "_0.log";
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    OtherUser m_other;
};

}  // namespace

TEST_F(ServedKeyHeldListing, AnotherUsersFreshProcessListsAHeldKeyAsBusy) {
    SignalPipe holding;
    SignalPipe stop;
    ChildProcess holder([&] { return HoldTheKey(&holding, &stop); });
    ASSERT_TRUE(holding.WaitForSignal()) << "the holder ended: " << holder.Wait();

    const FreshAnswers held = ListInAFreshProcess();
    EXPECT_EQ(held.listed, CKR_OK);
    EXPECT_EQ(held.slots, 1u);
    EXPECT_EQ(held.tokenInfo, CKR_DEVICE_ERROR);
    EXPECT_EQ(held.enumerated, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(held.names, 1u);
    EXPECT_EQ(held.connected, static_cast<ULONG>(SAR_FAIL));

    stop.Signal();
    ASSERT_EQ(holder.Wait(), 0);
    const FreshAnswers free = ListInAFreshProcess();
    EXPECT_EQ(free.listed, CKR_OK);
    EXPECT_EQ(free.slots, 1u);
    EXPECT_EQ(free.tokenInfo, CKR_OK);
    EXPECT_EQ(free.enumerated, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(free.names, 1u);
    EXPECT_EQ(free.connected, static_cast<ULONG>(SAR_OK));
}

// Programs that only list the keys go on without a key another user's process keeps past
// the listing's short wait: for them the key held is an answer, not a fault, so their logs
// have no error line of it.
TEST_F(ServedKeyHeldListing, ListingAKeyAnotherUserHoldsWritesNoErrorLine) {
    SignalPipe holding;
    SignalPipe stop;
    ChildProcess holder([&] { return HoldTheKey(&holding, &stop); });
    ASSERT_TRUE(holding.WaitForSignal()) << "the holder ended: " << holder.Wait();

    for (int program = 0; program < 2; ++program) {
        const FreshAnswers held = ListInAFreshProcess(false);
        EXPECT_EQ(held.listed, CKR_OK);
        EXPECT_EQ(held.slots, 1u);
        EXPECT_EQ(held.enumerated, static_cast<ULONG>(SAR_OK));
        EXPECT_EQ(held.names, 1u);
    }
    stop.Signal();
    ASSERT_EQ(holder.Wait(), 0);
    EXPECT_EQ(OtherUsersLogLines("QXK40652_P11"), std::vector<std::string>{});
    EXPECT_EQ(OtherUsersLogLines("QXK40652_GM"), std::vector<std::string>{});
}
