// The object functions with logic of their own: templates and outputs checked before the
// session sees them, an object's size, and the session's own objects destroyed by handle.
#include "pkcs11/SessionCalls.h"

using testing::_;
using testing::Return;

// Every case's return code is taken while the array below is being built, so all seven calls run,
// in order, before any check. The expectations set here must therefore come first.
TEST_F(SessionCalls, CreateAndCopyCheckTheirTemplatesAndOutputsTheSourceFirst) {
    // With Times(0) on both session methods, a refused case that is still passed on to the session
    // fails the test, even if it also returns the expected code.
    EXPECT_CALL(*m_pSession, CreateObject(_, _, _)).Times(0);
    EXPECT_CALL(*m_pSession, CopyObject(_, _, _, _)).Times(0);
    struct Case {
        const char* what;
        CK_RV rv;
        CK_RV expected;
    };
    // The cases fix the order of checks. A zero session handle wins over null arguments. An
    // unknown source object wins over a missing template and output. A template pointer with a
    // count of 0 gives CKR_TEMPLATE_INCOMPLETE rather than CKR_ARGUMENTS_BAD.
    const Case cases[] = {
        {"create without a template", C_CreateObject(m_hSession, nullptr, kAttributeCount, &m_hNew),
         CKR_ARGUMENTS_BAD},
        {"create with no attributes", C_CreateObject(m_hSession, m_attributes, 0, &m_hNew),
         CKR_TEMPLATE_INCOMPLETE},
        {"create into nothing", C_CreateObject(m_hSession, m_attributes, kAttributeCount, nullptr),
         CKR_ARGUMENTS_BAD},
        {"create in no session", C_CreateObject(0, nullptr, 0, nullptr),
         CKR_SESSION_HANDLE_INVALID},
        {"copy an unknown object with no template",
         C_CopyObject(m_hSession, kUnknown, nullptr, 0, nullptr), CKR_OBJECT_HANDLE_INVALID},
        {"copy without a template",
         C_CopyObject(m_hSession, kFirst, nullptr, kAttributeCount, &m_hNew), CKR_ARGUMENTS_BAD},
        {"copy into nothing",
         C_CopyObject(m_hSession, kFirst, m_attributes, kAttributeCount, nullptr),
         CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rv, c.expected) << c.what;
    // This checks now that nothing reached the session, and it removes the Times(0) rules so that
    // the CopyObject expectation below is the only one left to match.
    testing::Mock::VerifyAndClearExpectations(m_pSession);

    // No attributes to change: a plain copy.
    EXPECT_CALL(*m_pSession, CopyObject(&m_first, nullptr, 0, &m_hNew)).WillOnce(Return(CKR_OK));
    // Unlike create, copy takes a null template with a count of 0. The session is given the object
    // for kFirst (&m_first), not the handle.
    EXPECT_EQ(C_CopyObject(m_hSession, kFirst, nullptr, 0, &m_hNew), CKR_OK);
}

TEST_F(SessionCalls, ObjectSizeComesFromTheObjectIntoAPlaceThatExists) {
    // The lambda plays the object's own answer. The size only reaches the caller if the C function
    // passes the caller's pointer through to the object.
    EXPECT_CALL(m_first, GetObjectSize(_)).WillOnce([](CK_ULONG* size) {
        *size = 1412;
        return CKR_OK;
    });
    CK_ULONG size = 0;
    ASSERT_EQ(C_GetObjectSize(m_hSession, kFirst, &size), CKR_OK);
    EXPECT_EQ(size, 1412u);

    // From here on the object must not be asked at all. A null output, an unknown object handle
    // and session handle 0 are all refused before it is asked.
    EXPECT_CALL(m_first, GetObjectSize(_)).Times(0);
    EXPECT_EQ(C_GetObjectSize(m_hSession, kFirst, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetObjectSize(m_hSession, kUnknown, &size), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_GetObjectSize(0, kFirst, &size), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SessionCalls, DestroyObjectLooksForAnUnknownHandleAmongTheSessionsOwnObjects) {
    // The object's refusal to go comes back through the session.
    EXPECT_CALL(*m_pSession, DestroyObject(&m_first)).WillOnce(Return(0xC0006A84));
    // The session's raw status is not passed through as is; the caller gets CKR_DEVICE_MEMORY.
    EXPECT_EQ(C_DestroyObject(m_hSession, kFirst), CKR_DEVICE_MEMORY);
    testing::Mock::VerifyAndClearExpectations(m_pSession);

    EXPECT_CALL(*m_pSession, DestroyObject(_)).Times(0);
    // A handle that names none of the token's objects is looked up with FindSessionObject(handle,
    // 1), and DestroyObject is not called. The lookup's own answer is what the caller gets: CKR_OK
    // here.
    EXPECT_CALL(*m_pSession, FindSessionObject(kUnknown, 1)).WillOnce(Return(CKR_OK));
    EXPECT_EQ(C_DestroyObject(m_hSession, kUnknown), CKR_OK);
    EXPECT_CALL(*m_pSession, FindSessionObject(0, 1)).WillOnce(Return(CKR_OBJECT_HANDLE_INVALID));
    // Handle 0 takes the same path, so the session's CKR_OBJECT_HANDLE_INVALID comes back
    // unchanged.
    EXPECT_EQ(C_DestroyObject(m_hSession, 0), CKR_OBJECT_HANDLE_INVALID);
    testing::Mock::VerifyAndClearExpectations(m_pSession);

    // No session handle is that wide: the low half must not name another object.
    EXPECT_CALL(*m_pSession, FindSessionObject(_, _)).Times(0);
    // (1 << 32) | kUnknown has the same low 32 bits as kUnknown. Because FindSessionObject is
    // expected zero times, the handle must be refused as it stands, not truncated and looked up.
    EXPECT_EQ(C_DestroyObject(m_hSession, CK_OBJECT_HANDLE{1} << 32 | kUnknown),
              CKR_OBJECT_HANDLE_INVALID);
}
