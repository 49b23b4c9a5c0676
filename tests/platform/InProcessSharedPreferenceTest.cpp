/*
 * Tests an in-process preference store that keeps 32-bit values under a byte-string key and a
 * 16-bit type. The fixture takes the store from GetIInProcessSharedPreference and releases it
 * after each test. Its Get and Set helpers pass a std::string as a pointer and length. Get also
 * expects QXR_OK on every read.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/InProcessSharedPreference.h"

namespace {

class CFakeValidator : public IPINStateValidator {
public:
    // IsPINCached answers 1 or 0 from this flag alone, so a test picks what Get's validator
    // reports.
    explicit CFakeValidator(bool cached) : m_cached(cached) {}
    int IsPINCached() override { return m_cached ? 1 : 0; }

private:
    bool m_cached;
};

class InProcessSharedPreferenceTest : public testing::Test {
protected:
    void TearDown() override { ReleaseIInProcessSharedPreference(); }

    std::uint32_t Get(const std::string& key, std::uint16_t type,
                      IPINStateValidator* validator = nullptr) {
        // The sentinel shows the store wrote a result, since reads of a key or type never set
        // expect 0, not 0xDEAD.
        std::uint32_t value = 0xDEAD;
        EXPECT_EQ(m_store->Get(Bytes(key), Length(key), type, validator, &value), QXR_OK);
        return value;
    }
    QXR Set(const std::string& key, std::uint16_t type, std::uint32_t value) {
        return m_store->Set(Bytes(key), Length(key), type, &value);
    }
    static const std::uint8_t* Bytes(const std::string& s) {
        return reinterpret_cast<const std::uint8_t*>(s.data());
    }
    static std::uint32_t Length(const std::string& s) { return static_cast<std::uint32_t>(s.size()); }

    IInProcessSharedPreference* m_store = GetIInProcessSharedPreference(1);
};

}  // namespace

TEST_F(InProcessSharedPreferenceTest, OneStorePerModule) {
    // Arguments 1 and 0 both return the pointer this fixture already holds.
    EXPECT_EQ(GetIInProcessSharedPreference(1), m_store);
    EXPECT_EQ(GetIInProcessSharedPreference(0), m_store);
}

TEST_F(InProcessSharedPreferenceTest, SetGetOverwrite) {
    EXPECT_EQ(Get("SN0001", 0x3F01), 0u);
    ASSERT_EQ(Set("SN0001", 0x3F01, 2), QXR_OK);
    ASSERT_EQ(Set("SN0001", 0x3F01, 1), QXR_OK);
    EXPECT_EQ(Get("SN0001", 0x3F01), 1u);
    EXPECT_EQ(Get("SN0001", 0x3F02), 0u);
    EXPECT_EQ(Get("SN000", 0x3F01), 0u) << "a prefix is another key";
}

TEST_F(InProcessSharedPreferenceTest, RemoveByTypeOrEveryType) {
    Set("A", 1, 2);
    Set("A", 2, 2);
    Set("B", 1, 2);
    // Type 1 removes only A's type-1 value, while type 0 below removes A under every type and
    // leaves B.
    m_store->Remove(Bytes("A"), 1, 1);
    EXPECT_EQ(Get("A", 1), 0u);
    EXPECT_EQ(Get("A", 2), 2u);
    m_store->Remove(Bytes("A"), 1, 0);
    EXPECT_EQ(Get("A", 2), 0u);
    EXPECT_EQ(Get("B", 1), 2u);
}

TEST_F(InProcessSharedPreferenceTest, ValidatorFiltersAStaleLogin) {
    Set("SN", 7, 1);
    CFakeValidator verified(true), expired(false);
    EXPECT_EQ(Get("SN", 7, &verified), 1u);
    // A validator reporting no cached PIN makes the read give 0, yet the stored 1 stays.
    EXPECT_EQ(Get("SN", 7, &expired), 0u);
    EXPECT_EQ(Get("SN", 7), 1u) << "the check leaves the record alone";
}

TEST_F(InProcessSharedPreferenceTest, KeyLongerThanItsFieldIsRefused) {
    const std::string longest(kMaxPreferenceKeyLength, 'k');
    EXPECT_EQ(Set(longest, 1, 2), QXR_OK);
    EXPECT_EQ(Get(longest, 1), 2u);
    // One byte past kMaxPreferenceKeyLength is refused, and the Get after it finds nothing stored.
    EXPECT_EQ(Set(longest + "x", 1, 2), QXR_INVALID_PARAM);
    EXPECT_EQ(Get(longest + "x", 1), 0u);
}
