// The token list over a scripted PKCS#11 module: what the manager asks, what it keeps
// from one refresh to the next, and how it reads log-in answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "manager/ProgramFolder.h"
#include "manager/ScriptedModule.h"
#include "manager/TokenManager.h"
#include "support/LogFolder.h"
#include "support/TestCertificates.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test starts from an empty script and builds its manager after that, so no call record, open
// session or status carries over from another test. Alice and Bob are issued by the root, so both
// subject and issuer names can be checked.
class TokenManagerTest : public testing::Test {
protected:
    void SetUp() override {
        // Assigning a default ScriptedModule clears the call record, the open sessions and every
        // status. Every call the manager makes then answers CKR_OK until a test scripts otherwise.
        TheScript() = {};
        ASSERT_EQ(m_folder.Select(2052), 0);
        m_root = MakeTestCert({.subject = {{"CN", "Test Root"}}, .authority = true});
        // Alice has both an O and a CN and is expected under "Alice". Bob has only an OU and is
        // expected as "Unit Bob".
        m_alice = MakeTestCert({.subject = {{"O", "Org"}, {"CN", "Alice"}}}, &m_root);
        m_bob = MakeTestCert({.subject = {{"OU", "Unit Bob"}}}, &m_root);
        // The manager is built only after the script is reset. TearDown destroys it so that its
        // C_Finalize is recorded in this test's script.
        m_manager = std::make_unique<CTokenManager>();
    }

    void TearDown() override { m_manager.reset(); }

    // Each DER value becomes a ScriptedObject whose read answers CKR_OK with that value. Tests
    // that need failing reads or reported lengths build the objects themselves.
    static ScriptedToken Token(const std::string& label, const std::string& serial,
                               std::vector<Bytes> certificates = {}) {
        ScriptedToken token;
        token.label = label;
        token.serial = serial;
        for (Bytes& value : certificates) token.certificates.push_back({.value = std::move(value)});
        return token;
    }

    // An ASSERT inside a void helper returns only from the helper, so a test that calls Load still
    // runs on after a failed load.
    void Load() { ASSERT_EQ(m_manager->LoadPkcs11Library(QXK_SCRIPTED_MODULE_DIR), CKR_OK); }

    // A refresh that succeeds; its changed flag.
    bool Refresh() {
        bool changed = false;
        // EXPECT rather than ASSERT, so a failed refresh is reported and the helper returns false.
        EXPECT_EQ(m_manager->RefreshSlots(&changed), CKR_OK);
        return changed;
    }

    // Returns null instead of indexing past the end, so callers can assert the pointer before
    // using it.
    TokenEntryPtr TokenAt(std::size_t index) {
        const std::vector<TokenEntryPtr> tokens = m_manager->TokenList();
        return index < tokens.size() ? tokens[index] : nullptr;
    }

    static std::vector<EntryId> CertificateIds(const TokenEntry& token) {
        std::vector<EntryId> ids;
        for (const CertEntryPtr& certificate : token.certificates) ids.push_back(certificate->id);
        return ids;
    }

    ProgramFolder m_folder;
    TestCert m_root, m_alice, m_bob;
    std::unique_ptr<CTokenManager> m_manager;
};

}  // namespace

// CKR_CRYPTOKI_ALREADY_INITIALIZED counts as a successful load. In all three cases the record is
// exactly C_Initialize then C_Finalize, so a failed initialisation is still finalised when the
// manager goes.
TEST_F(TokenManagerTest, LoadsTheModuleOfTheProgramsFolderAndFinalisesItAtTheEnd) {
    const struct {
        CK_RV initialize;
        CK_RV expected;
    } cases[] = {
        {CKR_OK, CKR_OK},
        {CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_OK},
        {CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initialize);
        TheScript() = {};
        TheScript().initializeStatus = c.initialize;
        auto manager = std::make_unique<CTokenManager>();
        EXPECT_EQ(manager->LoadPkcs11Library(QXK_SCRIPTED_MODULE_DIR), c.expected);
        EXPECT_EQ(manager->IsLoaded(), c.expected == CKR_OK);
        if (c.expected == CKR_OK) {
            EXPECT_EQ(manager->LibraryFileName(),
                      std::string(QXK_SCRIPTED_MODULE_DIR) + "/libqxk40652_p11.so");
        }
        manager.reset();
        EXPECT_THAT(TheScript().calls, ElementsAre("C_Initialize()", "C_Finalize()"));
    }

    // A folder without the module, and no install beside it.
    TheScript() = {};
    // The program folder selected in SetUp holds no module. Loading from it fails with
    // CKR_GENERAL_ERROR before any call reaches the script.
    CTokenManager elsewhere;
    EXPECT_EQ(elsewhere.LoadPkcs11Library(m_folder.Path()), CKR_GENERAL_ERROR);
    EXPECT_THAT(TheScript().calls, IsEmpty());
    bool changed = false;
    // A manager that has loaded no library refuses to refresh.
    EXPECT_EQ(CTokenManager().RefreshSlots(&changed), CKR_FUNCTION_FAILED) << "no library";
}

// A module that is missing or is no library leaves the manager without keys, and the log
// says why: the error level is the one a default configuration writes.
class ModuleLoadLog : public LogFolderTest {};

// The first load finds the install folder without a module file. The second finds a file holding
// text. Both return CKR_GENERAL_ERROR and each writes one error line.
TEST_F(ModuleLoadLog, AModuleTheManagerCannotLoadIsALoggedError) {
    Configure(0, 2, LOG_ERR, false);
    TempFolder program;
    std::filesystem::create_directories(program.Path() / "bin");
    const std::string programFolder = (program.Path() / "bin").string();
    const std::string installed =
        (program.Path() / "bin" / QXK_PKCS11_MODULE_FROM_PROGRAMS).lexically_normal().string();
    std::filesystem::create_directories(installed);
    {
        CTokenManager manager;
        EXPECT_EQ(manager.LoadPkcs11Library(programFolder), CKR_GENERAL_ERROR);
    }
    std::ofstream(installed + "/libqxk40652_p11.so") << "not a library";
    {
        CTokenManager manager;
        EXPECT_EQ(manager.LoadPkcs11Library(programFolder), CKR_GENERAL_ERROR);
    }
    // Exactly two lines, one per failed load. Each names the module path in the program folder,
    // and the second, where a file existed, also names the installed copy.
    const std::vector<std::string> lines = ReadLog(0);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_THAT(line, testing::HasSubstr("The PKCS#11 module cannot be loaded"));
        EXPECT_THAT(line, testing::HasSubstr(programFolder + "/libqxk40652_p11.so"));
    }
    EXPECT_THAT(lines[1], testing::HasSubstr(installed + "/libqxk40652_p11.so"));
}

// Slots 1, 3, 4 and 5 hold tokens. Slots 1 and 5 are usable, slot 3 is not initialised, and slot
// 4's information cannot be read; all four are still listed in slot order.
TEST_F(TokenManagerTest, ListsTokensWithASessionEachAndTheirCertificates) {
    TheScript().tokens[1] = Token("Alpha", "0123456789ABCDEF", {m_alice.der, m_root.der});
    TheScript().tokens[3] = Token("Beta", "SERIAL-NUMBER-02");
    TheScript().tokens[3].initialized = false;
    TheScript().tokens[4] = Token("Gamma", "SERIAL-NUMBER-03");
    TheScript().tokens[4].infoStatus = CKR_TOKEN_NOT_RECOGNIZED;
    // The label is ten bytes with a NUL inside, so the expected name is only what precedes the
    // NUL.
    TheScript().tokens[5] = Token(std::string("Delta\0tail", 10), "SERIAL-NUMBER-04", {m_bob.der});
    Load();
    EXPECT_TRUE(Refresh());

    const std::vector<TokenEntryPtr> tokens = m_manager->TokenList();
    ASSERT_EQ(tokens.size(), 4u);
    const TokenEntry& alpha = *tokens[0];
    EXPECT_EQ(alpha.slotId, 1u);
    EXPECT_TRUE(alpha.initialized);
    EXPECT_FALSE(alpha.removed);
    // Five letters plus 27 blanks make the 32-byte label field.
    EXPECT_EQ(alpha.name, "Alpha" + std::string(27, ' ')) << "blank padding kept";
    // The serial array is 17 bytes: the token's 16 plus a terminating zero, which lets it be read
    // as a C string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpha.serial.data())), "0123456789ABCDEF");
    EXPECT_NE(alpha.session, 0u);
    EXPECT_EQ(alpha.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_FALSE(IsTokenLoggedIn(alpha));
    // Flags 6 are CKF_RW_SESSION | CKF_SERIAL_SESSION (2 | 4), with no notify callback. Slot 1 is
    // opened exactly once.
    EXPECT_EQ(TheScript().Count("C_OpenSession(1,6,none)"), 1u);
    ASSERT_EQ(alpha.certificates.size(), 2u);
    EXPECT_EQ(alpha.certificates[0]->subject, "Alice");
    EXPECT_EQ(alpha.certificates[0]->issuer, "Test Root");
    EXPECT_EQ(alpha.certificates[0]->value, m_alice.der);
    EXPECT_EQ(alpha.certificates[1]->subject, "Test Root");
    // Lookup by id returns the same shared entry that the list holds.
    EXPECT_EQ(m_manager->FindCertificateById(alpha.certificates[1]->id), alpha.certificates[1]);
    EXPECT_EQ(m_manager->FindTokenById(alpha.id), tokens[0]);
    EXPECT_EQ(tokens[3]->name, "Delta") << "label cut at its NUL";
    EXPECT_EQ(tokens[3]->certificates[0]->subject, "Unit Bob");

    // Tokens that are not initialised, or whose information cannot be read, have no session.
    for (std::size_t i : {1u, 2u}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(tokens[i]->initialized);
        // Both get the fixed name for an uninitialised token, whatever label the script gives
        // them.
        EXPECT_EQ(tokens[i]->name, "Token(未初始化)");
        EXPECT_EQ(tokens[i]->session, 0u);
        EXPECT_THAT(tokens[i]->certificates, IsEmpty());
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tokens[1]->serial.data())),
              "SERIAL-NUMBER-02")
        << "the serial as the call wrote it";
    // Slot 4's info status is not CKR_OK, so the script writes nothing and the serial stays all
    // zero.
    EXPECT_EQ(tokens[2]->serial, (std::array<std::uint8_t, 17>{})) << "nothing written";
    // Only slots 1 and 5 hold a session.
    EXPECT_EQ(TheScript().sessions.size(), 2u);

    // The call shapes of the Linux ABI: a zeroed token information, the search template's
    // class a CK_ULONG, each read with its lengths reset.
    EXPECT_THAT(TheScript().calls, testing::Contains("C_GetSlotList(1,8)"));
    EXPECT_TRUE(TheScript().tokenInfoZeroed);
    EXPECT_TRUE(TheScript().lengthsReset);
    const std::vector<SearchAttribute>& search = TheScript().searchTemplate;
    ASSERT_EQ(search.size(), 2u);
    EXPECT_EQ(search[0].type, CKA_TOKEN);
    EXPECT_EQ(search[0].value, Bytes{CK_TRUE});
    EXPECT_EQ(search[1].type, CKA_CLASS);
    // The class CKO_CERTIFICATE (1) is passed as an eight-byte CK_ULONG whose first byte holds the
    // 1.
    EXPECT_EQ(search[1].value, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
}

// Slot 1 fails at one step while slot 2 is healthy, and only slot 2 is listed. A device error on
// the token information drops the token, unlike the CKR_TOKEN_NOT_RECOGNIZED listed as
// uninitialised above. Only the last case had already opened a session, so only it closes one.
TEST_F(TokenManagerTest, TokensThatCannotBeReadOrOpenedAreLeftOut) {
    const struct {
        const char* name;
        void (*script)(ScriptedToken*);
        std::size_t sessionsClosed;
    } cases[] = {
        {"device error", [](ScriptedToken* t) { t->infoStatus = CKR_DEVICE_ERROR; }, 0},
        {"device removed", [](ScriptedToken* t) { t->infoStatus = CKR_DEVICE_REMOVED; }, 0},
        {"no session", [](ScriptedToken* t) { t->openStatus = CKR_SESSION_COUNT; }, 0},
        {"no session information",
         [](ScriptedToken* t) { t->sessionInfoStatus = CKR_FUNCTION_FAILED; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TheScript() = {};
        TheScript().tokens[1] = Token("Alpha", "0123456789ABCDEF");
        TheScript().tokens[2] = Token("Beta", "SERIAL-NUMBER-02");
        c.script(&TheScript().tokens[1]);
        CTokenManager manager;
        ASSERT_EQ(manager.LoadPkcs11Library(QXK_SCRIPTED_MODULE_DIR), CKR_OK);
        bool changed = false;
        ASSERT_EQ(manager.RefreshSlots(&changed), CKR_OK);
        const std::vector<TokenEntryPtr> tokens = manager.TokenList();
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_EQ(tokens[0]->slotId, 2u);
        // sessions holds those the script still has open; slot 2's is the only one left.
        EXPECT_EQ(TheScript().sessions.size(), 1u) << "no session left open on slot 1";
        std::size_t closed = 0;
        for (const std::string& call : TheScript().calls)
            closed += call.starts_with("C_CloseSession");
        EXPECT_EQ(closed, c.sessionsClosed);
    }
}

// After a good refresh, a failing C_GetSlotList leaves the list, the entry ids and the
// certificates exactly as they were.
TEST_F(TokenManagerTest, AFailingSlotListChangesNothing) {
    TheScript().tokens[1] = Token("Alpha", "0123456789ABCDEF", {m_alice.der});
    Load();
    ASSERT_TRUE(Refresh());
    const TokenEntryPtr before = TokenAt(0);
    ASSERT_TRUE(before);
    const EntryId certificateId = before->certificates[0]->id;

    TheScript().slotListStatus = CKR_DEVICE_ERROR;
    TheScript().tokens[2] = Token("Beta", "SERIAL-NUMBER-02");
    // Both starting values survive, so the changed flag is written only when a refresh succeeds.
    for (bool flag : {false, true}) {
        bool changed = flag;
        EXPECT_EQ(m_manager->RefreshSlots(&changed), CKR_DEVICE_ERROR);
        EXPECT_EQ(changed, flag);
    }
    EXPECT_THAT(m_manager->TokenList(), ElementsAre(before));
    EXPECT_EQ(m_manager->FindTokenById(before->id), before);
    EXPECT_NE(m_manager->FindCertificateById(certificateId), nullptr);
    EXPECT_FALSE(before->removed);

    // More keys than the slot list holds fail the refresh the same way.
    TheScript().slotListStatus = CKR_OK;
    // Slot 1 plus slots 2 to 9 make nine tokens, one more than the eight the manager asks for. The
    // slot list answers CKR_BUFFER_TOO_SMALL and the list is kept.
    for (CK_SLOT_ID slot = 2; slot <= 9; ++slot)
        TheScript().tokens[slot] = Token("Many", "SERIAL-NUMBER-0" + std::to_string(slot));
    bool changed = false;
    EXPECT_EQ(m_manager->RefreshSlots(&changed), CKR_BUFFER_TOO_SMALL);
    EXPECT_THAT(m_manager->TokenList(), ElementsAre(before));
}

// Entries stay while their slot holds the same token, so identifiers in the tree stay good
// and sessions stay bounded by the keys present.
TEST_F(TokenManagerTest, TheSameTokensKeepTheirEntriesAndSessions) {
    // Slot 2's uninitialised token is listed without a session, so only one session exists
    // throughout.
    TheScript().tokens[1] = Token("Alpha", "0123456789ABCDEF", {m_alice.der, m_root.der});
    TheScript().tokens[2] = Token("Beta", "SERIAL-NUMBER-02");
    TheScript().tokens[2].initialized = false;
    Load();
    ASSERT_TRUE(Refresh());
    const std::vector<TokenEntryPtr> first = m_manager->TokenList();
    const std::vector<EntryId> certificates = CertificateIds(*first[0]);
    const CK_SESSION_HANDLE session = first[0]->session;

    // Unchanged refreshes report no change and open no further session.
    for (int round = 0; round < 3; ++round) EXPECT_FALSE(Refresh()) << round;
    EXPECT_EQ(m_manager->TokenList(), first);
    EXPECT_EQ(first[0]->session, session);
    EXPECT_EQ(CertificateIds(*first[0]), certificates);
    EXPECT_EQ(TheScript().Count("C_OpenSession(1,6,none)"), 1u);
    EXPECT_EQ(TheScript().sessions.size(), 1u);

    // A login state that changed behind the manager's back is a change.
    TheScript().tokens[1].state = CKS_RW_USER_FUNCTIONS;
    // The refresh reads the session state again and reports the change once. The following refresh
    // finds nothing new.
    EXPECT_TRUE(Refresh());
    EXPECT_TRUE(IsTokenLoggedIn(*first[0]));
    EXPECT_FALSE(Refresh());
}

// In each case slot 1 changes after the first refresh. The next refresh closes its old session
// once, marks the entry removed with a zero session, and keeps Beta's entry. The old ids stay
// resolvable until one more refresh drops them.
TEST_F(TokenManagerTest, AReplacedTokensSessionIsClosedAndItsEntryLeavesAtTheNextRefresh) {
    // A slot listed with a token that cannot be read counts as a change at each refresh.
    const struct {
        const char* name;
        void (*replace)(ScriptedModule*);
        // Only the device-error case, where slot 1 is still listed but cannot be read, reports a
        // change at the third refresh as well.
        bool changedAfter = false;
    } cases[] = {
        {"another serial", [](ScriptedModule* s) { s->tokens[1].serial = "FEDCBA9876543210"; }},
        {"another label", [](ScriptedModule* s) { s->tokens[1].label = "Renamed"; }},
        {"a session that no longer answers", [](ScriptedModule* s) { s->DropSessions(1); }},
        {"formatted", [](ScriptedModule* s) { s->tokens[1].initialized = false; }},
        {"the key pulled", [](ScriptedModule* s) { s->tokens.erase(1); }},
        {"a device error", [](ScriptedModule* s) { s->tokens[1].infoStatus = CKR_DEVICE_ERROR; },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TheScript() = {};
        TheScript().tokens[1] = Token("Alpha", "0123456789ABCDEF", {m_alice.der});
        TheScript().tokens[2] = Token("Beta", "SERIAL-NUMBER-02");
        CTokenManager manager;
        ASSERT_EQ(manager.LoadPkcs11Library(QXK_SCRIPTED_MODULE_DIR), CKR_OK);
        bool changed = false;
        ASSERT_EQ(manager.RefreshSlots(&changed), CKR_OK);
        const TokenEntryPtr old = manager.TokenList()[0];
        const TokenEntryPtr beta = manager.TokenList()[1];
        const CK_SESSION_HANDLE oldSession = old->session;
        const EntryId oldCertificate = old->certificates[0]->id;

        c.replace(&TheScript());
        ASSERT_EQ(manager.RefreshSlots(&changed), CKR_OK);
        EXPECT_TRUE(changed);
        EXPECT_TRUE(old->removed);
        EXPECT_EQ(old->session, 0u);
        EXPECT_EQ(TheScript().Count("C_CloseSession(" + std::to_string(oldSession) + ")"), 1u);
        EXPECT_EQ(manager.TokenList().back(), beta) << "the other key keeps its entry";
        // A new serial or label, a dropped session or formatting leaves a token in slot 1, so a
        // fresh entry with a new id leads the list. A pulled key or an unreadable token leaves
        // only Beta.
        if (manager.TokenList().size() == 2) {
            EXPECT_NE(manager.TokenList()[0]->id, old->id);
        }
        // Until the tree is rebuilt the old identifiers still resolve.
        EXPECT_EQ(manager.FindTokenById(old->id), old);
        EXPECT_NE(manager.FindCertificateById(oldCertificate), nullptr);
        std::size_t present = 0;
        // Counts the listed entries that hold a session; the script's open sessions must match
        // that count.
        for (const TokenEntryPtr& token : manager.TokenList()) present += token->session != 0;
        EXPECT_EQ(TheScript().sessions.size(), present) << "sessions bounded by the keys";

        // The third refresh forgets the removed entry and its certificate, while Beta's lookup
        // still works.
        ASSERT_EQ(manager.RefreshSlots(&changed), CKR_OK);
        EXPECT_EQ(changed, c.changedAfter);
        EXPECT_EQ(manager.FindTokenById(old->id), nullptr);
        EXPECT_EQ(manager.FindCertificateById(oldCertificate), nullptr);
        EXPECT_EQ(manager.FindTokenById(beta->id), beta);
    }
}

// Certificates are matched by value. The root keeps its entry even though it moved from second to
// first, Alice's entry resolves only until the next refresh, and Bob's entry is new.
TEST_F(TokenManagerTest, CertificatesOfUnchangedValueKeepTheirEntries) {
    TheScript().tokens[1] = Token("Alpha", "0123456789ABCDEF", {m_alice.der, m_root.der});
    Load();
    ASSERT_TRUE(Refresh());
    const TokenEntryPtr token = TokenAt(0);
    const CertEntryPtr alice = token->certificates[0];
    const CertEntryPtr root = token->certificates[1];

    TheScript().tokens[1].certificates = {{.value = m_root.der}, {.value = m_bob.der}};
    EXPECT_TRUE(Refresh());
    EXPECT_EQ(TokenAt(0), token);
    ASSERT_EQ(token->certificates.size(), 2u);
    EXPECT_EQ(token->certificates[0], root);
    EXPECT_EQ(token->certificates[1]->subject, "Unit Bob");
    EXPECT_EQ(m_manager->FindCertificateById(alice->id), alice) << "until the next refresh";
    // The same values as before, so no change is reported, and this refresh drops Alice's entry.
    EXPECT_FALSE(Refresh());
    EXPECT_EQ(m_manager->FindCertificateById(alice->id), nullptr);
    EXPECT_EQ(m_manager->FindCertificateById(root->id), root);
}

// Alice reads normally. Two objects report only a length, CK_UNAVAILABLE_INFORMATION or 70000, and
// copy nothing. Three answer CKR_BUFFER_TOO_SMALL, CKR_ATTRIBUTE_SENSITIVE and
// CKR_ATTRIBUTE_TYPE_INVALID, then CKR_GENERAL_ERROR, then Bob. The expected subjects leave out
// the two length-only objects, keep the three statuses, and show the general error ending the
// search before the last Bob.
TEST_F(TokenManagerTest, CertificatesThatCannotBeCopiedAreLeftOutAndOtherStatusesEndTheSearch) {
    auto withLength = [](CK_ULONG length) {
        ScriptedObject object;
        object.reportsOwnLength = true;
        object.valueLength = length;
        return object;
    };
    TheScript().tokens[1] = Token("Alpha", "0123456789ABCDEF");
    TheScript().tokens[1].certificates = {
        {.value = m_alice.der},
        withLength(CK_UNAVAILABLE_INFORMATION),
        withLength(70000),
        {.status = CKR_BUFFER_TOO_SMALL, .value = m_root.der},
        {.status = CKR_ATTRIBUTE_SENSITIVE, .value = m_bob.der},
        {.status = CKR_ATTRIBUTE_TYPE_INVALID, .value = m_alice.der},
        {.status = CKR_GENERAL_ERROR, .value = m_root.der},
        {.value = m_bob.der},
    };
    Load();
    ASSERT_TRUE(Refresh());
    std::vector<std::string> subjects;
    for (const CertEntryPtr& certificate : TokenAt(0)->certificates)
        subjects.push_back(certificate->subject);
    EXPECT_THAT(subjects, ElementsAre("Alice", "Test Root", "Unit Bob", "Alice"));
    // C_FindObjectsFinal is still called once, although the search stopped early.
    EXPECT_EQ(TheScript().Count("C_FindObjectsFinal(" + std::to_string(TokenAt(0)->session) + ")"),
              1u);
}

// From the table: 3 tries gives 0xC00063C3, 15 gives 0xC00063CF, and 16 falls back to
// CKR_PIN_INCORRECT. Unreadable token information gives 0xC00063C0 with tries set to 0. A null
// tries pointer gives plain CKR_PIN_INCORRECT. Locked and correct logins leave tries at 99.
TEST_F(TokenManagerTest, AWrongPinReportsTheTriesLeft) {
    const struct {
        const char* name;
        CK_RV login;
        CK_ULONG tries;
        CK_RV infoStatus;
        bool askTries;
        CK_RV expected;
        CK_ULONG expectedTries;
    } cases[] = {
        {"3 tries", CKR_PIN_INCORRECT, 3, CKR_OK, true, 0xC00063C3, 3},
        {"15 tries", CKR_PIN_INCORRECT, 15, CKR_OK, true, 0xC00063CF, 15},
        {"16 tries", CKR_PIN_INCORRECT, 16, CKR_OK, true, CKR_PIN_INCORRECT, 16},
        {"no token information", CKR_PIN_INCORRECT, 3, CKR_DEVICE_ERROR, true, 0xC00063C0, 0},
        {"nowhere for the tries", CKR_PIN_INCORRECT, 3, CKR_OK, false, CKR_PIN_INCORRECT, 99},
        {"locked", CKR_PIN_LOCKED, 0, CKR_OK, true, CKR_PIN_LOCKED, 99},
        {"right", CKR_OK, 3, CKR_OK, true, CKR_OK, 99},
    };
    TheScript().tokens[1] = Token("Alpha", "0123456789ABCDEF");
    Load();
    ASSERT_TRUE(Refresh());
    const TokenEntryPtr token = TokenAt(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the record makes calls[0] belong to this attempt.
        TheScript().calls.clear();
        TheScript().loginStatus = c.login;
        TheScript().tokens[1].triesLeft = c.tries;
        TheScript().tokens[1].infoStatus = c.infoStatus;
        std::uint8_t pin[] = {'1', '2', '3', '4', '5', '6'};
        CK_ULONG tries = 99;
        EXPECT_EQ(
            m_manager->LoginToken(pin, sizeof pin, CKU_USER, token, c.askTries ? &tries : nullptr),
            c.expected);
        EXPECT_EQ(tries, c.expectedTries);
        const std::string session = std::to_string(token->session);
        ASSERT_GE(TheScript().calls.size(), 2u);
        // Every attempt logs out first, then logs in as user type 1 with the PIN recorded as text.
        EXPECT_EQ(TheScript().calls[0], "C_Logout(" + session + ")");
        EXPECT_EQ(TheScript().calls[1], "C_Login(" + session + ",1,123456)");
    }
    // The last case, "right", left the token logged in. RefreshToken reads that back, and after
    // LogoutToken it reads the token as logged out.
    TheScript().tokens[1].infoStatus = CKR_OK;
    EXPECT_EQ(m_manager->RefreshToken(token), CKR_OK);
    EXPECT_TRUE(IsTokenLoggedIn(*token));
    EXPECT_EQ(m_manager->LogoutToken(token), CKR_OK);
    EXPECT_EQ(m_manager->RefreshToken(token), CKR_OK);
    EXPECT_FALSE(IsTokenLoggedIn(*token));
    // With the slot's sessions gone, RefreshToken answers CKR_SESSION_HANDLE_INVALID.
    TheScript().DropSessions(1);
    EXPECT_EQ(m_manager->RefreshToken(token), CKR_SESSION_HANDLE_INVALID);
}

// With two tries left, a wrong old PIN and a C_SetPIN refusal both give 0xC00063C2. An existing
// login counts as success. A locked PIN stops before C_SetPIN. The first call is always C_Login
// with the old PIN.
TEST_F(TokenManagerTest, ChangeTokenPinLogsInWithTheOldPinFirst) {
    const struct {
        const char* name;
        CK_RV login;
        CK_RV setPin;
        CK_RV expected;
        bool setsPin;
    } cases[] = {
        {"logged out", CKR_OK, CKR_OK, CKR_OK, true},
        {"already logged in", CKR_USER_ALREADY_LOGGED_IN, CKR_OK, CKR_OK, true},
        {"wrong old PIN", CKR_PIN_INCORRECT, CKR_OK, 0xC00063C2, false},
        {"refused by C_SetPIN", CKR_OK, CKR_PIN_INCORRECT, 0xC00063C2, true},
        {"locked", CKR_PIN_LOCKED, CKR_OK, CKR_PIN_LOCKED, false},
    };
    TheScript().tokens[1] = Token("Alpha", "0123456789ABCDEF");
    TheScript().tokens[1].triesLeft = 2;
    Load();
    ASSERT_TRUE(Refresh());
    const TokenEntryPtr token = TokenAt(0);
    const std::string session = std::to_string(token->session);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TheScript().calls.clear();
        TheScript().loginStatus = c.login;
        TheScript().setPinStatus = c.setPin;
        std::uint8_t oldPin[] = {'O', 'l', 'd', '1', '2', '3'};
        std::uint8_t newPin[] = {'N', 'e', 'w', '1', '2', '3', '4'};
        CK_ULONG tries = 0;
        EXPECT_EQ(
            m_manager->ChangeTokenPin(oldPin, sizeof oldPin, newPin, sizeof newPin, token, &tries),
            c.expected);
        EXPECT_EQ(TheScript().calls[0], "C_Login(" + session + ",1,Old123)");
        // C_SetPIN receives the old and the new PIN on the same session.
        EXPECT_EQ(TheScript().Count("C_SetPIN(" + session + ",Old123,New1234)"),
                  c.setsPin ? 1u : 0u);
    }
}

// A serial with only letters, digits, blanks and whitespace controls is shown as text. A NUL, a
// hyphen or bytes such as FF and FE turn all 16 bytes into uppercase hexadecimal, two digits each:
// '0' gives 30 and '-' gives 2D.
TEST(FormatSerialNumber, TextWhenPrintableElseHexadecimal) {
    const struct {
        std::string serial;
        std::string shown;
    } cases[] = {
        {"0123456789ABCDEF", "0123456789ABCDEF"},
        {"Key serial 0042 ", "Key serial 0042 "},
        {"tabs\there\r\nand\v\f", "tabs\there\r\nand\v\f"},
        {std::string("0123456789ABCDE\0", 16), "30313233343536373839414243444500"},
        {"0123-4567-89ABCD", "303132332D343536372D383941424344"},
        {"\xFF\xFE"
         "0123456789abcd",
         "FFFE3031323334353637383961626364"},
    };
    for (const auto& c : cases) {
        // FormatSerialNumber takes only a pointer, so every case must hold exactly the 16 bytes it
        // reads.
        ASSERT_EQ(c.serial.size(), 16u);
        EXPECT_EQ(FormatSerialNumber(reinterpret_cast<const std::uint8_t*>(c.serial.data())),
                  c.shown);
    }
}
