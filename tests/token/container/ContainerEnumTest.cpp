// Listing the containers of a token's application by type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "token/ContainerFixture.h"

namespace {

using Names = std::vector<std::string>;

// Every slot is filled with a record, in table order, so "cert-sm2" lies at index 8 and the free
// "free-rsa" lies at index 0. The tests check which statuses and types each mask lists.
class ContainerEnum : public ContainerFixture {
protected:
    // Records of every status and type: index, status, type.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ContainerFixture::SetUp());
        // A local table of name, status and type, with one entry written to each slot.
        const struct {
            const char* name;
            std::uint8_t status;
            std::uint8_t type;
        } records[] = {
            {"free-rsa", CONTAINER_FREE, CONTAINER_TYPE_RSA},
            {"used-none", CONTAINER_IN_USE, CONTAINER_TYPE_NONE},
            {"used-rsa", CONTAINER_IN_USE, CONTAINER_TYPE_RSA},
            {"used-sm2", CONTAINER_IN_USE, CONTAINER_TYPE_SM2},
            {"used-ca", CONTAINER_IN_USE, CONTAINER_TYPE_CA},
            {"free-ca", CONTAINER_FREE, CONTAINER_TYPE_CA},
            {"cert-none", CONTAINER_CERTIFIED, CONTAINER_TYPE_NONE},
            {"cert-rsa", CONTAINER_CERTIFIED, CONTAINER_TYPE_RSA},
            {"cert-sm2", CONTAINER_CERTIFIED, CONTAINER_TYPE_SM2},
            {"cert-ca", CONTAINER_CERTIFIED, CONTAINER_TYPE_CA},
        };
        // The loop writes record i to slot i for every slot that kContainerCount allows.
        for (std::uint32_t i = 0; i < kContainerCount; ++i)
            ASSERT_NO_FATAL_FAILURE(
                WriteRecord(i, UsedRecord(records[i].name, records[i].status, records[i].type)));
    }

    // `room` is the capacity passed in through `count`. On QXR_OK, `count` holds the number of
    // names written and `names` gets them in slot order. On any error `names` stays empty and
    // `count` is whatever EnumContainer left.
    QXR List(std::uint32_t mask, std::uint32_t room, Names* names, std::uint32_t* count) {
        // The buffer always has space for every container, so only `room` limits what
        // EnumContainer may write.
        char slots[kContainerCount][kContainerNameSize] = {};
        *count = room;
        const QXR status = m_pToken->EnumContainer(slots, count, mask);
        names->clear();
        if (status == QXR_OK)
            for (std::uint32_t i = 0; i < *count; ++i) names->emplace_back(slots[i]);
        return status;
    }
};

// Free records are never listed. Masks kContainerMaskAll and 0 list every in-use and certified
// record. kContainerMaskProvider leaves out the CA records. A single type lists that type plus
// type NONE: the SM2 mask gives used-none, used-sm2, cert-none and cert-sm2, which is 4 names.
TEST_F(ContainerEnum, MasksSelectByTypeAndTypeZeroAlwaysCounts) {
    const struct {
        std::uint32_t mask;
        Names expected;
    } cases[] = {
        {kContainerMaskAll,
         {"used-none", "used-rsa", "used-sm2", "used-ca", "cert-none", "cert-rsa", "cert-sm2",
          "cert-ca"}},
        {kContainerMaskProvider,
         {"used-none", "used-rsa", "used-sm2", "cert-none", "cert-rsa", "cert-sm2"}},
        {0,
         {"used-none", "used-rsa", "used-sm2", "used-ca", "cert-none", "cert-rsa", "cert-sm2",
          "cert-ca"}},
        {CONTAINER_TYPE_SM2, {"used-none", "used-sm2", "cert-none", "cert-sm2"}},
    };
    for (const auto& c : cases) {
        Names names;
        std::uint32_t count = 0;
        ASSERT_EQ(List(c.mask, kContainerCount, &names, &count), QXR_OK) << c.mask;
        EXPECT_EQ(names, c.expected) << c.mask;

        std::uint32_t counted = 0;
        // With a null buffer EnumContainer only counts. The count must equal the size of the list
        // the same mask produced.
        ASSERT_EQ(m_pToken->EnumContainer(nullptr, &counted, c.mask), QXR_OK);
        EXPECT_EQ(counted, c.expected.size()) << c.mask;
    }
}

TEST_F(ContainerEnum, AShortArrayIsTooSmallAndTheCountStays) {
    Names names;
    std::uint32_t count = 0;
    // The provider mask matches 6 records. A room of 5 is refused with QXR_BUFFER_TOO_SMALL and
    // `count` stays at 5, while a room of 6 is enough.
    EXPECT_EQ(List(kContainerMaskProvider, 5, &names, &count), QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(List(kContainerMaskProvider, 6, &names, &count), QXR_OK);
    EXPECT_EQ(count, 6u);
}

TEST_F(ContainerEnum, WithoutATokenNothingIsListed) {
    std::uint32_t count = 7;
    // Without a token the call fails and clears the count from 7 to 0.
    EXPECT_EQ(IContainer::EnumIContainer(nullptr, nullptr, &count, 0), QXR_INVALID_PARAM);
    EXPECT_EQ(count, 0u);
}

TEST_F(ContainerEnum, FindingSkipsFreeRecordsAndGettingAFreeOneTakesTheFirst) {
    std::uint32_t index = 0;
    // "free-rsa" exists only in a free record, so it is not found and `index` is set to
    // 0xFFFFFFFF.
    EXPECT_EQ(IContainer::FindIContainer(m_pToken, "free-rsa", &index), QXR_CONTAINER_NOT_EXISTS);
    EXPECT_EQ(index, 0xFFFFFFFFu);
    EXPECT_EQ(IContainer::FindIContainer(m_pToken, "cert-sm2", &index), QXR_OK);
    EXPECT_EQ(index, 8u);
    // An empty name is rejected as a parameter error, not reported as not found.
    EXPECT_EQ(IContainer::FindIContainer(m_pToken, "", &index), QXR_INVALID_PARAM);
    EXPECT_EQ(IContainer::GetUnusedIContainer(m_pToken, &index), QXR_OK);
    // Slot 0 holds a free record, so it is the first unused slot.
    EXPECT_EQ(index, 0u);
}

}  // namespace
