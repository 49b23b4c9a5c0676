// A session of a token on the virtual key whose card holds one object of every kind: public
// and private data objects, and containers for a public key, a private key, a certificate
// and a CONTAINER object of their own, so that destroying one leaves the others. The card
// is prepared before the first session, which lists the objects from it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/BroadcastCapture.h"
#include "token/CardObjectFixture.h"
#include "token/ObjectCertificates.h"
#include "token/SessionFixture.h"
#include "token/container/IContainer.h"
#include "token/keys/IKey.h"
#include "token/objects/DataObjectFile.h"
#include "token/objects/Storage.h"

// The objects of the card, by the container or data object that holds them.
enum class CardObject {
    PublicData,
    PrivateData,
    Certificate,  // of the pair of container "certified"
    PublicKey,    // of container "pubkey"
    PrivateKey,   // of container "privkey"
    Container,    // the CONTAINER object of container "box"
};

inline const char* const kPublicKeyContainer = "pubkey";
inline const char* const kPrivateKeyContainer = "privkey";
inline const char* const kCertifiedContainer = "certified";
inline const char* const kBoxContainer = "box";

class SessionObjectFixture : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x26, 0x01}));
        m_pToken = OpenToken();
        ASSERT_NE(m_pToken, nullptr);
    }

    void TearDown() override {
        SessionFixture::TearDown();
        CNamedSharedMemory::Remove(kSessionKeyCacheName);
    }

    // Writes the objects of every CardObject with the user's PIN verified on the device.
    void PrepareCard() {
        ASSERT_EQ(m_pToken->GetIDevice()->VerifyPIN(kUserPin, PIN_TYPE_USER), QXR_OK);
        MakeContainer(kPublicKeyContainer, true);
        MakeContainer(kPrivateKeyContainer, true);
        const Bytes publicKey = MakeContainer(kCertifiedContainer, true);
        MakeContainer(kBoxContainer, false);
        const IssuedCertificate cert = IssueForKeyBlob(publicKey, "Certified");
        CObjectTemplate certificate;
        certificate.ULong(CKA_CLASS, CKO_CERTIFICATE)
            .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .Bool(CKA_TOKEN, true)
            .Text(CKA_LABEL, kCertifiedContainer)
            .Bytes(CKA_SUBJECT, cert.subject)
            .Bytes(CKA_ID, cert.keyId)
            .Bytes(CKA_VALUE, cert.der);
        WriteOnCard(std::move(certificate));
        WriteOnCard(DataTemplate("public data", false, true));
        WriteOnCard(DataTemplate("private data", true, true));
    }

    static CObjectTemplate DataTemplate(const std::string& label, bool isPrivate, bool token) {
        CObjectTemplate data;
        data.ULong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, token)
            .Bool(CKA_PRIVATE, isPrivate)
            .Text(CKA_LABEL, label)
            .Text(CKA_APPLICATION, "tests")
            .Text(CKA_VALUE, "value of " + label);
        return data;
    }

    // The template that finds the token object of a card object.
    static CObjectTemplate TemplateOf(CardObject object) {
        CObjectTemplate found;
        switch (object) {
            case CardObject::PublicData:
                found.ULong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "public data");
                break;
            case CardObject::PrivateData:
                found.ULong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "private data");
                break;
            case CardObject::Certificate:
                found.ULong(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_LABEL, kCertifiedContainer);
                break;
            case CardObject::PublicKey:
                found.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Text(CKA_LABEL, kPublicKeyContainer);
                break;
            case CardObject::PrivateKey:
                found.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Text(CKA_LABEL, kPrivateKeyContainer);
                break;
            case CardObject::Container:
                found.ULong(CKA_CLASS, CKO_DATA)
                    .Text(CKA_LABEL, "CONTAINER")
                    .Bytes(CKA_VALUE, kBoxContainer, std::strlen(kBoxContainer) + 1);
                break;
        }
        return found;
    }

    // The token objects in the token's list that match; the list is not refreshed.
    std::vector<IObject*> TokenObjects(CObjectTemplate& attributes) {
        std::vector<IObject*> found;
        for (IObject* object : m_pToken->GetTokenObjectList(0))
            if (object->IsMatch(attributes.Data(), attributes.Count())) found.push_back(object);
        return found;
    }

    IObject* TokenObject(CardObject object) {
        CObjectTemplate attributes = TemplateOf(object);
        const std::vector<IObject*> found = TokenObjects(attributes);
        return found.size() == 1 ? found.front() : nullptr;
    }

    // Whether the card still holds the object, by its container record or data-object file.
    bool OnCard(CardObject object) const {
        switch (object) {
            case CardObject::PublicData:
                return HasDataObject("public data");
            case CardObject::PrivateData:
                return HasDataObject("private data");
            case CardObject::Certificate:
                return RecordOf(kCertifiedContainer).certificate[KEY_PAIR_EXCHANGE] == 1;
            case CardObject::PublicKey:
                return RecordOf(kPublicKeyContainer).presence[KEY_PAIR_EXCHANGE] &
                       KEY_PRESENT_PUBLIC;
            case CardObject::PrivateKey:
                return RecordOf(kPrivateKeyContainer).presence[KEY_PAIR_EXCHANGE] &
                       KEY_PRESENT_PRIVATE;
            case CardObject::Container:
                return RecordOf(kBoxContainer).status != CONTAINER_FREE;
        }
        return false;
    }

    // The record in use with that name; a free one when there is none.
    ContainerInfoRecord RecordOf(const char* name) const {
        const Bytes records = CardRecords();
        ContainerInfoRecord record{};
        for (std::uint32_t index = 0; index < kContainerCount; ++index) {
            if ((index + 1) * sizeof record > records.size()) break;
            std::memcpy(&record, records.data() + index * sizeof record, sizeof record);
            if (record.status != CONTAINER_FREE &&
                std::strncmp(record.name, name, kContainerNameSize) == 0)
                return record;
        }
        return ContainerInfoRecord{};
    }

    bool HasDataObject(const std::string& label) const {
        const CCardFile* application = m_card->State().mf->Child(kAppId);
        const CCardFile* directory = application->Child(FID_DATA_DIRECTORY);
        if (!directory) return false;
        const Bytes used = directory->Content();
        for (std::uint32_t index = 0; index < kDataObjectCount && index < used.size(); ++index) {
            const CCardFile* file = application->Child(DataObjectFileId(index));
            if (!used[index] || !file) continue;
            DataObjectContent content;
            const Bytes bytes = file->Content();
            if (ParseDataObjectFile(bytes.data(), bytes.size(), &content) == QXR_OK &&
                content.label == Bytes(label.begin(), label.end()))
                return true;
        }
        return false;
    }

    // Writes an object on the card as a session creates one, then forgets it in memory.
    void WriteOnCard(CObjectTemplate attributes) {
        IObject* object = nullptr;
        ASSERT_EQ(IObject::CreateIObject(m_pToken, attributes.Data(), attributes.Count(), &object),
                  CKR_OK);
        EXPECT_EQ(
            object->Create(attributes.Data(), attributes.Count(), nullptr, TEMPLATE_FROM_CALLER),
            CKR_OK);
        delete object;
    }

    // A container, with an RSA-1024 exchange pair when asked; the pair's public key blob. The
    // container keeps the key.
    Bytes MakeContainer(const char* name, bool withPair) {
        IContainer* container = nullptr;
        EXPECT_EQ(IContainer::CreateIContainer(m_pToken, name, CRYPT_NEWKEYSET, &container),
                  QXR_OK);
        Bytes publicKey;
        if (!container) return publicKey;
        IKey* key = nullptr;
        if (withPair) {
            EXPECT_EQ(container->GenAsymKeyPair(STD_ALG_RSA_1024, 1, &key), QXR_OK);
        }
        if (key) {
            publicKey.resize(600);
            auto length = static_cast<std::uint32_t>(publicKey.size());
            EXPECT_EQ(key->Export(KEY_BLOB_PUBLIC, publicKey.data(), &length), QXR_OK);
            publicKey.resize(length);
        }
        container->Release();
        if (!withPair) return publicKey;
        std::uint32_t index = kContainerCount;
        EXPECT_EQ(IContainer::FindIContainer(m_pToken, name, &index), QXR_OK);
        ContainerInfoRecord record{};
        EXPECT_EQ(m_pToken->ReadContainerInfoFile(&record, index, 1), QXR_OK);
        record.usage[KEY_PAIR_EXCHANGE] = KEY_USAGE_EXCHANGE;
        EXPECT_EQ(m_pToken->WriteContainerInfoFile(&record, index, 1), QXR_OK);
        return publicKey;
    }

    IObject* ObjectOfHandle(CK_OBJECT_HANDLE handle) {
        return m_manager.GetObject(static_cast<std::uint32_t>(handle));
    }

    ScopedBroadcastRoot m_broadcastRoot;
    CToken* m_pToken = nullptr;
};
