// A token on a formatted virtual key with the container records, key files and certificate
// files of its application in reach.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "device/cache/FileInAppCache.h"
#include "token/CardTokenFixture.h"
#include "token/container/Container.h"

// Each test gets a fresh key and a token on an HID device. The helpers read the virtual card's own
// files, not the token, so a test can compare what the token did with what the card holds.
class ContainerFixture : public CardTokenFixture {
protected:
    void SetUp() override {
        CardTokenFixture::SetUp();
        // Wrapped because MakeKey's assertions only leave MakeKey; otherwise SetUp would go on to
        // open a token on a key that failed.
        ASSERT_NO_FATAL_FAILURE(MakeKey({0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x21, 0x01}));
        m_pToken = OpenToken();
        ASSERT_NE(m_pToken, nullptr);
    }

    // A record in use, written to the card as the PKCS#11 objects write them.
    static ContainerInfoRecord UsedRecord(const std::string& name, std::uint8_t status,
                                          std::uint8_t type) {
        ContainerInfoRecord record{};
        // The record starts zeroed, so a shorter name stays zero-padded; a name as long as the
        // field or longer fills it with no terminating zero.
        std::memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name));
        record.status = status;
        record.type = type;
        return record;
    }

    void WriteRecord(std::uint32_t index, const ContainerInfoRecord& record) {
        // Writes one record at index through the token, the same path the objects use.
        ASSERT_EQ(m_pToken->WriteContainerInfoFile(&record, index, 1), QXR_OK);
    }

    ContainerInfoRecord CardRecord(std::uint32_t index) const {
        ContainerInfoRecord record{};
        const Bytes records = CardRecords();
        // Index 2 needs at least three records' worth of bytes; a shorter file yields an all-zero
        // record.
        if (records.size() >= (index + 1) * sizeof record)
            std::memcpy(&record, records.data() + index * sizeof record, sizeof record);
        return record;
    }

    // Looks only under application kAppId, never kOtherAppId.
    bool OnCard(std::uint16_t fileId) const {
        const CCardFile* app = m_card->State().mf->Child(kAppId);
        return app && app->Child(fileId);
    }

    // True only when all four files exist: private and public, for both the exchange pair and the
    // signature pair.
    bool KeyFilesOnCard(std::uint32_t index) const {
        return OnCard(PrivateKeyFileId(index, KEY_PAIR_EXCHANGE)) &&
               OnCard(PrivateKeyFileId(index, KEY_PAIR_SIGNATURE)) &&
               OnCard(PublicKeyFileId(index, KEY_PAIR_EXCHANGE)) &&
               OnCard(PublicKeyFileId(index, KEY_PAIR_SIGNATURE));
    }

    // True if even one of the four remains, so a false answer means all are gone.
    bool AnyKeyFileOnCard(std::uint32_t index) const {
        return OnCard(PrivateKeyFileId(index, KEY_PAIR_EXCHANGE)) ||
               OnCard(PrivateKeyFileId(index, KEY_PAIR_SIGNATURE)) ||
               OnCard(PublicKeyFileId(index, KEY_PAIR_EXCHANGE)) ||
               OnCard(PublicKeyFileId(index, KEY_PAIR_SIGNATURE));
    }

    // A certificate file as the certificate writes leave it: its length, then the bytes.
    void MakeCertificateFile(std::uint16_t fileId, std::uint32_t length) {
        // The first two bytes hold the length high byte first, and the body counts up and wraps at
        // 256; length 300 gives 0x01 0x2C. The writes reach index length+1, so
        // kCertificateFileSlack must be at least 2.
        Bytes content(length + kCertificateFileSlack, 0);
        content[0] = static_cast<std::uint8_t>(length >> 8);
        content[1] = static_cast<std::uint8_t>(length);
        for (std::uint32_t i = 0; i < length; ++i) content[2 + i] = static_cast<std::uint8_t>(i);
        IDevice* device = m_pToken->GetIDevice();
        ASSERT_EQ(
            device->CreateFile(1, fileId, static_cast<std::uint32_t>(content.size()), 0, 0, true),
            QXR_OK);
        ASSERT_EQ(
            device->WriteFile(fileId, 0, content.data(), static_cast<std::uint32_t>(content.size()),
                              FILE_TRANSFER_PLAIN),
            QXR_OK);
    }

    // A new container, closed again; its record index.
    std::uint32_t Create(const std::string& name) {
        // Answers kContainerCount, which is past every record index, when creation fails or the
        // name is not found again.
        IContainer* container = nullptr;
        EXPECT_EQ(m_pToken->CreateContainer(name.c_str(), CRYPT_NEWKEYSET, &container), QXR_OK);
        if (!container) return kContainerCount;
        std::uint32_t index = kContainerCount;
        // The index comes from a lookup by name, so it reflects the record the token actually
        // chose.
        EXPECT_EQ(IContainer::FindIContainer(m_pToken, name.c_str(), &index), QXR_OK);
        // Closed again so each test starts with no container open on the token.
        EXPECT_EQ(m_pToken->CloseContainer(container), QXR_OK);
        return index;
    }

    CToken* m_pToken = nullptr;
};
