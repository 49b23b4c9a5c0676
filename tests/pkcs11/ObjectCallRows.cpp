// The object and search functions in the table of functions that hand their call to a session.
#include "pkcs11/SessionCalls.h"

using testing::Return;

// Each row gives a function name, a flag that is 1 exactly for the functions taking an object
// handle, a lambda that sets the session's expectation, and a lambda that makes the C_ call with
// the session and object handles.
std::vector<SessionCalls::Row> SessionCalls::ObjectRows() {
    // Member addresses are copied into locals so the [=] lambdas hold the pointers themselves;
    // gmock compares pointer arguments by address, so each expectation matches only if the module
    // forwards the caller's own array and out-pointers.
    CK_ATTRIBUTE* attrs = m_attributes;
    CK_OBJECT_HANDLE* hNew = &m_hNew;
    CK_OBJECT_HANDLE* found = m_found;
    CK_ULONG* foundCount = &m_foundCount;
    return {
        {"C_CreateObject", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // WillOnce fails the test on a missing or a second call; the session returns rv, so
             // the C_ call's result can be compared with it.
             EXPECT_CALL(s, CreateObject(attrs, kAttributeCount, hNew)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_CreateObject(h, attrs, kAttributeCount, hNew);
         }},
        {"C_CopyObject", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             // o is the IObject* the handle should resolve to, so the expectation matches only if
             // the module turns the handle into that very object.
             EXPECT_CALL(s, CopyObject(o, attrs, kAttributeCount, hNew)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_CopyObject(h, o, attrs, kAttributeCount, hNew);
         }},
        {"C_DestroyObject", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, DestroyObject(o)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_DestroyObject(h, o);
         }},
        {"C_GetAttributeValue", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, GetAttributeValue(o, attrs, kAttributeCount)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_GetAttributeValue(h, o, attrs, kAttributeCount);
         }},
        {"C_SetAttributeValue", 1,
         [=](MockSession& s, IObject* o, IObject*, CK_RV rv) {
             EXPECT_CALL(s, SetAttributeValue(o, attrs, kAttributeCount)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_OBJECT_HANDLE) {
             return C_SetAttributeValue(h, o, attrs, kAttributeCount);
         }},
        {"C_FindObjectsInit", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, FindObjectsInit(attrs, kAttributeCount)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_FindObjectsInit(h, attrs, kAttributeCount);
         }},
        {"C_FindObjects", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             // The count 5 must match the one passed in the C_FindObjects call below.
             EXPECT_CALL(s, FindObjects(found, 5, foundCount)).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_FindObjects(h, found, 5, foundCount);
         }},
        {"C_FindObjectsFinal", 0,
         [=](MockSession& s, IObject*, IObject*, CK_RV rv) {
             EXPECT_CALL(s, FindObjectsFinal()).WillOnce(Return(rv));
         },
         [=](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
             return C_FindObjectsFinal(h);
         }},
    };
}
