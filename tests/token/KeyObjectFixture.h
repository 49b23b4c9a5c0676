// Key objects on a token of the virtual key in this process, with the user logged in:
// templates as callers write them, objects made through the factory and what they answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "token/CardTokenFixture.h"
#include "token/FakeTokenMgr.h"
#include "token/objects/IObject.h"

// Attribute records over values that live as long as the template.
class CAttributeTemplate {
public:
    CAttributeTemplate& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        return Value(type, &value, sizeof(value));
    }
    CAttributeTemplate& Bool(CK_ATTRIBUTE_TYPE type, bool value) {
        // CK_BBOOL is one byte, hence the length of 1.
        const CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
        return Value(type, &flag, 1);
    }
    CAttributeTemplate& Text(CK_ATTRIBUTE_TYPE type, const std::string& text) {
        return Value(type, text.data(), text.size());
    }
    CAttributeTemplate& Data(CK_ATTRIBUTE_TYPE type, const Bytes& bytes) {
        return Value(type, bytes.data(), bytes.size());
    }
    // Each value is copied into its own heap buffer, so the pointers in m_records stay valid when
    // m_values grows. A later call can still reallocate m_records, so take Records() only after
    // the last addition.
    CAttributeTemplate& Value(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
        const auto* bytes = static_cast<const std::uint8_t*>(value);
        m_values.push_back(std::make_unique<Bytes>(bytes, bytes + length));
        m_records.push_back({type, m_values.back()->data(), length});
        return *this;
    }

    const CK_ATTRIBUTE* Records() const { return m_records.data(); }
    CK_ULONG Count() const { return m_records.size(); }

private:
    std::vector<std::unique_ptr<Bytes>> m_values;
    std::vector<CK_ATTRIBUTE> m_records;
};

// IObject instances held by ObjectPtr are destroyed with plain delete.
struct ObjectDelete {
    void operator()(IObject* object) const { delete object; }
};
using ObjectPtr = std::unique_ptr<IObject, ObjectDelete>;

// The value of one attribute, or nothing with the failure in *rv.
inline Bytes AttributeOf(const IObject* object, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) {
    // The first call, with a null pValue, only asks for the length. The second fills a buffer of
    // that size, and if it fails the result is left empty with its code in *rv.
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    CK_RV result = object->GetAttributeValue(&attribute, 1);
    Bytes value;
    if (result == CKR_OK) {
        value.resize(attribute.ulValueLen);
        attribute.pValue = value.data();
        result = object->GetAttributeValue(&attribute, 1);
        value.resize(result == CKR_OK ? attribute.ulValueLen : 0);
    }
    if (rv) *rv = result;
    return value;
}

inline CK_ULONG ULongOf(const IObject* object, CK_ATTRIBUTE_TYPE type) {
    // The sentinel is what comes back when the read fails, after EXPECT_EQ has recorded the
    // failure with the attribute type in hex.
    CK_ULONG value = CK_UNAVAILABLE_INFORMATION;
    CK_ATTRIBUTE attribute{type, &value, sizeof(value)};
    EXPECT_EQ(object->GetAttributeValue(&attribute, 1), CKR_OK) << std::hex << type;
    return value;
}

inline std::uint8_t ByteOf(const IObject* object, CK_ATTRIBUTE_TYPE type) {
    // 0xEE is what comes back if the read leaves the single byte untouched.
    std::uint8_t value = 0xEE;
    CK_ATTRIBUTE attribute{type, &value, 1};
    EXPECT_EQ(object->GetAttributeValue(&attribute, 1), CKR_OK) << std::hex << type;
    return value;
}

class KeyObjectFixture : public CardTokenFixture {
protected:
    void SetUp() override {
        CardTokenFixture::SetUp();
        // Each ASSERT ends SetUp at the first failure, so a test body runs only with a made key,
        // an open HID token and the user PIN verified.
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x24, 0x01}));
        m_pToken = OpenToken(DEVICE_TYPE_HID, &m_pTransport);
        ASSERT_NE(m_pToken, nullptr);
        ASSERT_EQ(m_pToken->GetIDevice()->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
    }
    void TearDown() override {
        CardTokenFixture::TearDown();
        // The session key cache is removed after the base teardown has run.
        CNamedSharedMemory::Remove(kSessionKeyCacheName);
    }

    // CreateIObject, then Create or Generate with the same template.
    ObjectPtr Make(const CAttributeTemplate& attributes, bool generate, CK_RV* rv,
                   TemplateOrigin origin = TEMPLATE_FROM_CALLER,
                   ContainerKeyBlock* keyBlock = nullptr) {
        IObject* made = nullptr;
        *rv = IObject::CreateIObject(m_pToken, attributes.Records(), attributes.Count(), &made);
        // Wrapping the object before checking *rv means anything CreateIObject handed out is
        // deleted on failure. A failed Create or Generate also destroys the object and returns
        // null.
        ObjectPtr object(made);
        if (*rv != CKR_OK) return nullptr;
        *rv = generate ? object->Generate(attributes.Records(), attributes.Count(), origin)
                       : object->Create(attributes.Records(), attributes.Count(), keyBlock, origin);
        return *rv == CKR_OK ? std::move(object) : nullptr;
    }

    CFakeTokenMgr m_manager;
    CToken* m_pToken = nullptr;
    CTransportDevice* m_pTransport = nullptr;
};
