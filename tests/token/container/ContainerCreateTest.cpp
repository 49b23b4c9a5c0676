// Creating and opening the containers of a token's application on the virtual key.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "token/ContainerFixture.h"

namespace {

using ContainerCreate = ContainerFixture;

// Each creation must land on the next record index, so the loop also checks that records are taken
// in order; both creation forms then refuse an eleventh.
TEST_F(ContainerCreate, TenContainersFillTheApplicationAndTheEleventhIsRefused) {
    for (std::uint32_t i = 0; i < kContainerCount; ++i) {
        const std::string name = "container-" + std::to_string(i);
        ASSERT_EQ(Create(name), i);
        const ContainerInfoRecord record = CardRecord(i);
        EXPECT_EQ(std::string(record.name), name);
        EXPECT_EQ(record.status, CONTAINER_IN_USE);
        EXPECT_EQ(record.type, CONTAINER_TYPE_RSA);
        EXPECT_TRUE(KeyFilesOnCard(i)) << i;
    }
    IContainer* container = nullptr;
    EXPECT_EQ(m_pToken->CreateContainer("eleventh", CRYPT_NEWKEYSET, &container),
              QXR_CONTAINER_FULL);
    EXPECT_EQ(container, nullptr);
    std::uint32_t index = 0;
    EXPECT_EQ(IContainer::CreateIContainer(m_pToken, "eleventh", &index), QXR_CONTAINER_FULL);
}

// Record 1 stays free, so the refused attempts reserved nothing on the card.
TEST_F(ContainerCreate, ANameInUseIsRefusedInBothForms) {
    ASSERT_EQ(Create("twice"), 0u);
    IContainer* container = nullptr;
    EXPECT_EQ(m_pToken->CreateContainer("twice", CRYPT_NEWKEYSET, &container),
              QXR_CONTAINER_EXISTS);
    EXPECT_EQ(container, nullptr);
    std::uint32_t index = 0;
    EXPECT_EQ(IContainer::CreateIContainer(m_pToken, "twice", &index), QXR_CONTAINER_EXISTS);
    EXPECT_EQ(CardRecord(1).status, CONTAINER_FREE);
}

// Files are added until at most 512 bytes are free, each at most 0x7000 bytes: with 0x9000 free,
// the first is 0x7000 and the next takes what is left less 512. FreeRoom is read again on each
// pass, so any per-file overhead is counted.
TEST_F(ContainerCreate, AKeyWithoutRoomForTheKeyFilesIsFull) {
    // Files that leave less room than one key file needs.
    IDevice* device = m_pToken->GetIDevice();
    constexpr std::uint32_t kLeft = 512;
    constexpr std::uint32_t kLargestFile = 0x7000;
    for (std::uint16_t fileId = 0x3A00; m_card->State().FreeRoom() > kLeft; ++fileId) {
        const std::uint32_t size = std::min(m_card->State().FreeRoom() - kLeft, kLargestFile);
        ASSERT_EQ(device->CreateFile(1, fileId, size, 0, 0, false), QXR_OK);
    }

    IContainer* container = nullptr;
    EXPECT_EQ(m_pToken->CreateContainer("no room", CRYPT_NEWKEYSET, &container),
              QXR_CONTAINER_FULL);
    EXPECT_EQ(container, nullptr);
    // The refused creation leaves no trace: record 0 is free and no key file exists.
    EXPECT_EQ(CardRecord(0).status, CONTAINER_FREE);
    EXPECT_FALSE(AnyKeyFileOnCard(0));
}

// The name fills the whole field with no terminator, so the comparisons below use the fixed field
// length rather than stopping at a NUL.
TEST_F(ContainerCreate, ASixtyFourCharacterNameComesBackUnchanged) {
    std::string name;
    for (std::uint32_t i = 0; i < kContainerNameSize; ++i) name += static_cast<char>('A' + i % 26);
    ASSERT_EQ(Create(name), 0u);

    char names[kContainerCount][kContainerNameSize];
    std::uint32_t count = kContainerCount;
    ASSERT_EQ(m_pToken->EnumContainer(names, &count, kContainerMaskAll), QXR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(names[0], kContainerNameSize), name);

    EXPECT_EQ(m_pToken->FindContainer(name.c_str()), QXR_OK);
    IContainer* container = nullptr;
    ASSERT_EQ(m_pToken->OpenContainer(name.c_str(), 0, &container), QXR_OK);
    ContainerInfoRecord record{};
    ASSERT_EQ(container->GetInfo(&record), QXR_OK);
    EXPECT_EQ(std::string(record.name, kContainerNameSize), name);
    EXPECT_EQ(m_pToken->CloseContainer(container), QXR_OK);
}

// GetFlags must return every flag bit given, including 0x40, which creation ignores.
TEST_F(ContainerCreate, OnlyTheNewKeysetFlagCreates) {
    struct Case {
        std::uint32_t flags;
        QXR expected;
    };
    const Case cases[] = {
        {0, QXR_INVALID_PARAM},
        {CRYPT_VERIFYCONTEXT, QXR_INVALID_PARAM},
        {CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET, QXR_INVALID_PARAM},
        {0x10, QXR_INVALID_PARAM},
        {CRYPT_NEWKEYSET | 0x40, QXR_OK},  // bits outside the examined ones do not count
    };
    for (const Case& c : cases) {
        IContainer* container = nullptr;
        EXPECT_EQ(m_pToken->CreateContainer("flags", c.flags, &container), c.expected) << c.flags;
        if (container) {
            std::uint32_t flags = 0;
            EXPECT_EQ(container->GetFlags(&flags), QXR_OK);
            EXPECT_EQ(flags, c.flags);
            EXPECT_EQ(m_pToken->CloseContainer(container), QXR_OK);
        }
    }
    // An empty name and a null name are both refused.
    for (const char* name : {"", static_cast<const char*>(nullptr)}) {
        IContainer* container = nullptr;
        EXPECT_EQ(m_pToken->CreateContainer(name, CRYPT_NEWKEYSET, &container), QXR_INVALID_PARAM);
    }
}

// The record form takes the first free record after "first", writes the name and the key files,
// and leaves the status free.
TEST_F(ContainerCreate, TheRecordFormReservesAFreeRecordWithItsKeyFiles) {
    ASSERT_EQ(Create("first"), 0u);
    std::uint32_t index = kContainerCount;
    ASSERT_EQ(IContainer::CreateIContainer(m_pToken, "reserved", &index), QXR_OK);
    EXPECT_EQ(index, 1u);
    const ContainerInfoRecord record = CardRecord(1);
    EXPECT_EQ(std::string(record.name), "reserved");
    EXPECT_EQ(record.status, CONTAINER_FREE);  // the caller completes it
    EXPECT_TRUE(KeyFilesOnCard(1));

    // A null token is an invalid handle; an empty name is an invalid parameter.
    EXPECT_EQ(IContainer::CreateIContainer(nullptr, "x", &index), QXR_INVALID_HANDLE);
    EXPECT_EQ(IContainer::CreateIContainer(m_pToken, "", &index), QXR_INVALID_PARAM);
}

TEST_F(ContainerCreate, OpeningFindsTheContainerByName) {
    ASSERT_EQ(Create("first"), 0u);
    ASSERT_EQ(Create("second"), 1u);
    IContainer* container = nullptr;
    ASSERT_EQ(m_pToken->OpenContainer("second", 0, &container), QXR_OK);
    ContainerInfoRecord record{};
    ASSERT_EQ(container->GetInfo(&record), QXR_OK);
    EXPECT_EQ(std::string(record.name), "second");
    EXPECT_EQ(container->GetIToken(), m_pToken);
    // A container opened with flags 0 reports 1 from IsKeysetContext(0).
    EXPECT_EQ(container->IsKeysetContext(0), 1u);
    EXPECT_EQ(m_pToken->CloseContainer(container), QXR_OK);

    struct Case {
        const char* name;
        std::uint32_t flags;
        QXR expected;
    };
    const Case cases[] = {
        {"missing", 0, QXR_CONTAINER_NOT_EXISTS},
        {"missing", CRYPT_VERIFYCONTEXT, QXR_CONTAINER_NOT_EXISTS},
        {"", 0, QXR_INVALID_PARAM},
        {nullptr, 0, QXR_INVALID_PARAM},
        {"first", CRYPT_NEWKEYSET, QXR_INVALID_PARAM},
        {"first", 0x10, QXR_INVALID_PARAM},
    };
    // Every refused open must leave the output pointer null.
    for (const Case& c : cases) {
        container = nullptr;
        EXPECT_EQ(m_pToken->OpenContainer(c.name, c.flags, &container), c.expected)
            << (c.name ? c.name : "(null)") << " " << c.flags;
        EXPECT_EQ(container, nullptr);
    }
}

}  // namespace
