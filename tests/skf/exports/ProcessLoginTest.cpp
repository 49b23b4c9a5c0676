// The login a container's private key needs is the calling process's own: while a process of
// this user keeps the key logged in, through the SKF library or the PKCS#11 module, another
// process of this user or of another one, let onto the key's node by its access list, opens
// the application and a container and is refused every use of the container's private key
// until it verified the user PIN itself; then it signs, and OpenSSL checks the signature.
// Within one process, a login made through one handle of an application serves its others,
// and outlives that handle while another is open. A handle logged in before another process
// changed the PIN sends the PIN its caller gives, never the one it kept. A container another
// user made while a process had the list stays when that process makes one.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "pkcs11/OtherUser.h"
#include "skf/exports/GMBlobOracle.h"
#include "skf/exports/PKCS11Signer.h"
#include "support/ChildProcess.h"

namespace {

using asym::Bytes;
using namespace gmblob;

constexpr const char* kNode = "/dev/hidraw0";
// The application the PKCS#11 side shares, and a container with an SM2 signing pair in it.
constexpr const char* kApp = "APP";
constexpr const char* kContainer = "OWN";

#define GM_EXPORT(module, name) reinterpret_cast<decltype(&::name)>((module).Symbol(#name))

enum class Caller { SameUser, OtherUser };
enum class Holder { SKF, PKCS11 };
using LoginRow = std::tuple<Caller, Holder>;

// An application handle of the SKF library loaded in this process.
struct SKFApplication {
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
};

bool OpenApplication(const LoadedModule& gm, SKFApplication* opened) {
    return gm.Loaded() &&
           GM_EXPORT(gm, SKF_ConnectDev)(const_cast<LPSTR>(kNode), &opened->hDev) == SAR_OK &&
           GM_EXPORT(gm, SKF_OpenApplication)(opened->hDev, const_cast<LPSTR>(kApp),
                                              &opened->hApp) == SAR_OK;
}

ULONG VerifyUserPIN(const LoadedModule& gm, HAPPLICATION hApp) {
    ULONG tries = 0;
    return GM_EXPORT(gm, SKF_VerifyPIN)(hApp, USER_TYPE, const_cast<LPSTR>("USER-6789"), &tries);
}

// The container of the signing pair and OpenSSL's copy of its public key.
struct SKFSigningPair {
    HCONTAINER hContainer = nullptr;
    Bytes point;
};

bool OpenSigningPair(const LoadedModule& gm, HAPPLICATION hApp, SKFSigningPair* pair) {
    if (GM_EXPORT(gm, SKF_OpenContainer)(hApp, const_cast<LPSTR>(kContainer), &pair->hContainer) !=
        SAR_OK)
        return false;
    ECCPUBLICKEYBLOB blob{};
    ULONG length = sizeof blob;
    if (GM_EXPORT(gm, SKF_ExportPublicKey)(pair->hContainer, TRUE, reinterpret_cast<BYTE*>(&blob),
                                           &length) != SAR_OK)
        return false;
    pair->point = Sm2PointOf(blob);
    return true;
}

// What one signature of a random message answered, and whether anything was signed and
// whether OpenSSL verified it.
struct SignAnswer {
    ULONG answer = SAR_FAIL;
    bool signedAnything = false;
    bool verified = false;
};

SignAnswer SignOnce(const LoadedModule& gm, const SKFSigningPair& pair) {
    const Bytes message = RandomBytes(50);
    Bytes digest = asym::Sm2MessageHash(pair.point, message);
    ECCSIGNATUREBLOB signature{};
    SignAnswer result;
    result.answer = GM_EXPORT(gm, SKF_ECCSignData)(pair.hContainer, digest.data(),
                                                   static_cast<ULONG>(digest.size()), &signature);
    result.signedAnything = RawSignatureOf(signature) != Bytes(2 * kSM2Value, 0);
    result.verified =
        result.signedAnything && asym::Sm2MessageVerifies(asym::Sm2PublicKey(pair.point).get(),
                                                          message, RawSignatureOf(signature));
    return result;
}

// What the decryption of a short SM2 ciphertext made for the signing pair answered.
ULONG DecryptOnce(const LoadedModule& gm, DEVHANDLE hDev, const SKFSigningPair& pair) {
    ECCPUBLICKEYBLOB publicKey = Sm2PublicBlob(pair.point);
    Bytes plain = RandomBytes(16);
    std::vector<BYTE> cipherRoom(sizeof(ECCCIPHERBLOB) + plain.size());
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(cipherRoom.data());
    if (GM_EXPORT(gm, SKF_ExtECCEncrypt)(hDev, &publicKey, plain.data(),
                                         static_cast<ULONG>(plain.size()), cipher) != SAR_OK)
        return SAR_UNKNOWNERR;
    BYTE decrypted[64] = {};
    ULONG length = sizeof decrypted;
    return GM_EXPORT(gm, SKF_ECCPrvKeyDecrypt)(pair.hContainer, 2, cipher, decrypted, &length);
}

// The key served on a node as the seat's rule leaves it, its access list letting the other
// user in, with the container's pair made.
class ServedLoginKey : public FormattedKeys {
protected:
    KeyNode Node() const override { return KeyNode::SeatRule; }

    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, "Login", NodeOptions(Node()));
        ASSERT_TRUE(m_other.MakeFolders(Folder()));
        ChildProcess maker([] { return MakeSigningPair(); });
        ASSERT_EQ(maker.Wait(), 0) << "the container with its pair is made";
    }

    // Container kContainer with an SM2 signing pair, made by a process that logged in and is
    // gone: 0, or the step that failed.
    static int MakeSigningPair() {
        LoadedModule gm(QXK_GM_LIBRARY);
        SKFApplication opened;
        if (!OpenApplication(gm, &opened)) return 1;
        HCONTAINER hContainer = nullptr;
        ECCPUBLICKEYBLOB blob{};
        if (VerifyUserPIN(gm, opened.hApp) != SAR_OK ||
            GM_EXPORT(gm, SKF_CreateContainer)(opened.hApp, const_cast<LPSTR>(kContainer),
                                               &hContainer) != SAR_OK ||
            GM_EXPORT(gm, SKF_GenECCKeyPair)(hContainer, SGD_SM2_1, &blob) != SAR_OK)
            return 2;
        GM_EXPORT(gm, SKF_CloseContainer)(hContainer);
        GM_EXPORT(gm, SKF_CloseApplication)(opened.hApp);
        GM_EXPORT(gm, SKF_DisConnectDev)(opened.hDev);
        return 0;
    }

    // In a child of this user: logs the user in through the row's library and keeps the
    // login until stop is signalled.
    static int HoldLogin(Holder holder, SignalPipe* ready, SignalPipe* stop) {
        if (holder == Holder::PKCS11) {
            LoadedModule module(QXK_P11_MODULE);
            PKCS11Signer signer;
            if (OpenPKCS11Session(module, &signer) != 0) return 1;
            ready->Signal();
            if (!stop->WaitForSignal()) return 2;
            signer.p11->C_Finalize(nullptr);
            return 0;
        }
        LoadedModule gm(QXK_GM_LIBRARY);
        SKFApplication opened;
        if (!OpenApplication(gm, &opened) || VerifyUserPIN(gm, opened.hApp) != SAR_OK) return 3;
        ready->Signal();
        return stop->WaitForSignal() ? 0 : 2;
    }

    OtherUser m_other;
};

class ProcessLoginTest : public ServedLoginKey, public testing::WithParamInterface<LoginRow> {
protected:
    std::string AnswersFile() const { return m_other.Folder() + "/answers"; }

    // In a child as the row's caller: without a login of its own, a signature and a
    // decryption; then, logged in, a signature. The answers go to a file.
    int UseWithoutOwnLogin(Caller caller) const {
        if (caller == Caller::OtherUser && !m_other.Become()) return 1;
        LoadedModule gm(QXK_GM_LIBRARY);
        SKFApplication opened;
        SKFSigningPair pair;
        if (!OpenApplication(gm, &opened)) return 2;
        if (!OpenSigningPair(gm, opened.hApp, &pair)) return 3;
        const SignAnswer before = SignOnce(gm, pair);
        const ULONG decrypted = DecryptOnce(gm, opened.hDev, pair);
        const ULONG verified = VerifyUserPIN(gm, opened.hApp);
        const SignAnswer after = SignOnce(gm, pair);
        std::ofstream(AnswersFile())
            << before.answer << ' ' << before.signedAnything << ' ' << decrypted << ' ' << verified
            << ' ' << after.answer << ' ' << after.verified << '\n';
        return 0;
    }
};

using OneProcessLogin = ServedLoginKey;

std::string RowName(const testing::TestParamInfo<LoginRow>& info) {
    const auto [caller, holder] = info.param;
    return std::string(caller == Caller::SameUser ? "SameUser" : "OtherUser") +
           (holder == Holder::SKF ? "BesideSKFLogin" : "BesidePKCS11Login");
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rows, ProcessLoginTest,
                         testing::Combine(testing::Values(Caller::SameUser, Caller::OtherUser),
                                          testing::Values(Holder::SKF, Holder::PKCS11)),
                         RowName);

TEST_P(ProcessLoginTest, AContainersPrivateKeyNeedsTheCallersOwnLogin) {
    const auto [caller, holder] = GetParam();
    SignalPipe ready;
    SignalPipe stop;
    ChildProcess holding([&] { return HoldLogin(holder, &ready, &stop); });
    ASSERT_TRUE(ready.WaitForSignal()) << "the holder ended: " << holding.Wait();

    ChildProcess user([&] { return UseWithoutOwnLogin(caller); });
    ASSERT_EQ(user.Wait(), 0);
    stop.Signal();
    EXPECT_EQ(holding.Wait(), 0);

    ULONG signedBefore = SAR_OK, decrypted = SAR_OK, verified = SAR_FAIL, signedAfter = SAR_FAIL;
    bool signedAnything = true, verifiedAfter = false;
    std::ifstream(AnswersFile()) >> signedBefore >> signedAnything >> decrypted >> verified >>
        signedAfter >> verifiedAfter;
    EXPECT_EQ(signedBefore, static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    EXPECT_FALSE(signedAnything);
    EXPECT_EQ(decrypted, static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    EXPECT_EQ(verified, static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(signedAfter, static_cast<ULONG>(SAR_OK));
    EXPECT_TRUE(verifiedAfter);
}

// One process, two handles of the application: the login made through the first serves the
// second's container, and logging out through the first ends it for both.
TEST_F(OneProcessLogin, ALoginServesEveryHandleOfTheApplication) {
    ChildProcess process([] {
        LoadedModule gm(QXK_GM_LIBRARY);
        SKFApplication first;
        HAPPLICATION hSecond = nullptr;
        SKFSigningPair pair;
        if (!OpenApplication(gm, &first) ||
            GM_EXPORT(gm, SKF_OpenApplication)(first.hDev, const_cast<LPSTR>(kApp), &hSecond) !=
                SAR_OK ||
            !OpenSigningPair(gm, hSecond, &pair))
            return 1;
        if (SignOnce(gm, pair).answer != SAR_USER_NOT_LOGGED_IN) return 2;
        if (VerifyUserPIN(gm, first.hApp) != SAR_OK) return 3;
        if (!SignOnce(gm, pair).verified) return 4;
        if (GM_EXPORT(gm, SKF_ClearSecureState)(first.hApp) != SAR_OK) return 5;
        if (SignOnce(gm, pair).answer != SAR_USER_NOT_LOGGED_IN) return 6;
        return 0;
    });
    EXPECT_EQ(process.Wait(), 0);
}

namespace {

// The application's containers as SKF_EnumContainer lists them, one name after another.
std::string ListContainers(const LoadedModule& gm, HAPPLICATION hApp) {
    char names[512] = {};
    ULONG size = sizeof names;
    if (GM_EXPORT(gm, SKF_EnumContainer)(hApp, names, &size) != SAR_OK) return "(failed)";
    std::string listed;
    for (const char* name = names; *name && name < names + size; name += std::strlen(name) + 1)
        listed += std::string(listed.empty() ? "" : " ") + name;
    return listed;
}

// In a child as the caller: lists the containers (a first look, or the look of a process
// that lists again after signal go), logs in and makes a container named made, and writes
// what it lists then to file.
int ListMakeAndList(const OtherUser* becoming, SignalPipe* listed, SignalPipe* go, const char* made,
                    const std::string& file) {
    if (becoming && !becoming->Become()) return 1;
    LoadedModule gm(QXK_GM_LIBRARY);
    SKFApplication opened;
    if (!OpenApplication(gm, &opened)) return 2;
    ListContainers(gm, opened.hApp);
    if (listed) listed->Signal();
    if (go && !go->WaitForSignal()) return 3;
    HCONTAINER hContainer = nullptr;
    if (VerifyUserPIN(gm, opened.hApp) != SAR_OK ||
        GM_EXPORT(gm, SKF_CreateContainer)(opened.hApp, const_cast<LPSTR>(made), &hContainer) !=
            SAR_OK)
        return 4;
    GM_EXPORT(gm, SKF_CloseContainer)(hContainer);
    std::ofstream(file) << ListContainers(gm, opened.hApp);
    return 0;
}

}  // namespace

// Another user makes a container while this user's process has the list: the container this
// process makes next takes another record, and both processes list both.
TEST_F(OneProcessLogin, AContainerAnotherUserMadeMeanwhileStaysAndIsListed) {
    const std::string otherList = m_other.Folder() + "/other.list";
    const std::string ownList = m_other.Folder() + "/own.list";
    SignalPipe listed, go;
    ChildProcess other(
        [&] { return ListMakeAndList(&m_other, &listed, &go, "THEIRS", otherList); });
    ASSERT_TRUE(listed.WaitForSignal()) << "the other user's process ended: " << other.Wait();
    ChildProcess own([&] { return ListMakeAndList(nullptr, nullptr, nullptr, "MINE", ownList); });
    ASSERT_EQ(own.Wait(), 0);
    go.Signal();
    ASSERT_EQ(other.Wait(), 0);
    ChildProcess fresh([&] {
        LoadedModule gm(QXK_GM_LIBRARY);
        SKFApplication opened;
        if (!OpenApplication(gm, &opened)) return 1;
        std::ofstream(ownList) << ListContainers(gm, opened.hApp);
        return 0;
    });
    ASSERT_EQ(fresh.Wait(), 0);
    for (const std::string& file : {otherList, ownList}) {
        std::string names;
        std::getline(std::ifstream(file), names);
        EXPECT_EQ(names, std::string(kContainer) + " MINE THEIRS") << file;
    }
}

namespace {

// What a process does with its handles of the application: a second is open beside the first
// from the start, a third opens at its step.
enum class HandleStep { LogInFirst, CloseFirst, LogOutSecond, CloseSecond, OpenThird };

// The steps, and whether a signature through the last handle opened then is the process's.
struct HandleRow {
    const char* name;
    std::vector<HandleStep> steps;
    bool bSigns;
};

class HandlesOfOneProcess : public ServedLoginKey, public testing::WithParamInterface<HandleRow> {
protected:
    // In a child: the row's steps, then a signature through the last handle opened. 0 when
    // OpenSSL verified it, 1 when it was refused as not logged in, another value for the
    // step that failed.
    static int SignAfter(const std::vector<HandleStep>& steps) {
        LoadedModule gm(QXK_GM_LIBRARY);
        SKFApplication first;
        HAPPLICATION hSecond = nullptr;
        HAPPLICATION hThird = nullptr;
        auto open = GM_EXPORT(gm, SKF_OpenApplication);
        auto close = GM_EXPORT(gm, SKF_CloseApplication);
        if (!OpenApplication(gm, &first) ||
            open(first.hDev, const_cast<LPSTR>(kApp), &hSecond) != SAR_OK)
            return 10;
        for (const HandleStep step : steps) {
            ULONG answer = SAR_FAIL;
            switch (step) {
                case HandleStep::LogInFirst:
                    answer = VerifyUserPIN(gm, first.hApp);
                    break;
                case HandleStep::CloseFirst:
                    answer = close(first.hApp);
                    break;
                case HandleStep::LogOutSecond:
                    answer = GM_EXPORT(gm, SKF_ClearSecureState)(hSecond);
                    break;
                case HandleStep::CloseSecond:
                    answer = close(hSecond);
                    break;
                case HandleStep::OpenThird:
                    answer = open(first.hDev, const_cast<LPSTR>(kApp), &hThird);
                    break;
            }
            if (answer != SAR_OK) return 11 + static_cast<int>(step);
        }
        SKFSigningPair pair;
        if (!OpenSigningPair(gm, hThird ? hThird : hSecond, &pair)) return 20;
        const SignAnswer signature = SignOnce(gm, pair);
        if (signature.verified) return 0;
        return signature.answer == SAR_USER_NOT_LOGGED_IN ? 1 : 21;
    }
};

void PrintTo(const HandleRow& row, std::ostream* out) { *out << row.name; }

using enum HandleStep;
const HandleRow kHandleRows[] = {
    {"TheLoggedInHandleClosed", {LogInFirst, CloseFirst}, true},
    {"ALaterHandleOutlivesIt", {LogInFirst, OpenThird, CloseFirst, CloseSecond}, true},
    {"ALogoutThroughTheOtherAfterTheClose", {LogInFirst, CloseFirst, LogOutSecond}, false},
    {"EveryHandleClosedBeforeTheNext", {LogInFirst, CloseFirst, CloseSecond, OpenThird}, false},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rows, HandlesOfOneProcess, testing::ValuesIn(kHandleRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A login stays the process's while any of its handles of the application is open, until a
// logout through one of them.
TEST_P(HandlesOfOneProcess, ALoginOutlivesItsHandleWhileAnotherIsOpen) {
    const HandleRow& row = GetParam();
    ChildProcess process([&row] { return SignAfter(row.steps); });
    EXPECT_EQ(process.Wait(), row.bSigns ? 0 : 1);
}

namespace {

constexpr const char* kChangedPIN = "CHANGED-2468";

// The PIN a handle logged in with the old PIN verifies after another process changed it.
struct TypedPINRow {
    const char* name;
    const char* pin;
    ULONG answer;
    ULONG triesSpent;
};

class PINChangedElsewhere : public ServedLoginKey, public testing::WithParamInterface<TypedPINRow> {
protected:
    std::string AnswersFile() const { return m_other.Folder() + "/pin-answers"; }

    // In a child: logs in with the old PIN, and once told, verifies the row's PIN and, when
    // the card took it, signs. The answers and the user PIN's maximum and remaining tries,
    // read through a handle that keeps no PIN, go to a file.
    int VerifyOnceChanged(const char* pin, SignalPipe* ready, SignalPipe* go) const {
        LoadedModule gm(QXK_GM_LIBRARY);
        SKFApplication opened;
        HAPPLICATION hReader = nullptr;
        SKFSigningPair pair;
        if (!OpenApplication(gm, &opened) || !OpenSigningPair(gm, opened.hApp, &pair) ||
            GM_EXPORT(gm, SKF_OpenApplication)(opened.hDev, const_cast<LPSTR>(kApp), &hReader) !=
                SAR_OK ||
            VerifyUserPIN(gm, opened.hApp) != SAR_OK)
            return 1;
        ready->Signal();
        if (!go->WaitForSignal()) return 2;
        ULONG tries = 99;
        const ULONG verified =
            GM_EXPORT(gm, SKF_VerifyPIN)(opened.hApp, USER_TYPE, const_cast<LPSTR>(pin), &tries);
        ULONG max = 0, remaining = 0;
        BOOL bDefault = FALSE;
        if (GM_EXPORT(gm, SKF_GetPINInfo)(hReader, USER_TYPE, &max, &remaining, &bDefault) !=
            SAR_OK)
            return 3;
        const SignAnswer signature = verified == SAR_OK ? SignOnce(gm, pair) : SignAnswer{};
        std::ofstream(AnswersFile()) << verified << ' ' << tries << ' ' << max << ' ' << remaining
                                     << ' ' << signature.verified << '\n';
        return 0;
    }

    // In a child: changes the user PIN and logs out.
    static int ChangeAndLogOut() {
        LoadedModule gm(QXK_GM_LIBRARY);
        SKFApplication opened;
        ULONG tries = 0;
        if (!OpenApplication(gm, &opened) ||
            GM_EXPORT(gm, SKF_ChangePIN)(opened.hApp, USER_TYPE, const_cast<LPSTR>("USER-6789"),
                                         const_cast<LPSTR>(kChangedPIN), &tries) != SAR_OK ||
            GM_EXPORT(gm, SKF_ClearSecureState)(opened.hApp) != SAR_OK)
            return 1;
        return 0;
    }
};

void PrintTo(const TypedPINRow& row, std::ostream* out) { *out << row.name; }

const TypedPINRow kTypedPINRows[] = {
    {"TheNewPIN", kChangedPIN, SAR_OK, 0},
    {"AWrongPIN", "WRONG-PIN", SAR_PIN_INCORRECT, 1},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rows, PINChangedElsewhere, testing::ValuesIn(kTypedPINRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller's PIN is what reaches the card, not the one the handle kept: the new PIN logs in
// at once, a wrong one costs one try and answers the card's count.
TEST_P(PINChangedElsewhere, AHandleLoggedInBeforeSendsTheTypedPINAlone) {
    const TypedPINRow& row = GetParam();
    SignalPipe ready;
    SignalPipe go;
    ChildProcess holder([&] { return VerifyOnceChanged(row.pin, &ready, &go); });
    ASSERT_TRUE(ready.WaitForSignal()) << "the holder ended: " << holder.Wait();
    ChildProcess changer([] { return ChangeAndLogOut(); });
    ASSERT_EQ(changer.Wait(), 0);
    go.Signal();
    ASSERT_EQ(holder.Wait(), 0);

    ULONG verified = SAR_FAIL, tries = 0, max = 0, remaining = 0;
    bool signedAfter = false;
    std::ifstream(AnswersFile()) >> verified >> tries >> max >> remaining >> signedAfter;
    EXPECT_EQ(verified, row.answer);
    EXPECT_EQ(remaining, max - row.triesSpent);
    EXPECT_EQ(tries, remaining) << "the card's count";
    EXPECT_EQ(signedAfter, row.answer == SAR_OK);
}
