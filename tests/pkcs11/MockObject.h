// A GoogleMock object.
#pragma once

#include <gmock/gmock.h>

#include "token/objects/IObject.h"

// Test double for IObject: each virtual is a gmock method that returns gmock's default for its
// return type (0 for CK_RV, which is CKR_OK; false; or null) unless a test scripts it with
// EXPECT_CALL or ON_CALL.
class MockObject : public IObject {
public:
    MOCK_METHOD(CK_RV, Destroy, (), (override));
    // Methods declared const in IObject must list const beside override here, or the signature
    // would not match and override would not compile.
    MOCK_METHOD(bool, IsMatch, (const CK_ATTRIBUTE*, CK_ULONG), (const, override));
    MOCK_METHOD(CK_RV, GetKey, (IKey**, bool*), (override));
    MOCK_METHOD(CK_RV, Create, (const CK_ATTRIBUTE*, CK_ULONG, ContainerKeyBlock*, TemplateOrigin),
                (override));
    MOCK_METHOD(CK_RV, Generate, (const CK_ATTRIBUTE*, CK_ULONG, TemplateOrigin), (override));
    MOCK_METHOD(CK_RV, Modify, (const CK_ATTRIBUTE*, CK_ULONG), (override));
    MOCK_METHOD(CK_RV, Copy, (const CK_ATTRIBUTE*, CK_ULONG, IObject**), (override));
    MOCK_METHOD(CK_RV, GetObjectSize, (CK_ULONG*), (const, override));
    MOCK_METHOD(CK_RV, GetAttributeValue, (CK_ATTRIBUTE*, CK_ULONG), (const, override));
    MOCK_METHOD(CK_RV, SetAttributeValue, (const CK_ATTRIBUTE*, CK_ULONG), (override));
    MOCK_METHOD(CK_OBJECT_HANDLE, GetHandle, (), (const, override));
};
