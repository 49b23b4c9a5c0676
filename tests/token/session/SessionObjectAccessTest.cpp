// Who may reach which object: get, set, copy from and destroy, for session and token
// objects of every kind, in every session state, with the card as the witness of what a
// destroy removed.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "softcrypto/OpenSslOracle.h"
#include "token/SessionObjectFixture.h"

namespace {

// Five session kinds come first, then six token kinds. IsSessionTarget relies on this order by
// comparing with TokenPublicData, and NameOf relies on it by indexing kNames with the enumerator
// value.
enum class Target {
    SessionPublicData,
    SessionPrivateData,
    SessionCertificate,
    SessionPublicKey,
    SessionPrivateKey,
    TokenPublicData,
    TokenPrivateData,
    TokenCertificate,
    TokenPublicKey,
    TokenPrivateKey,
    TokenContainer,
};

// Indexes kNames by the enumerator's value, so the eleven names must stay in the order of Target.
const char* NameOf(Target target) {
    constexpr const char* kNames[] = {
        "session public data", "session private data", "session certificate", "session public key",
        "session private key", "token public data",    "token private data",  "token certificate",
        "token public key",    "token private key",    "token CONTAINER"};
    return kNames[static_cast<int>(target)];
}

// Meant for token targets only. Any other target, session targets included, falls to the default
// and yields CardObject::Container. The test calls it only after ruling session targets out.
CardObject CardObjectOf(Target target) {
    switch (target) {
        case Target::TokenPublicData:
            return CardObject::PublicData;
        case Target::TokenPrivateData:
            return CardObject::PrivateData;
        case Target::TokenCertificate:
            return CardObject::Certificate;
        case Target::TokenPublicKey:
            return CardObject::PublicKey;
        case Target::TokenPrivateKey:
            return CardObject::PrivateKey;
        default:
            return CardObject::Container;
    }
}

// True for the five session kinds, because they are declared before TokenPublicData.
bool IsSessionTarget(Target target) { return target < Target::TokenPublicData; }

// Each enumerator indexes kStates and every Answers and Kept array, and STATE_COUNT sizes them
// all.
enum SessionState { RO_PUBLIC, RW_PUBLIC, RO_USER, RW_USER, RW_SO, STATE_COUNT };

// flags go to Open, login is performed unless it is CK_UNAVAILABLE_INFORMATION, and state is what
// State(session) must report afterwards.
struct StateCase {
    const char* name;
    CK_FLAGS flags;
    CK_USER_TYPE login;  // CK_UNAVAILABLE_INFORMATION: nobody
    CK_STATE state;
};

// Rows are listed in SessionState order, because GetParam() indexes this table directly.
const StateCase kStates[STATE_COUNT] = {
    {"ReadOnlyPublic", CKF_SERIAL_SESSION, CK_UNAVAILABLE_INFORMATION, CKS_RO_PUBLIC_SESSION},
    {"ReadWritePublic", CKF_SERIAL_SESSION | CKF_RW_SESSION, CK_UNAVAILABLE_INFORMATION,
     CKS_RW_PUBLIC_SESSION},
    {"ReadOnlyUser", CKF_SERIAL_SESSION, CKU_USER, CKS_RO_USER_FUNCTIONS},
    {"ReadWriteUser", CKF_SERIAL_SESSION | CKF_RW_SESSION, CKU_USER, CKS_RW_USER_FUNCTIONS},
    {"ReadWriteSO", CKF_SERIAL_SESSION | CKF_RW_SESSION, CKU_SO, CKS_RW_SO_FUNCTIONS},
};

// The answers of one object in the five states, in the order of kStates.
using Answers = std::array<CK_RV, STATE_COUNT>;
// Whether the card still holds a token object after the destroy.
using Kept = std::array<bool, STATE_COUNT>;

// A token's private data object is in memory only while the user is logged in: the token
// reads it at the login and forgets it, wiped, at the logout.
bool IsHeld(Target target, SessionState state) {
    // Every target is held except TokenPrivateData, and that one only in RO_USER and RW_USER. So
    // in RW_SO, for example, it resolves to nothing.
    return target != Target::TokenPrivateData || state == RO_USER || state == RW_USER;
}

// Short names keep the answer tables readable, one column per state from RO_PUBLIC to RW_SO.
constexpr CK_RV OK = CKR_OK;
constexpr CK_RV NLI = CKR_USER_NOT_LOGGED_IN;
constexpr CK_RV SRO = CKR_SESSION_READ_ONLY;
constexpr CK_RV ARO = CKR_ATTRIBUTE_READ_ONLY;  // a container object keeps its label
constexpr Answers kAll = {OK, OK, OK, OK, OK};
// Only the two user states answer OK; the SO state answers NLI like a public one.
constexpr Answers kUserOnly = {NLI, NLI, OK, OK, NLI};
constexpr Answers kReadWrite = {SRO, OK, SRO, OK, OK};
// Not logged in as user gives NLI even in a read-only session, e.g. RO_PUBLIC gives NLI; a
// read-only user session gives SRO.
constexpr Answers kReadWriteUser = {NLI, NLI, SRO, OK, NLI};
// Differs from kReadWriteUser in RO_PUBLIC only, where the read-only check answers first: SRO
// rather than NLI.
constexpr Answers kRemoveUserOnly = {SRO, NLI, SRO, OK, NLI};
// Columns line up with kReadWrite: the card keeps the object exactly where the destroy is refused
// with SRO.
constexpr Kept kKeptUnlessReadWrite = {true, false, true, false, false};
constexpr Kept kKeptUnlessUser = {true, true, true, false, true};
// All false. Session rows never consult it, because their destroy check returns before the card is
// asked.
constexpr Kept kNoCard = {};

// One object's expected answer to each operation, each array indexed by SessionState.
struct AccessRow {
    Target target;
    Answers get, set, copy, destroy;
    Kept kept;
};

// A read-only session destroys no token object, a certificate included: it answers
// CKR_SESSION_READ_ONLY where the object used to stay behind an answer of 0. Private
// objects, and CONTAINER objects whose destroy deletes a container with its private keys,
// answer only a read-write user's session.
const AccessRow kAccess[] = {
    {Target::SessionPublicData, kAll, kAll, kAll, kAll, kNoCard},
    {Target::SessionPrivateData, kUserOnly, kUserOnly, kUserOnly, kAll, kNoCard},
    {Target::SessionCertificate, kAll, kAll, kAll, kAll, kNoCard},
    {Target::SessionPublicKey, kAll, kAll, kAll, kAll, kNoCard},
    {Target::SessionPrivateKey, kUserOnly, kUserOnly, kUserOnly, kAll, kNoCard},
    {Target::TokenPublicData, kAll, kReadWrite, kAll, kReadWrite, kKeptUnlessReadWrite},
    {Target::TokenPrivateData, kUserOnly, kReadWriteUser, kUserOnly, kRemoveUserOnly,
     kKeptUnlessUser},
    {Target::TokenCertificate, kAll, kReadWrite, kAll, kReadWrite, kKeptUnlessReadWrite},
    {Target::TokenPublicKey, kAll, kReadWrite, kAll, kReadWrite, kKeptUnlessReadWrite},
    {Target::TokenPrivateKey, kUserOnly, kReadWriteUser, kUserOnly, kRemoveUserOnly,
     kKeptUnlessUser},
    {Target::TokenContainer,
     kUserOnly,
     {NLI, NLI, SRO, ARO, NLI},
     kUserOnly,
     kRemoveUserOnly,
     kKeptUnlessUser},
};

// Each instance runs once per SessionState, and m_sessionHandles records the session objects it
// creates.
class SessionObjectAccess : public SessionObjectFixture,
                            public testing::WithParamInterface<SessionState> {
protected:
    // Session objects of every kind, made while the user is logged in and kept after.
    void MakeSessionObjects(ISession* session) {
        // Private session objects need a user login to be created. The logout at the end then
        // leaves the test free to log in as its state demands.
        ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
        // The two flags are the private and token settings, as elsewhere in these tests; both
        // session data objects stay off the card.
        CObjectTemplate publicData = DataTemplate("session public", false, false);
        CObjectTemplate privateData = DataTemplate("session private", true, false);
        // The issued root supplies the subject and DER value of the session certificate.
        const IssuedCertificate root = IssueRoot("Session certificate");
        CObjectTemplate certificate;
        certificate.ULong(CKA_CLASS, CKO_CERTIFICATE)
            .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .Text(CKA_LABEL, "session certificate")
            .Bytes(CKA_SUBJECT, root.subject)
            .Bytes(CKA_VALUE, root.der);
        // One OpenSSL RSA key backs both the public and the private session key objects.
        const RsaKeyItems key = GenerateOpenSslKey(1024);
        CObjectTemplate publicKey;
        publicKey.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
            .ULong(CKA_KEY_TYPE, CKK_RSA)
            .Text(CKA_LABEL, "session public key")
            .Bytes(CKA_MODULUS, key.n)
            .Bytes(CKA_PUBLIC_EXPONENT, key.e);
        CObjectTemplate privateKey;
        privateKey.ULong(CKA_CLASS, CKO_PRIVATE_KEY)
            .ULong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_PRIVATE, true)
            .Text(CKA_LABEL, "session private key")
            .Bytes(CKA_MODULUS, key.n)
            .Bytes(CKA_PUBLIC_EXPONENT, key.e)
            .Bytes(CKA_PRIVATE_EXPONENT, key.d)
            .Bytes(CKA_PRIME_1, key.p)
            .Bytes(CKA_PRIME_2, key.q)
            .Bytes(CKA_EXPONENT_1, key.dP)
            .Bytes(CKA_EXPONENT_2, key.dQ)
            .Bytes(CKA_COEFFICIENT, key.qInv);
        // The pointers refer to the local templates above, so they are valid only inside this
        // function.
        const std::pair<Target, CObjectTemplate*> made[] = {
            {Target::SessionPublicData, &publicData},
            {Target::SessionPrivateData, &privateData},
            {Target::SessionCertificate, &certificate},
            {Target::SessionPublicKey, &publicKey},
            {Target::SessionPrivateKey, &privateKey}};
        for (const auto& [target, attributes] : made) {
            CK_OBJECT_HANDLE handle = 0;
            ASSERT_EQ(session->CreateObject(attributes->Data(), attributes->Count(), &handle),
                      CKR_OK)
                << NameOf(target);
            // Resolve later finds each session object through this handle.
            m_sessionHandles[target] = handle;
        }
        // The objects outlive the logout, so private ones exist even in states where they may not
        // be reached.
        ASSERT_EQ(session->Logout(), CKR_OK);
    }

    // Session targets go through the stored handles. The map's operator[] yields 0 for a target
    // never stored. Token targets come from the token's in-memory object for the matching card
    // kind.
    IObject* Resolve(Target target) {
        if (IsSessionTarget(target)) return ObjectOfHandle(m_sessionHandles[target]);
        return TokenObject(CardObjectOf(target));
    }

    std::map<Target, CK_OBJECT_HANDLE> m_sessionHandles;
};

TEST_P(SessionObjectAccess, EachObjectAnswersByTheSessionState) {
    // The parameter picks both the state row here and the expected answer column in every
    // AccessRow below.
    const StateCase& state = kStates[GetParam()];
    ASSERT_NO_FATAL_FAILURE(PrepareCard());
    ISession* session = Open(m_pToken, state.flags);
    ASSERT_NE(session, nullptr);
    // Must precede the state's own login, because it logs the user in and out itself.
    ASSERT_NO_FATAL_FAILURE(MakeSessionObjects(session));
    if (state.login != CK_UNAVAILABLE_INFORMATION) {
        // The SO logs in with kSoPin and the user with kUserPin; public states skip the login.
        ASSERT_EQ(Login(session, state.login, state.login == CKU_SO ? kSoPin : kUserPin), CKR_OK);
    }
    // Checks the reached state before any object is tried, so a wrong answer below cannot come
    // from a wrong state.
    ASSERT_EQ(State(session), state.state);

    // Reading, setting and copying change nothing that a later row depends on: the label is
    // set to what it is, and copies are session objects.
    const auto sessionState = static_cast<SessionState>(GetParam());
    for (const AccessRow& row : kAccess) {
        SCOPED_TRACE(NameOf(row.target));
        IObject* object = Resolve(row.target);
        // An object not held must not resolve at all, so its get, set and copy are not tried.
        if (!IsHeld(row.target, sessionState)) {
            EXPECT_EQ(object, nullptr);
            continue;
        }
        ASSERT_NE(object, nullptr);
        // The buffer starts zeroed, so a refused read can be seen to leave it empty.
        char label[kObjectLabelSize] = {};
        CK_ATTRIBUTE read{CKA_LABEL, label, sizeof label};
        EXPECT_EQ(session->GetAttributeValue(object, &read, 1), row.get[GetParam()]);
        // After a refusal, the label is taken straight from the object, bypassing the session.
        // That way the set below writes back the label the object already has.
        if (row.get[GetParam()] != CKR_OK) {
            EXPECT_EQ(label[0], '\0') << "nothing is read";
            object->GetAttributeValue(&read, 1);
        }
        // Uses the length the read reported, not the buffer size, so the label is written back
        // byte for byte.
        const CK_ATTRIBUTE same{CKA_LABEL, label, read.ulValueLen};
        EXPECT_EQ(session->SetAttributeValue(Resolve(row.target), &same, 1), row.set[GetParam()]);
        CK_BBOOL inSession = CK_FALSE;
        // CKA_TOKEN false makes every successful copy a session object, so copies never reach the
        // card or the token's object list.
        const CK_ATTRIBUTE toSession{CKA_TOKEN, &inSession, 1};
        CK_OBJECT_HANDLE copy = 0;
        EXPECT_EQ(session->CopyObject(Resolve(row.target), &toSession, 1, &copy),
                  row.copy[GetParam()]);
        // A handle is given out exactly when the copy succeeds.
        EXPECT_EQ(copy != 0, row.copy[GetParam()] == CKR_OK);
    }
    // Destroys run in a second pass, after every row has been read, set and copied.
    for (const AccessRow& row : kAccess) {
        SCOPED_TRACE(NameOf(row.target));
        IObject* object = Resolve(row.target);
        if (!IsHeld(row.target, sessionState)) {
            // A private data object not held in memory must still be on the card, since nothing in
            // this state could reach it.
            EXPECT_TRUE(OnCard(CardObjectOf(row.target)));
            continue;
        }
        ASSERT_NE(object, nullptr);
        const CK_RV destroyed = session->DestroyObject(object);
        EXPECT_EQ(destroyed, row.destroy[GetParam()]);
        if (IsSessionTarget(row.target)) {
            // Every session row expects OK in every state, so the handle must no longer resolve.
            EXPECT_EQ(ObjectOfHandle(m_sessionHandles[row.target]), nullptr);
            continue;
        }
        // The card is the witness. For TokenPublicData, RO_PUBLIC answers SRO and kept is true,
        // while RW_PUBLIC answers OK and kept is false.
        EXPECT_EQ(OnCard(CardObjectOf(row.target)), row.kept[GetParam()]);
        // The token keeps its in-memory object exactly when the destroy was refused.
        EXPECT_EQ(TokenObject(CardObjectOf(row.target)) != nullptr, destroyed != CKR_OK)
            << "the token's list follows the card";
    }
}

INSTANTIATE_TEST_SUITE_P(States, SessionObjectAccess,
                         testing::Values(RO_PUBLIC, RW_PUBLIC, RO_USER, RW_USER, RW_SO),
                         [](const testing::TestParamInfo<SessionState>& info) {
                             // Names each instance after its kStates row, e.g. "ReadWriteSO".
                             return std::string(kStates[info.param].name);
                         });

}  // namespace
