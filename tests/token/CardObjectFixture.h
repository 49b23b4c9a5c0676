// PKCS#11 objects of a token on a formatted virtual key: templates that keep their values
// alive, the objects' handles from a fake token manager, and the card's files of the
// token's application as they are.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "token/CardTokenFixture.h"
#include "token/FakeTokenMgr.h"
#include "token/objects/IObject.h"

// Attribute records over values that live as long as the template.
class CObjectTemplate {
public:
    CObjectTemplate& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        return Bytes(type, &value, sizeof value);
    }
    CObjectTemplate& Bool(CK_ATTRIBUTE_TYPE type, bool value) {
        const CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
        return Bytes(type, &flag, 1);
    }
    CObjectTemplate& Text(CK_ATTRIBUTE_TYPE type, const std::string& text) {
        return Bytes(type, text.data(), text.size());
    }
    CObjectTemplate& Bytes(CK_ATTRIBUTE_TYPE type, const ::Bytes& value) {
        return Bytes(type, value.data(), value.size());
    }
    CObjectTemplate& Bytes(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
        const auto* bytes = static_cast<const std::uint8_t*>(value);
        m_values.push_back(std::make_unique<::Bytes>(bytes, bytes + length));
        m_records.push_back({type, m_values.back()->data(), length});
        return *this;
    }

    CK_ATTRIBUTE* Data() { return m_records.data(); }
    CK_ULONG Count() const { return m_records.size(); }

private:
    std::vector<std::unique_ptr<::Bytes>> m_values;
    std::vector<CK_ATTRIBUTE> m_records;
};

struct ObjectDelete {
    void operator()(IObject* object) const { delete object; }
};
using ObjectPtr = std::unique_ptr<IObject, ObjectDelete>;

class CardObjectFixture : public CardTokenFixture {
protected:
    void SetUp() override {
        CardTokenFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x5E, 0x55, 0x10, 0x4B, 0x00, 0x00, 0xC0, 0x25}));
        m_pToken = OpenToken(DEVICE_TYPE_HID, &m_pDevice);
        ASSERT_NE(m_pToken, nullptr);
    }

    // A new object made and created as a session creates one; null when either step
    // refuses, with the answer in *rv.
    ObjectPtr Create(CObjectTemplate& attributes, CK_RV* rv = nullptr) {
        IObject* object = nullptr;
        CK_RV result =
            IObject::CreateIObject(m_pToken, attributes.Data(), attributes.Count(), &object);
        if (result == CKR_OK) {
            result = object->Create(attributes.Data(), attributes.Count(), nullptr,
                                    TEMPLATE_FROM_CALLER);
            if (result != CKR_OK) {
                delete object;
                object = nullptr;
            }
        }
        if (rv) *rv = result;
        return ObjectPtr(object);
    }

    // Destroy deletes the object when it succeeds.
    static CK_RV Destroy(ObjectPtr* object) {
        const CK_RV rv = (*object)->Destroy();
        if (rv == CKR_OK) object->release();
        return rv;
    }

    static Bytes Attribute(const IObject& object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        if (object.GetAttributeValue(&attribute, 1) != CKR_OK) return {0xBA, 0xD0};
        Bytes value(attribute.ulValueLen);
        attribute.pValue = value.data();
        if (object.GetAttributeValue(&attribute, 1) != CKR_OK) return {0xBA, 0xD1};
        value.resize(attribute.ulValueLen);
        return value;
    }

    static std::uint16_t FileIdOf(const IObject& object) {
        const Bytes id = Attribute(object, CKA_QXFID);
        return id.size() == 2 ? static_cast<std::uint16_t>(id[0] | id[1] << 8) : 0xFFFF;
    }

    // A file of the token's application on the card; null when there is none.
    const CCardFile* CardFile(std::uint16_t fileId) const {
        const CCardFile* application = m_card->State().mf->Child(kAppId);
        return application ? application->Child(fileId) : nullptr;
    }

    Bytes CardContent(std::uint16_t fileId) const {
        const CCardFile* file = CardFile(fileId);
        return file ? file->Content() : Bytes{};
    }

    // Whether the object-change table holds a stamp for the key.
    bool ChangeStamp() const {
        char serial[kMaxTokenSerialLength + 1] = {};
        std::uint32_t length = kMaxTokenSerialLength;
        if (m_pToken->GetSN(serial, &length) != QXR_OK) return false;
        std::uint32_t stamp = 0;
        return CPKCSObjectChangeEventShareMemory::GetInstance()->GetChangeEvent(serial, &stamp);
    }

    CFakeTokenMgr m_manager;
    CToken* m_pToken = nullptr;
    CTransportDevice* m_pDevice = nullptr;
};
