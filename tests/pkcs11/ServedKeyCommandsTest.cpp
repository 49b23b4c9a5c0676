// The commands the built module sends a virtual key served as /dev/hidraw0: a call answers
// from what its device object already knows while no other process has talked to the key,
// and asks the key again once another process has.
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/Device.h"
#include "pkcs11/FormattedKeys.h"
#include "pkcs11/KeyBehindTheFacts.h"
#include "skf/SKF.h"
#include "support/ChildProcess.h"
#include "support/TestCertificates.h"

using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::Not;

namespace {

constexpr const char* kLabel = "Commands";
constexpr std::uint16_t kMF = 0x3F00;
// An RSA-1024 signature in the application, its login current.
const std::string kSignCommands[] = {"80 CA 02 00", "80 CA 00 00", "80 CA 00 02"};
// An RSA-2048 signature likewise.
const std::string kSign2048Commands[] = {"80 CA 02 00", "80 CA 00 00", "80 CA 00 01",
                                         "80 CA 00 02"};
// The rounds of the processes that take turns at the key.
constexpr int kTurns = 5;

// A private key's handle by its label, in a session of f.
CK_OBJECT_HANDLE PrivateKeyLabelled(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                    const std::string& label) {
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    std::string text = label;
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                             {CKA_LABEL, text.data(), text.size()}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    if (f->C_FindObjectsInit(session, wanted, std::size(wanted)) != CKR_OK) return 0;
    f->C_FindObjects(session, &key, 1, &count);
    f->C_FindObjectsFinal(session);
    return count == 1 ? key : 0;
}

CK_RV Sign(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "signed by the key";
    CK_BYTE signature[256] = {};
    CK_ULONG length = sizeof signature;
    const CK_RV rv = f->C_SignInit(session, &mechanism, key);
    return rv == CKR_OK ? f->C_Sign(session, data, sizeof data, signature, &length) : rv;
}

// Another PKCS#11 process, logged in with pin on the one token: it signs with the labelled key
// once ready and once more at each turn it is given; 0 when all went well, else the failed
// step.
int SignAtEachTurn(const std::string& label, std::string pin, SignalPipe& turn, SignalPipe& done) {
    LoadedModule module(QXK_P11_MODULE);
    CK_FUNCTION_LIST* f = module.Loaded() ? module.Functions() : nullptr;
    if (!f || f->C_Initialize(nullptr) != CKR_OK) return 10;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = 0;
    if (f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
        f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK ||
        f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) !=
            CKR_OK)
        return 11;
    const CK_OBJECT_HANDLE key = PrivateKeyLabelled(f, session, label);
    if (key == 0) return 12;
    for (int round = 0; round <= kTurns + 1; ++round) {
        if (round > 0 && !turn.WaitForSignal()) return 13;
        if (Sign(f, session, key) != CKR_OK) return 14;
        done.Signal();
    }
    f->C_Finalize(nullptr);
    return 0;
}

// The SKF library logged in with pin in the token's application, with an SM2 pair of its own
// made on the key, in whichever process opens it.
#define SKF(name) _Find<decltype(::name)>(#name)
class SkfSigner {
public:
    explicit SkfSigner(const char* pin)
        : m_library(::dlopen(QXK_GM_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
        if (!m_library) return;
        char names[256] = {};
        ULONG size = sizeof names;
        ULONG tries = 0;
        ECCPUBLICKEYBLOB blob{};
        m_bOpen =
            SKF(SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &m_hDev) == SAR_OK &&
            SKF(SKF_EnumApplication)(m_hDev, names, &size) == SAR_OK &&
            SKF(SKF_OpenApplication)(m_hDev, names, &m_hApp) == SAR_OK &&
            SKF(SKF_VerifyPIN)(m_hApp, USER_TYPE, const_cast<LPSTR>(pin), &tries) == SAR_OK &&
            SKF(SKF_CreateContainer)(m_hApp, const_cast<LPSTR>("SM2"), &m_hContainer) == SAR_OK &&
            SKF(SKF_GenECCKeyPair)(m_hContainer, SGD_SM2_1, &blob) == SAR_OK;
    }
    ~SkfSigner() {
        if (m_hContainer) SKF(SKF_CloseContainer)(m_hContainer);
        if (m_hApp) SKF(SKF_CloseApplication)(m_hApp);
        if (m_hDev) SKF(SKF_DisConnectDev)(m_hDev);
        if (m_library) ::dlclose(m_library);
    }
    SkfSigner(const SkfSigner&) = delete;
    SkfSigner& operator=(const SkfSigner&) = delete;

    bool Open() const { return m_bOpen; }
    bool SignTenTimes() const {
        for (int i = 0; i < 10; ++i) {
            BYTE digest[32] = {static_cast<BYTE>(i + 1)};
            ECCSIGNATUREBLOB signature{};
            if (SKF(SKF_ECCSignData)(m_hContainer, digest, sizeof digest, &signature) != SAR_OK)
                return false;
        }
        return true;
    }

private:
    template <class Function>
    Function* _Find(const char* name) const {
        return reinterpret_cast<Function*>(::dlsym(m_library, name));
    }

    void* m_library;
    DEVHANDLE m_hDev = nullptr;
    HAPPLICATION m_hApp = nullptr;
    HCONTAINER m_hContainer = nullptr;
    bool m_bOpen = false;
};
#undef SKF

// An SKF process signing through SkfSigner: ten SM2 signatures once ready and at each turn it
// is given.
int SignThroughSkfAtEachTurn(const char* pin, SignalPipe& turn, SignalPipe& done) {
    const SkfSigner signer(pin);
    if (!signer.Open()) return 21;
    for (int round = 0; round <= kTurns + 1; ++round) {
        if (round > 0 && !turn.WaitForSignal()) return 22;
        if (!signer.SignTenTimes()) return 23;
        done.Signal();
    }
    return 0;
}

class ServedKeyCommands : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, kLabel, NodeOptions(Node()));
        LoadAndInitialize();
        m_slot = SlotOf(kLabel);
        ASSERT_NE(m_slot, 0u);
    }

    // The first four bytes of each command key 0 received after the mark.
    std::vector<std::string> HeadersSince(std::size_t mark) const {
        const std::vector<std::string> all = Commands(0);
        std::vector<std::string> headers;
        for (std::size_t i = mark; i < all.size(); ++i) headers.push_back(all[i].substr(0, 11));
        return headers;
    }
    std::size_t Mark() const { return Commands(0).size(); }

    // Lets the module go and starts another process with body, so that it starts its own
    // copy of the module afresh; once it is done with its first turn, this process's module
    // starts again, with a session logged in and the labelled private key, which has signed
    // once, and the other has had its turn after that.
    void StartBeside(const std::function<int()>& body, SignalPipe& turn, SignalPipe& done,
                     const std::string& label, std::unique_ptr<ChildProcess>* other,
                     CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key) {
        ASSERT_EQ(m_pFunctions->C_Finalize(nullptr), CKR_OK);
        m_pFunctions = nullptr;
        m_module.reset();
        *other = std::make_unique<ChildProcess>(body);
        ASSERT_TRUE(done.WaitForSignal()) << "the other process ended with " << (*other)->Kill();
        ASSERT_NO_FATAL_FAILURE(LoadAndInitialize());
        m_slot = SlotOf(kLabel);
        *session = OpenSession(m_slot, true);
        *key = PrivateKeyLabelled(m_pFunctions, *session, label);
        ASSERT_NE(*key, 0u);
        ASSERT_EQ(SignWith(*session, *key), CKR_OK);
        // This process's login moved what the other knows: its next turn asks the key.
        turn.Signal();
        ASSERT_TRUE(done.WaitForSignal()) << "the other process ended with " << (*other)->Kill();
    }

    // Another process opens the key as the token library does and runs body on it.
    static bool InAnotherProcess(const std::function<QXR(IDevice*)>& body) {
        ChildProcess child([&body] {
            IDevice* device = nullptr;
            if (IDevice::__CreateIDevice("/dev/hidraw0", DEVICE_TYPE_HID, 1, &device) != QXR_OK)
                return 2;
            const QXR status = body(device);
            device->Release();
            return status == QXR_OK ? 0 : 1;
        });
        return child.Started() && child.Wait() == 0;
    }

    // Another program sends the key the command, and the card facts are written back as they
    // were, so that no process that keeps them sees it.
    static bool SendBehindTheFacts(const std::vector<std::uint8_t>& command) {
        const int fd = OpenFacts("/dev/hidraw0");
        CardFactsLayout facts{};
        const bool read = fd >= 0 && ReadFacts(fd, &facts);
        const bool sent =
            read && InAnotherProcess([&command](IDevice* device) {
                std::array<std::uint8_t, 256> reply{};
                std::uint32_t length = reply.size();
                return device->SendAPDU(command.data(), static_cast<std::uint32_t>(command.size()),
                                        reply.data(), &length, 1);
            });
        const bool putBack = sent && WriteFacts(fd, facts);
        if (fd >= 0) ::close(fd);
        return putBack;
    }

    CK_RV SignWith(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[] = "signed by the key";
        CK_BYTE signature[256] = {};
        CK_ULONG length = sizeof signature;
        const CK_RV rv = m_pFunctions->C_SignInit(session, &mechanism, key);
        return rv == CKR_OK ? m_pFunctions->C_Sign(session, data, sizeof data, signature, &length)
                            : rv;
    }

    CK_RV OpenAndCloseSession() {
        CK_SESSION_HANDLE session = 0;
        const CK_RV rv =
            m_pFunctions->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        return rv == CKR_OK ? m_pFunctions->C_CloseSession(session) : rv;
    }

    std::string TokenLabel() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(m_pFunctions->C_GetTokenInfo(m_slot, &info), CKR_OK);
        std::string text(reinterpret_cast<const char*>(info.label), sizeof info.label);
        return text.erase(text.find_last_not_of(' ') + 1);
    }

    CK_OBJECT_HANDLE CreateCertificate(CK_SESSION_HANDLE session, const std::string& label) {
        const TestCert certificate = MakeTestCert({{{"CN", label}}});
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        std::string text = label;
        std::vector<CK_BYTE> value = certificate.der;
        const X509_NAME* name = X509_get_subject_name(certificate.x509.get());
        std::vector<CK_BYTE> subject(static_cast<std::size_t>(i2d_X509_NAME(name, nullptr)));
        unsigned char* cursor = subject.data();
        i2d_X509_NAME(name, &cursor);
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                     {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_LABEL, text.data(), text.size()},
                                     {CKA_SUBJECT, subject.data(), subject.size()},
                                     {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE created = 0;
        EXPECT_EQ(
            m_pFunctions->C_CreateObject(session, attributes, std::size(attributes), &created),
            CKR_OK);
        return created;
    }

    CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE session, int index) {
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        std::string label = "data-" + std::to_string(index);
        std::vector<CK_BYTE> value(32, static_cast<CK_BYTE>(index));
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_LABEL, label.data(), label.size()},
                                     {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE created = 0;
        EXPECT_EQ(
            m_pFunctions->C_CreateObject(session, attributes, std::size(attributes), &created),
            CKR_OK);
        return created;
    }

    CK_SLOT_ID m_slot = 0;
};

}  // namespace

// Once another process has selected the MF, the next call that sends a command finds it in
// the card facts, selects the application again and restores the login the selection
// cleared before its own commands; opening and closing a session meanwhile sends nothing, and
// random bytes, which need neither, only their own command.
TEST_F(ServedKeyCommands, AnotherProcessSelectingTheMFIsFoundAtTheNextCheck) {
    const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const CK_OBJECT_HANDLE key = GenerateRSAPair(session, 1024, "rsa-1024").second;
    ASSERT_NE(key, 0u);
    // The key generation leaves the current DF to be asked once.
    ASSERT_EQ(SignWith(session, key), CKR_OK);
    std::size_t mark = Mark();
    ASSERT_EQ(SignWith(session, key), CKR_OK);
    ASSERT_THAT(HeadersSince(mark), ElementsAreArray(kSignCommands)) << "the key was untouched";

    ASSERT_TRUE(InAnotherProcess([](IDevice* device) { return device->SelectFile(kMF); }));
    mark = Mark();
    ASSERT_EQ(OpenAndCloseSession(), CKR_OK);
    CK_BYTE seed[8] = {1};
    ASSERT_EQ(m_pFunctions->C_SeedRandom(session, seed, sizeof seed), CKR_OK);
    EXPECT_THAT(HeadersSince(mark), IsEmpty());
    CK_BYTE random[16];
    ASSERT_EQ(m_pFunctions->C_GenerateRandom(session, random, sizeof random), CKR_OK);
    EXPECT_THAT(HeadersSince(mark), ElementsAre("00 84 00 00"));
    mark = Mark();
    EXPECT_EQ(SignWith(session, key), CKR_OK);
    const std::vector<std::string> check = HeadersSince(mark);
    ASSERT_FALSE(check.empty());
    EXPECT_EQ(check.front(), "00 A4 00 00") << "the DF the other process left is known";
    EXPECT_THAT(check, Not(Contains("80 A6 00 00")));
    EXPECT_THAT(check, Contains("80 18 00 01")) << "the login restored";

    mark = Mark();
    EXPECT_EQ(SignWith(session, key), CKR_OK);
    EXPECT_THAT(HeadersSince(mark), ElementsAreArray(kSignCommands));
}

// Another process's logout leaves the application current: the next call that sends a
// command asks the key, since another process's word that the application is current
// spares no selection, keeps the application and verifies the PIN again. The PIN's tries
// are not asked: only this user writes the key's facts, and they count no PIN change.
TEST_F(ServedKeyCommands, AnotherProcessLoggingOutIsFoundAtTheNextCheck) {
    const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const CK_OBJECT_HANDLE key = GenerateRSAPair(session, 1024, "rsa-1024").second;
    ASSERT_NE(key, 0u);
    ASSERT_EQ(SignWith(session, key), CKR_OK);

    ASSERT_TRUE(InAnotherProcess([](IDevice* device) { return device->ClearSecureState(); }));
    std::size_t mark = Mark();
    ASSERT_EQ(OpenAndCloseSession(), CKR_OK);
    EXPECT_EQ(SignWith(session, key), CKR_OK);
    std::vector<std::string> expected{"80 A6 00 00", "00 84 00 00", "80 18 00 01"};
    expected.insert(expected.end(), std::begin(kSignCommands), std::end(kSignCommands));
    EXPECT_THAT(HeadersSince(mark), ElementsAreArray(expected));
}

// Commands no card facts saw (another program's selection of the MF or logout, with the
// facts written back as they were) cost a logged-in process of either library no failed
// call: the key's refusal makes it forget the facts, select and verify again and repeat the
// step. A login the process believes in is asked of the card, and a logout and login after
// them logs in.
TEST_F(ServedKeyCommands, CommandsTheFactsDidNotSeeCostALoggedInProcessNoCall) {
    const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const CK_OBJECT_HANDLE key = GenerateRSAPair(session, 1024, "rsa-1024").second;
    ASSERT_NE(key, 0u);
    const SkfSigner skf(kUserPin);
    ASSERT_TRUE(skf.Open());
    std::string pin = kUserPin;
    auto login = [&] {
        return m_pFunctions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                     pin.size());
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> command;
    } unseen[] = {{"the MF selected", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}},
                  {"a logout", {0x80, 0xC2, 0x00, 0x00, 0x00}}};
    for (const auto& row : unseen) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(SignWith(session, key), CKR_OK);
        ASSERT_TRUE(SendBehindTheFacts(row.command));
        EXPECT_EQ(SignWith(session, key), CKR_OK) << "PKCS#11";
        ASSERT_TRUE(SendBehindTheFacts(row.command));
        EXPECT_TRUE(skf.SignTenTimes()) << "SKF";
        ASSERT_TRUE(SendBehindTheFacts(row.command));
        EXPECT_THAT(login(), testing::AnyOf(CKR_OK, CKR_USER_ALREADY_LOGGED_IN));
        EXPECT_EQ(SignWith(session, key), CKR_OK) << "after C_Login";
        ASSERT_TRUE(SendBehindTheFacts(row.command));
        EXPECT_EQ(m_pFunctions->C_Logout(session), CKR_OK);
        EXPECT_EQ(login(), CKR_OK);
        EXPECT_EQ(SignWith(session, key), CKR_OK) << "after C_Logout and C_Login";
    }
}

// Two processes sign in turn with one key, each with its own login: a hand-over costs the key
// only the signature's own commands, since the other's signature moved neither the current
// DF, the login nor a file, and neither asks the key its current DF.
TEST_F(ServedKeyCommands, ProcessesSigningInTurnSendOnlyTheirSignatures) {
    const CK_SESSION_HANDLE made = OpenSession(m_slot, true);
    ASSERT_NE(GenerateRSAPair(made, 2048, "rsa-2048").second, 0u);
    SignalPipe turn, done;
    std::unique_ptr<ChildProcess> other;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    ASSERT_NO_FATAL_FAILURE(
        StartBeside([&] { return SignAtEachTurn("rsa-2048", kUserPin, turn, done); }, turn, done,
                    "rsa-2048", &other, &session, &key));

    for (int round = 0; round < kTurns; ++round) {
        SCOPED_TRACE(round);
        std::size_t mark = Mark();
        turn.Signal();
        ASSERT_TRUE(done.WaitForSignal()) << "the other process ended with " << other->Kill();
        EXPECT_THAT(HeadersSince(mark), ElementsAreArray(kSign2048Commands)) << "the other's";
        mark = Mark();
        ASSERT_EQ(SignWith(session, key), CKR_OK);
        EXPECT_THAT(HeadersSince(mark), ElementsAreArray(kSign2048Commands)) << "this one's";
    }
    EXPECT_EQ(other->Wait(), 0);
}

// An SKF process signing with SM2 in the token's application changes no file: the next
// PKCS#11 call takes in nothing and sends a few commands at most, and a signature of this
// process then sends only its own, one SM2 signature of the other a command each.
TEST_F(ServedKeyCommands, AnSKFProcessSignaturesLeaveTheNextCallNothingToReadAgain) {
    const CK_SESSION_HANDLE made = OpenSession(m_slot, true);
    ASSERT_NE(GenerateRSAPair(made, 1024, "rsa-1024").second, 0u);
    for (int i = 0; i < 5; ++i) ASSERT_NE(CreateData(made, i), 0u);
    SignalPipe turn, done;
    std::unique_ptr<ChildProcess> other;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    ASSERT_NO_FATAL_FAILURE(
        StartBeside([&] { return SignThroughSkfAtEachTurn(kUserPin, turn, done); }, turn, done,
                    "rsa-1024", &other, &session, &key));

    for (int round = 0; round < kTurns; ++round) {
        SCOPED_TRACE(round);
        std::size_t mark = Mark();
        turn.Signal();
        ASSERT_TRUE(done.WaitForSignal()) << "the SKF process ended with " << other->Kill();
        EXPECT_THAT(HeadersSince(mark), testing::Each("00 CB 01 00")) << "one command a signature";
        mark = Mark();
        CK_OBJECT_HANDLE found[32] = {};
        CK_ULONG count = 0;
        ASSERT_EQ(m_pFunctions->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
        ASSERT_EQ(m_pFunctions->C_FindObjects(session, found, std::size(found), &count), CKR_OK);
        ASSERT_EQ(m_pFunctions->C_FindObjectsFinal(session), CKR_OK);
        EXPECT_GE(count, 7u) << "two key halves and five data objects";
        EXPECT_LE(HeadersSince(mark).size(), 3u) << testing::PrintToString(HeadersSince(mark));
        mark = Mark();
        ASSERT_EQ(SignWith(session, key), CKR_OK);
        EXPECT_THAT(HeadersSince(mark), ElementsAreArray(kSignCommands));
    }
    EXPECT_EQ(other->Wait(), 0);
}

// The SKF library in this very process, its own copy of the device layer beside the module's:
// its signatures leave the module's next signature only its own commands, as another
// process's do.
TEST_F(ServedKeyCommands, SKFSignaturesInThisProcessLeaveTheModuleOnlyItsOwnCommands) {
    const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const CK_OBJECT_HANDLE key = GenerateRSAPair(session, 1024, "rsa-1024").second;
    ASSERT_NE(key, 0u);
    const SkfSigner signer(kUserPin);
    ASSERT_TRUE(signer.Open());
    ASSERT_TRUE(signer.SignTenTimes());
    // The SKF library's container and pair are files this signature may read again.
    ASSERT_EQ(SignWith(session, key), CKR_OK);

    for (int round = 0; round < kTurns; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(signer.SignTenTimes());
        const std::size_t mark = Mark();
        ASSERT_EQ(SignWith(session, key), CKR_OK);
        EXPECT_THAT(HeadersSince(mark), ElementsAreArray(kSignCommands));
    }
}

// A token whose application another process deleted is stale once a call finds it so: the
// key's format still names the application, so no fresh token can be made and the slot
// answers that its token is gone; so does the session of the stale token, which closes.
TEST_F(ServedKeyCommands, AnApplicationAnotherProcessDeletedLeavesTheTokenStale) {
    const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(m_pFunctions->C_GetTokenInfo(m_slot, &info), CKR_OK);
    ASSERT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);

    ASSERT_TRUE(InAnotherProcess([](IDevice* device) {
        std::uint16_t application = 0;
        QXR status = device->GetCurrentDFFid(&application);
        if (status == QXR_OK) status = device->SelectFile(kMF);
        return status == QXR_OK ? device->DeleteApplication(application) : status;
    }));
    EXPECT_EQ(m_pFunctions->C_GetTokenInfo(m_slot, &info), CKR_DEVICE_REMOVED);
    CK_BYTE random[8];
    EXPECT_EQ(m_pFunctions->C_GenerateRandom(session, random, sizeof random), CKR_DEVICE_REMOVED);
    EXPECT_EQ(m_pFunctions->C_CloseSession(session), CKR_OK);
}

// The label is answered from the last read while the key is untouched, and read again
// after another process has renamed the key.
TEST_F(ServedKeyCommands, AnotherProcessRenamingTheKeyIsFoundAtTheNextTokenInfo) {
    ASSERT_EQ(TokenLabel(), kLabel);
    std::size_t mark = Mark();
    ASSERT_EQ(TokenLabel(), kLabel);
    EXPECT_THAT(HeadersSince(mark), ElementsAre("80 26 01 00", "00 20 00 00"))
        << "free room and PIN tries only";

    ASSERT_TRUE(InAnotherProcess([](IDevice* device) { return device->SetLabel("Renamed"); }));
    mark = Mark();
    EXPECT_EQ(TokenLabel(), "Renamed");
    EXPECT_THAT(HeadersSince(mark), Contains("80 32 00 03"));
}

// Who the key is, read by one open, is taken by the next ones; another key put at the same
// path is asked again, and the token tells of that key, whose answer the next monitor takes.
TEST_F(ServedKeyCommands, AnotherKeyAtTheSamePathIsAskedWhoItIs) {
    CK_TOKEN_INFO first{};
    ASSERT_EQ(m_pFunctions->C_GetTokenInfo(m_slot, &first), CKR_OK);
    std::size_t mark = Mark();
    ASSERT_EQ(SlotOf(kLabel), m_slot);
    for (const char* identity : {"80 32 00 04", "80 32 00 05", "80 32 00 00"})
        EXPECT_THAT(HeadersSince(mark), testing::Not(Contains(identity))) << identity;

    m_keys[0].Stop();
    std::filesystem::remove(Folder() + "/key0.state");
    ServeKey(0, "Replacement");
    CK_SLOT_ID slot = 0;
    for (int tries = 0; tries < 300 && slot == 0; ++tries) {
        slot = SlotOf("Replacement");
        if (slot == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(slot, 0u) << "the new key is listed";
    CK_TOKEN_INFO second{};
    ASSERT_EQ(m_pFunctions->C_GetTokenInfo(slot, &second), CKR_OK);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(second.serialNumber), 16),
              std::string(reinterpret_cast<const char*>(first.serialNumber), 16));
    mark = Mark();
    ASSERT_EQ(m_pFunctions->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(m_pFunctions->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(SlotOf("Replacement"), slot);
    EXPECT_THAT(HeadersSince(mark), testing::Not(Contains("80 32 00 00")))
        << "what was read of the new key holds for its node in a new monitor";
}

// While another process holds the key, the calls that send it nothing answer from what the
// token knows, the card facts showing its application current and its login standing: they
// wait for no holder. The signature they started goes on once the key is free.
TEST_F(ServedKeyCommands, CallsSendingNothingAnswerWhileAnotherProcessHoldsTheKey) {
    const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const CK_OBJECT_HANDLE key = GenerateRSAPair(session, 1024, "rsa-1024").second;
    ASSERT_NE(key, 0u);
    ASSERT_EQ(SignWith(session, key), CKR_OK);
    SignalPipe holding, release, released;
    ChildProcess holder([&] {
        // The kernel's lock on the key's node (its first byte), as every process takes it.
        const int node = ::open("/dev/hidraw0", O_RDWR | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        if (node < 0 || ::fcntl(node, F_OFD_SETLK, &lock) != 0) return 1;
        holding.Signal();
        release.WaitForSignal();
        released.Signal();
        return 0;
    });
    ASSERT_TRUE(holding.WaitForSignal()) << "the holder ended with " << holder.Wait();

    CK_SESSION_INFO info{};
    EXPECT_EQ(m_pFunctions->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    CK_OBJECT_HANDLE found[16];
    CK_ULONG count = 0;
    EXPECT_EQ(m_pFunctions->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    EXPECT_EQ(m_pFunctions->C_FindObjects(session, found, std::size(found), &count), CKR_OK);
    EXPECT_EQ(m_pFunctions->C_FindObjectsFinal(session), CKR_OK);
    EXPECT_THAT(std::vector<CK_OBJECT_HANDLE>(found, found + count), Contains(key));
    char label[16] = {};
    CK_ATTRIBUTE attribute{CKA_LABEL, label, sizeof label};
    EXPECT_EQ(m_pFunctions->C_GetAttributeValue(session, key, &attribute, 1), CKR_OK);
    EXPECT_EQ(std::string(label, attribute.ulValueLen), "rsa-1024");
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(m_pFunctions->C_SignInit(session, &mechanism, key), CKR_OK);
    EXPECT_FALSE(released.Signalled()) << "the calls waited for the holder";

    release.Signal();
    EXPECT_EQ(holder.Wait(), 0);
    CK_BYTE data[] = "signed once the key is free";
    CK_BYTE signature[128];
    CK_ULONG length = sizeof signature;
    EXPECT_EQ(m_pFunctions->C_Sign(session, data, sizeof data, signature, &length), CKR_OK);
}

// A file read in parts while the key is held is selected once; once the key was let go,
// another process may have selected another file, and the next read selects it again.
TEST_F(ServedKeyCommands, AFileReadInPartsIsSelectedOnceWhileTheKeyIsHeld) {
    constexpr std::uint16_t kAppDirectory = 0x000A;
    const std::size_t mark = Mark();
    ASSERT_TRUE(InAnotherProcess([](IDevice* device) {
        std::uint8_t part[16] = {};
        std::uint32_t length = sizeof part;
        QXR status = device->SelectFile(kMF);
        if (status != QXR_OK || device->Lock(10000) != QXR_OK) return QXR_FAILED;
        for (std::uint32_t offset : {0u, 16u}) {
            if (status == QXR_OK)
                status = device->ReadFile(kAppDirectory, offset, part, &length, 1);
        }
        device->Unlock();
        return status == QXR_OK ? device->ReadFile(kAppDirectory, 32, part, &length, 1) : status;
    }));
    std::vector<std::string> fileCommands = HeadersSince(mark);
    std::erase_if(fileCommands, [](const std::string& header) {
        return header.rfind("00 A4", 0) != 0 && header.rfind("00 B0", 0) != 0;
    });
    EXPECT_THAT(fileCommands, ElementsAre("00 A4 00 00", "00 A4 00 00", "00 B0 00 00",
                                          "00 B0 00 10", "00 A4 00 00", "00 B0 00 20"));
}

// The costs hold on root's own node as on the node the seat's rule makes, whose card facts
// reach the seat user too.
using ServedKeyCommandCosts = OnEachNode<ServedKeyCommands>;

INSTANTIATE_TEST_SUITE_P(Nodes, ServedKeyCommandCosts, testing::Values(KeyNode::RootAlone),
                         KeyNodeTestName);

// With no other process, the goals' counts: a cold start over two key pairs, a certificate
// and five data objects, a session opened and closed, the token information and a signature.
// The cold start reads each pair's public key file once, for the modulus that tells its
// key apart, and the container records once: the data objects made after the records were
// cached changed files on the key, so the copy is no longer known current.
TEST_P(ServedKeyCommandCosts, WithNoOtherProcessACallSendsOnlyWhatItMustAsk) {
    CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    const CK_OBJECT_HANDLE rsa2048 = GenerateRSAPair(session, 2048, "rsa-2048").second;
    ASSERT_NE(rsa2048, 0u);
    ASSERT_NE(GenerateRSAPair(session, 1024, "rsa-1024").second, 0u);
    ASSERT_NE(CreateCertificate(session, "certificate"), 0u);
    for (int i = 0; i < 5; ++i) ASSERT_NE(CreateData(session, i), 0u);
    ASSERT_EQ(m_pFunctions->C_Finalize(nullptr), CKR_OK);

    std::size_t mark = Mark();
    ASSERT_EQ(m_pFunctions->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slots[8] = {};
    CK_ULONG count = std::size(slots);
    ASSERT_EQ(m_pFunctions->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    m_slot = slots[0];
    CK_TOKEN_INFO info{};
    ASSERT_EQ(m_pFunctions->C_GetTokenInfo(m_slot, &info), CKR_OK);
    session = OpenSession(m_slot, true);
    CK_OBJECT_HANDLE found[32] = {};
    count = 0;
    ASSERT_EQ(m_pFunctions->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    ASSERT_EQ(m_pFunctions->C_FindObjects(session, found, std::size(found), &count), CKR_OK);
    ASSERT_EQ(m_pFunctions->C_FindObjectsFinal(session), CKR_OK);
    EXPECT_GE(count, 10u) << "four key halves, a certificate and five data objects";
    EXPECT_LE(HeadersSince(mark).size(), 41u) << "cold start";

    mark = Mark();
    ASSERT_EQ(OpenAndCloseSession(), CKR_OK);
    EXPECT_THAT(HeadersSince(mark), IsEmpty()) << "C_OpenSession and C_CloseSession";
    mark = Mark();
    ASSERT_EQ(TokenLabel(), kLabel);
    EXPECT_THAT(HeadersSince(mark), ElementsAre("80 26 01 00", "00 20 00 00")) << "C_GetTokenInfo";

    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    std::string label = "rsa-2048";
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                             {CKA_LABEL, label.data(), label.size()}};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(m_pFunctions->C_FindObjectsInit(session, wanted, std::size(wanted)), CKR_OK);
    ASSERT_EQ(m_pFunctions->C_FindObjects(session, &key, 1, &count), CKR_OK);
    ASSERT_EQ(m_pFunctions->C_FindObjectsFinal(session), CKR_OK);
    ASSERT_EQ(count, 1u);
    mark = Mark();
    EXPECT_EQ(SignWith(session, key), CKR_OK);
    EXPECT_THAT(HeadersSince(mark),
                ElementsAre("80 CA 02 00", "80 CA 00 00", "80 CA 00 01", "80 CA 00 02"))
        << "C_Sign RSA-2048";
}

// A fresh caller in a process of its own, with no other process of the module alive, over
// two key pairs, a certificate and five data objects: pkcs11-tool --login -O asks who the
// key is once, selects the certificate file once and reads its start once, reads each key
// pair's public key file once for the modulus that tells its key apart, takes the current
// DF from the selections, and logs in with the PIN's tries asked once, at the token
// information.
TEST_P(ServedKeyCommandCosts, AFreshProcessColdStartAsksEachThingOnce) {
    const CK_SESSION_HANDLE session = OpenSession(m_slot, true);
    ASSERT_NE(GenerateRSAPair(session, 2048, "rsa-2048").second, 0u);
    ASSERT_NE(GenerateRSAPair(session, 1024, "rsa-1024").second, 0u);
    ASSERT_NE(CreateCertificate(session, "certificate"), 0u);
    for (int i = 0; i < 5; ++i) ASSERT_NE(CreateData(session, i), 0u);
    ASSERT_EQ(m_pFunctions->C_Finalize(nullptr), CKR_OK);
    m_pFunctions = nullptr;
    m_module.reset();

    const std::size_t mark = Mark();
    const Output listed = Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE +
                              "' --login --pin " + kUserPin + " -O");
    ASSERT_EQ(listed.status, 0) << listed.text;
    for (const char* shown : {"data-4", "RSA 2048 bits", "RSA 1024 bits", "DN: CN=certificate"})
        EXPECT_THAT(listed.text, testing::HasSubstr(shown));
    const std::vector<std::string> commands = HeadersSince(mark);
    EXPECT_LE(commands.size(), 49u) << testing::PrintToString(commands);
    const auto sent = [&commands](const char* header) {
        return std::count(commands.begin(), commands.end(), header);
    };
    EXPECT_EQ(sent("00 20 00 00"), 1) << "the user PIN's tries";
    for (const char* identity : {"80 32 00 04", "80 32 00 05", "80 32 00 00"})
        EXPECT_EQ(sent(identity), 1) << identity;
    EXPECT_EQ(sent("80 32 00 06") + sent("80 32 00 07"), 0)
        << "the configuration and algorithms, which the token information does not tell";
    const std::vector<std::string> whole = Commands(0);
    EXPECT_EQ(std::count(whole.begin() + static_cast<std::ptrdiff_t>(mark), whole.end(),
                         "00 B0 00 00 02"),
              0)
        << "a certificate's length read alone";
    EXPECT_EQ(sent("80 A6 00 00"), 0) << "the current DF, known from the selections";
    ASSERT_GE(commands.size(), 2u) << "a challenge and the verification end it";
    EXPECT_EQ(commands[commands.size() - 2], "00 84 00 00");
    EXPECT_EQ(commands.back(), "80 18 00 01");
}
