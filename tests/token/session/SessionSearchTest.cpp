// The object search of a session: what each session state sees, the search's own rules,
// results handed out over several calls, a search that outlives the objects it found, and
// new objects and copies joining the token or the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "token/SessionObjectFixture.h"
#include "token/objects/ObjectQueries.h"

namespace {

// The card of the fixture: public data, three public keys and the certified pair's
// certificate; private data, three private keys and four CONTAINER objects.
constexpr CK_ULONG kPublicTokenObjects = 5;
// The private data, three private keys and four CONTAINER objects.
constexpr CK_ULONG kPrivateTokenObjects = 8;

class SessionSearch : public SessionObjectFixture {
protected:
    void SetUp() override {
        SessionObjectFixture::SetUp();
        // Every test starts from the fixture's prepared card.
        ASSERT_NO_FATAL_FAILURE(PrepareCard());
    }

    // Every handle of one search, taken maxCount at a time.
    static std::vector<CK_OBJECT_HANDLE> Search(ISession* session, CObjectTemplate& attributes,
                                                CK_ULONG maxCount = 64) {
        // Ends when a call returns no handles. With maxCount 1 and 13 matches, that takes 14
        // calls.
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(session->FindObjectsInit(attributes.Data(), attributes.Count()), CKR_OK);
        for (;;) {
            std::vector<CK_OBJECT_HANDLE> part(maxCount);
            CK_ULONG count = 0;
            EXPECT_EQ(session->FindObjects(part.data(), maxCount, &count), CKR_OK);
            if (count == 0) break;
            found.insert(found.end(), part.begin(), part.begin() + count);
        }
        EXPECT_EQ(session->FindObjectsFinal(), CKR_OK);
        return found;
    }
};

TEST_F(SessionSearch, PrivateObjectsOnlyInAUsersSession) {
    struct Case {
        const char* name;
        CK_FLAGS flags;
        CK_USER_TYPE login;  // CK_UNAVAILABLE_INFORMATION: nobody
        CK_ULONG found;      // of every token object
    };
    // The SO sees only the five public objects, like a public session.
    const Case cases[] = {
        {"read-only public", kRO, CK_UNAVAILABLE_INFORMATION, kPublicTokenObjects},
        {"read-write public", kRW, CK_UNAVAILABLE_INFORMATION, kPublicTokenObjects},
        {"read-only user", kRO, CKU_USER, kPublicTokenObjects + kPrivateTokenObjects},
        {"read-write user", kRW, CKU_USER, kPublicTokenObjects + kPrivateTokenObjects},
        {"security officer", kRW, CKU_SO, kPublicTokenObjects},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ISession* session = Open(m_pToken, c.flags);
        ASSERT_NE(session, nullptr);
        if (c.login != CK_UNAVAILABLE_INFORMATION) {
            ASSERT_EQ(Login(session, c.login, c.login == CKU_SO ? kSoPin : kUserPin), CKR_OK);
        }
        CObjectTemplate everything;
        // An empty template matches every object the session may see.
        EXPECT_EQ(Search(session, everything).size(), c.found);
        CObjectTemplate privateOnes;
        privateOnes.Bool(CKA_PRIVATE, true);
        // 8 private objects in a user session, none otherwise.
        EXPECT_EQ(Search(session, privateOnes).size(), c.found - kPublicTokenObjects);
        if (c.login != CK_UNAVAILABLE_INFORMATION) {
            // Logged out before the close, so the next case starts without a login.
            EXPECT_EQ(session->Logout(), CKR_OK);
        }
        EXPECT_EQ(m_pToken->CloseSession(session), QXR_OK);
    }
}

TEST_F(SessionSearch, OneSearchAtATimeWithItsOwnArguments) {
    ISession* session = Open(m_pToken, kRO);
    ASSERT_NE(session, nullptr);
    CK_OBJECT_HANDLE handles[4] = {};
    // Preset to 7 to show that a refused call resets it to 0.
    CK_ULONG count = 7;
    EXPECT_EQ(session->FindObjects(handles, 4, &count), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(session->FindObjectsFinal(), CKR_OPERATION_NOT_INITIALIZED);

    CObjectTemplate vendorClass;
    // A vendor-defined class is refused at init, and no search starts, as the init at 613
    // succeeds.
    vendorClass.ULong(CKA_CLASS, CKO_VENDOR_DEFINED | 1);
    EXPECT_EQ(session->FindObjectsInit(vendorClass.Data(), vendorClass.Count()),
              CKR_ATTRIBUTE_VALUE_INVALID);

    CObjectTemplate data;
    data.ULong(CKA_CLASS, CKO_DATA);
    ASSERT_EQ(session->FindObjectsInit(data.Data(), data.Count()), CKR_OK);
    // Only one search runs at a time.
    EXPECT_EQ(session->FindObjectsInit(data.Data(), data.Count()), CKR_OPERATION_ACTIVE);
    // Each bad argument is refused and leaves the search active, so the call at 618 still
    // succeeds.
    EXPECT_EQ(session->FindObjects(handles, 0, &count), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(session->FindObjects(nullptr, 4, &count), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(session->FindObjects(handles, 4, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(session->FindObjects(handles, 4, &count), CKR_OK);
    // A read-only public session sees only the public data object.
    ASSERT_EQ(count, 1u) << "only the public data object";
    EXPECT_TRUE(ObjectOfHandle(handles[0])->IsMatch(data.Data(), data.Count()));
    EXPECT_EQ(session->FindObjectsFinal(), CKR_OK);
    // Once finalized, a new search may start.
    EXPECT_EQ(session->FindObjectsInit(data.Data(), data.Count()), CKR_OK) << "after the end";
    EXPECT_EQ(session->FindObjectsFinal(), CKR_OK);
}

TEST_F(SessionSearch, ResultsSpreadOverSeveralCalls) {
    ISession* session = Open(m_pToken, kRO);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    CObjectTemplate everything;
    // All 13 objects come in one call.
    const std::vector<CK_OBJECT_HANDLE> atOnce = Search(session, everything);
    ASSERT_EQ(atOnce.size(), kPublicTokenObjects + kPrivateTokenObjects);
    // 12 leaves one handle for a second call. Each size must give the same handles in the same
    // order.
    for (CK_ULONG maxCount : {1ul, 3ul, 12ul}) {
        SCOPED_TRACE(maxCount);
        EXPECT_EQ(Search(session, everything, maxCount), atOnce);
    }
    EXPECT_EQ(std::set(atOnce.begin(), atOnce.end()).size(), atOnce.size()) << "no repeats";
}

// Another session destroys a private key the search found: its public key and certificate
// leave memory with it, and the search passes over all three.
TEST_F(SessionSearch, ASearchPassesOverObjectsDestroyedMeanwhile) {
    ISession* searching = Open(m_pToken, kRO);
    ISession* destroying = Open(m_pToken, kRW);
    ASSERT_TRUE(searching && destroying);
    ASSERT_EQ(Login(destroying, CKU_USER, kUserPin), CKR_OK);
    CObjectTemplate everything;
    const std::vector<CK_OBJECT_HANDLE> before = Search(searching, everything);

    CObjectTemplate certified;
    certified.Text(CKA_LABEL, kCertifiedContainer);
    // The three objects share the certified container's label.
    const std::vector<IObject*> pair = TokenObjects(certified);
    ASSERT_EQ(pair.size(), 3u) << "the private key, its public key and its certificate";
    std::set<CK_OBJECT_HANDLE> gone;
    // Handles are taken now, since the objects leave memory with the destroy.
    for (IObject* object : pair) gone.insert(object->GetHandle());

    ASSERT_EQ(searching->FindObjectsInit(everything.Data(), everything.Count()), CKR_OK);
    CK_OBJECT_HANDLE first = 0;
    CK_ULONG count = 0;
    // Takes one handle, so the search is under way when the destroy happens.
    ASSERT_EQ(searching->FindObjects(&first, 1, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(gone.count(first), 0u) << "the fixture's card lists the pair later";
    IObject* privateKey = nullptr;
    for (IObject* object : pair)
        if (ObjectClassOf(*object) == CKO_PRIVATE_KEY) privateKey = object;
    ASSERT_NE(privateKey, nullptr);
    // Destroys the private key through the other session while the search is open.
    ASSERT_EQ(destroying->DestroyObject(privateKey), CKR_OK);

    // Room for the whole earlier result, so everything left comes in one call.
    std::vector<CK_OBJECT_HANDLE> rest(before.size());
    ASSERT_EQ(searching->FindObjects(rest.data(), rest.size(), &count), CKR_OK);
    rest.resize(count);
    EXPECT_EQ(searching->FindObjectsFinal(), CKR_OK);
    // The earlier result minus the handle already taken and the three destroyed objects.
    std::vector<CK_OBJECT_HANDLE> expected;
    for (CK_OBJECT_HANDLE handle : before)
        if (handle != first && !gone.count(handle)) expected.push_back(handle);
    EXPECT_EQ(rest, expected);
    // Every handle still given out resolves to a live object.
    for (CK_OBJECT_HANDLE handle : rest) EXPECT_NE(ObjectOfHandle(handle), nullptr);
}

TEST_F(SessionSearch, ACopyAskedForTheTokenStaysInTheSessionBesideItsSource) {
    ISession* session = Open(m_pToken, kRW);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(Login(session, CKU_USER, kUserPin), CKR_OK);
    // A public session data object labelled "memo".
    CObjectTemplate source = DataTemplate("memo", false, false);
    CK_OBJECT_HANDLE sourceHandle = 0;
    ASSERT_EQ(session->CreateObject(source.Data(), source.Count(), &sourceHandle), CKR_OK);
    IObject* original = ObjectOfHandle(sourceHandle);
    ASSERT_NE(original, nullptr);

    CK_BBOOL onToken = CK_TRUE;
    const CK_ATTRIBUTE toToken{CKA_TOKEN, &onToken, 1};
    CK_OBJECT_HANDLE copyHandle = 0;
    // The copy asks for CKA_TOKEN true but still gets its own handle.
    ASSERT_EQ(session->CopyObject(original, &toToken, 1, &copyHandle), CKR_OK);
    ASSERT_NE(copyHandle, sourceHandle);
    // Neither the copy nor its source appears in the token's object list.
    const std::list<IObject*>& tokenObjects = m_pToken->GetTokenObjectList(0);
    IObject* copy = ObjectOfHandle(copyHandle);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::find(tokenObjects.begin(), tokenObjects.end(), copy), tokenObjects.end());
    EXPECT_EQ(std::find(tokenObjects.begin(), tokenObjects.end(), original), tokenObjects.end());

    CObjectTemplate memo;
    memo.Text(CKA_LABEL, "memo");
    CObjectTemplate tokenMemo;
    tokenMemo.Text(CKA_LABEL, "memo").Bool(CKA_TOKEN, true);
    // The source and the copy are both found by label.
    EXPECT_EQ(Search(session, memo).size(), 2u);
    // With CKA_TOKEN true, the search finds neither, so the copy does not claim to be on the
    // token.
    EXPECT_TRUE(Search(session, tokenMemo).empty()) << "the copy says where it is";
    EXPECT_FALSE(HasDataObject("memo")) << "a copy lives in memory only";
}

TEST_F(SessionSearch, ANewObjectThatDoesNotFitTheSessionNeverReachesTheCard) {
    struct Case {
        const char* name;
        CK_FLAGS flags;
        bool isPrivate, token;
        CK_RV created;
    };
    // Only the last case may create anything, and only it reaches the card.
    const Case cases[] = {
        {"token object, read-only session", kRO, false, true, CKR_SESSION_READ_ONLY},
        {"private object, public session", kRW, true, false, CKR_USER_NOT_LOGGED_IN},
        {"private token object, public session", kRW, true, true, CKR_USER_NOT_LOGGED_IN},
        {"public token object, read-write session", kRW, false, true, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ISession* session = Open(m_pToken, c.flags);
        ASSERT_NE(session, nullptr);
        CObjectTemplate data = DataTemplate(c.name, c.isPrivate, c.token);
        // Preset to 99 so a refused create must be seen to zero it.
        CK_OBJECT_HANDLE handle = 99;
        EXPECT_EQ(session->CreateObject(data.Data(), data.Count(), &handle), c.created);
        EXPECT_EQ(handle != 0, c.created == CKR_OK);
        // The card holds the object only for a token object that was created.
        EXPECT_EQ(HasDataObject(c.name), c.created == CKR_OK && c.token);
        EXPECT_EQ(m_pToken->CloseSession(session), QXR_OK);
    }
}

}  // namespace
