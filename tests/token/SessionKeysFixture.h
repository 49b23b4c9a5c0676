// A read-write session of a token on the virtual key with the user logged in, for the
// session's key generation, wrapping and derivation; the values of its keys read back, and
// RSA pairs generated through it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "softcrypto/OpenSslOracle.h"
#include "token/SessionObjectFixture.h"
#include "token/objects/ObjectQueries.h"

class SessionKeysFixture : public SessionObjectFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SessionObjectFixture::SetUp());
        m_pSession = Open(m_pToken, kRW);
        ASSERT_NE(m_pSession, nullptr);
        ASSERT_EQ(Login(m_pSession, CKU_USER, kUserPin), CKR_OK);
    }

    // One attribute as the session reads it back; empty with the failure in *rv.
    Bytes ValueOf(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) {
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        IObject* object = ObjectOfHandle(handle);
        CK_RV result = object ? m_pSession->GetAttributeValue(object, &attribute, 1)
                              : CKR_OBJECT_HANDLE_INVALID;
        Bytes value;
        if (result == CKR_OK) {
            value.resize(attribute.ulValueLen);
            attribute.pValue = value.data();
            result = m_pSession->GetAttributeValue(object, &attribute, 1);
        }
        if (rv) *rv = result;
        if (result != CKR_OK) value.clear();
        return value;
    }

    CK_ULONG ULongOf(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
        const Bytes value = ValueOf(handle, type);
        CK_ULONG number = CK_UNAVAILABLE_INFORMATION;
        if (value.size() == sizeof number) std::memcpy(&number, value.data(), sizeof number);
        return number;
    }

    bool FlagOf(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
        const Bytes value = ValueOf(handle, type);
        return value.size() == 1 && value[0] == CK_TRUE;
    }

    std::uint16_t FileOf(CK_OBJECT_HANDLE handle) {
        std::uint16_t fileId = 0;
        IObject* object = ObjectOfHandle(handle);
        if (object) ReadObjectFileId(*object, &fileId);
        return fileId;
    }

    bool InTokenList(CK_OBJECT_HANDLE handle) {
        const std::list<IObject*>& objects = m_pToken->GetTokenObjectList(0);
        IObject* object = ObjectOfHandle(handle);
        return object && std::find(objects.begin(), objects.end(), object) != objects.end();
    }

    // Every handle a search of the template finds in the session.
    std::vector<CK_OBJECT_HANDLE> Search(CObjectTemplate& attributes) {
        std::vector<CK_OBJECT_HANDLE> found(64);
        CK_ULONG count = 0;
        EXPECT_EQ(m_pSession->FindObjectsInit(attributes.Data(), attributes.Count()), CKR_OK);
        EXPECT_EQ(m_pSession->FindObjects(found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(m_pSession->FindObjectsFinal(), CKR_OK);
        found.resize(count);
        return found;
    }

    // The templates of an RSA pair for encryption and signing, labelled and on the token.
    static CObjectTemplate PublicTemplate(const std::string& label, CK_ULONG bits) {
        CObjectTemplate attributes;
        attributes.Bool(CKA_TOKEN, true).ULong(CKA_MODULUS_BITS, bits);
        if (!label.empty()) attributes.Text(CKA_LABEL, label);
        return attributes;
    }
    static CObjectTemplate PrivateTemplate(const std::string& label) {
        CObjectTemplate attributes;
        attributes.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_UNWRAP, true);
        if (!label.empty()) attributes.Text(CKA_LABEL, label);
        return attributes;
    }

    struct Pair {
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
    };

    Pair GeneratePair(CObjectTemplate publicAttributes, CObjectTemplate privateAttributes,
                      CK_RV* rv) {
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        Pair pair;
        *rv = m_pSession->GenerateKeyPair(
            &mechanism, publicAttributes.Data(), publicAttributes.Count(), privateAttributes.Data(),
            privateAttributes.Count(), &pair.publicKey, &pair.privateKey);
        return pair;
    }

    Pair GeneratePair(const std::string& label, CK_ULONG bits) {
        CK_RV rv = CKR_OK;
        const Pair pair = GeneratePair(PublicTemplate(label, bits), PrivateTemplate(label), &rv);
        EXPECT_EQ(rv, CKR_OK);
        return pair;
    }

    // OpenSSL's key of a public key object read back through the session.
    PkeyPtr OpenSslKeyOf(CK_OBJECT_HANDLE publicKey) {
        return PublicPkey(ValueOf(publicKey, CKA_MODULUS), ValueOf(publicKey, CKA_PUBLIC_EXPONENT));
    }

    // A secret key made from a value in the session.
    CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE keyType, const Bytes& value, bool derive = true,
                               bool sensitive = false) {
        CObjectTemplate attributes;
        attributes.ULong(CKA_CLASS, CKO_SECRET_KEY)
            .ULong(CKA_KEY_TYPE, keyType)
            .Bool(CKA_DERIVE, derive)
            .Bool(CKA_SENSITIVE, sensitive)
            .Bytes(CKA_VALUE, value);
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(m_pSession->CreateObject(attributes.Data(), attributes.Count(), &handle), CKR_OK);
        return handle;
    }

    // The number of objects a session search finds.
    std::size_t ObjectCount() {
        CObjectTemplate everything;
        return Search(everything).size();
    }

    ISession* m_pSession = nullptr;
};
