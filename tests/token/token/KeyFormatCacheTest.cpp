/*
 * Tests how the format record of a fixture key is loaded into the shared format-info cache and how
 * later calls use it. __UpdateFormatShareMem selects FID_MF, reads FID_FORMAT_INFO, and stores the
 * record with its fill marker replaced by kFormatRecordLoaded. Later calls are answered from the
 * cache without sending any command. An all-zero cached record is treated as a placeholder and
 * read again, while a record with an unrecognised marker is accepted without touching the key. A
 * failed card step leaves no cached record. Every case removes its cache entries so that the next
 * case starts without a record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "token/KeyFormatFixture.h"
#include "token/token/TokenKeyFormat.h"

using testing::_;
using testing::AnyNumber;
using testing::Return;

using Fids = std::vector<std::uint16_t>;

TEST_F(KeyFormatFixture, FormatRecordIsReadOnceAndPassedThroughWhole) {
    // Interface bytes that include 0x01 or 0x02 give QXR_OK; 0x04 alone and 0x00 give
    // QXR_NOT_SUPPORTED. The record is still cached and returned in both cases.
    struct Case {
        std::uint8_t interfaces;
        QXR status;
    } cases[] = {{0x01, QXR_OK},
                 {0x02, QXR_OK},
                 {0x03, QXR_OK},
                 {0x07, QXR_OK},
                 {0x04, QXR_NOT_SUPPORTED},
                 {0x00, QXR_NOT_SUPPORTED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interfaces);
        KeyFormat format{FormatRecord(1, 0, c.interfaces, 2, 0, "NAME"), {}, {}};
        format.record.fillMarker = 0x5A;  // not read on the key
        // A distinctive byte inside the record, checked to show that the record is passed on byte
        // for byte.
        format.record.appSize[0] = 0x34;
        ASSERT_NO_FATAL_FAILURE(MakeKey(&format));
        FormatInfo out{};
        EXPECT_EQ(
            CTokenKeyFormat::__UpdateFormatShareMem(m_device.get(), kSerial, kSerialLength, &out),
            c.status);
        FormatInfo expected = format.record;
        // The key's own marker byte (0x5A here) never reaches the caller or the cache; only the
        // loaded marker does.
        expected.fillMarker = kFormatRecordLoaded;
        EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
        FormatInfo cached{};
        ASSERT_TRUE(CachedFormat(&cached));
        EXPECT_EQ(std::memcmp(&cached, &expected, sizeof cached), 0);
        // A load from the key costs exactly two selections, the MF first and then the format-info
        // file.
        EXPECT_EQ(m_device->Selections(), (Fids{FID_MF, FID_FORMAT_INFO}));

        // Cached now: another call, from any process, leaves the key alone.
        m_device->sent.clear();
        FormatInfo again{};
        EXPECT_EQ(
            CTokenKeyFormat::__UpdateFormatShareMem(m_device.get(), kSerial, kSerialLength, &again),
            c.status);
        EXPECT_EQ(std::memcmp(&again, &expected, sizeof again), 0);
        // Nothing at all reaches the key, so the second result comes only from the cache.
        EXPECT_TRUE(m_device->sent.empty());
        // Without this removal, the next case would be served the previous case's record and would
        // never read its own key.
        GetFormatInfoCache()->Remove(Key(), kSerialLength);
    }
}

TEST_F(KeyFormatFixture, APlaceholderIsLoadedAgainAndAnUnknownMarkerIsUsedAsItIs) {
    KeyFormat format{FormatRecord(1, 0, 0x03, 1, 1), {}, {FID_SAFEAPP}};
    ASSERT_NO_FATAL_FAILURE(MakeKey(&format));
    ICache* cache = GetFormatInfoCache();
    ASSERT_NE(cache, nullptr);
    FormatInfo left{};  // left by a process that died while loading
    // An all-zero record stands in the cache before the call.
    ASSERT_EQ(cache->SetInfo(Key(), kSerialLength, &left, 0), QXR_OK);
    FormatInfo out{};
    EXPECT_EQ(CTokenKeyFormat::__UpdateFormatShareMem(m_device.get(), kSerial, kSerialLength, &out),
              QXR_OK);
    // The placeholder did not stop the load: the key was read and its formatted byte returned.
    EXPECT_EQ(out.formatted, 1);
    EXPECT_FALSE(m_device->sent.empty());

    FormatInfo odd = format.record;
    // Marker 7 is neither loaded nor loading. Interfaces 0 would give QXR_NOT_SUPPORTED on a real
    // load, but here the call still returns QXR_OK.
    odd.fillMarker = 7;
    odd.interfaces = 0;
    ASSERT_EQ(cache->SetInfo(Key(), kSerialLength, &odd, 0), QXR_OK);
    m_device->sent.clear();
    FormatInfo untouched{};
    untouched.formatted = 0xAB;
    EXPECT_EQ(
        CTokenKeyFormat::__UpdateFormatShareMem(m_device.get(), kSerial, kSerialLength, &untouched),
        QXR_OK);
    // The out record keeps the caller's 0xAB, so no record was copied into it.
    EXPECT_EQ(untouched.formatted, 0xAB);
    EXPECT_TRUE(m_device->sent.empty());
}

TEST_F(KeyFormatFixture, AFailedCardReadLeavesNoRecord) {
    KeyFormat format{FormatRecord(1, 0, 0x07, 2, 0), {}, {FID_FIRST_COMMON_APP}};
    format.directory.entries[0] = NamedApp("APP");
    ASSERT_NO_FATAL_FAILURE(MakeKey(&format));
    // Each row names the step that fails and the status expected from the format load and from the
    // device load. Refusing the MF selection breaks both loads. A refused format-file read breaks
    // only the format load, and a refused directory read breaks only the device load.
    constexpr QXR kRefused = QXR_SW_CONDITIONS_NOT_SATISFIED;
    struct Case {
        const char* step;
        std::uint16_t failingFile;
        QXR formatStatus;
        QXR devStatus;
    } cases[] = {{"select MF", FID_MF, kRefused, kRefused},
                 {"read format record", FID_FORMAT_INFO, kRefused, QXR_OK},
                 {"read directory", FID_APP_INFO, QXR_OK, kRefused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // The catch-all lets the other reads through; the narrower expectation below, being newer,
        // takes precedence for the failing file.
        EXPECT_CALL(*m_device, ReadFile).Times(AnyNumber());
        if (c.failingFile == FID_MF) {
            EXPECT_CALL(*m_device, SelectFile(FID_MF)).WillRepeatedly(Return(kRefused));
        } else {
            EXPECT_CALL(*m_device, ReadFile(c.failingFile, _, _, _, _))
                .WillRepeatedly(Return(kRefused));
        }
        EXPECT_EQ(CTokenKeyFormat::__UpdateFormatShareMem(m_device.get(), kSerial, kSerialLength,
                                                          nullptr),
                  c.formatStatus);
        EXPECT_EQ(CTokenKeyFormat::__UpdateDeviceShareMem(m_device.get(), kSerial, kSerialLength),
                  c.devStatus);
        FormatInfo cached{};
        // A record is cached exactly when its load returned QXR_OK.
        EXPECT_EQ(CachedFormat(&cached), c.formatStatus == QXR_OK);
        EXPECT_EQ(HasDevInfo(), c.devStatus == QXR_OK);
        // Clears the refusal so that it does not carry into the next case.
        testing::Mock::VerifyAndClearExpectations(m_device.get());
        GetFormatInfoCache()->Remove(Key(), kSerialLength);
        GetDevInfoCache()->Remove(Key(), kSerialLength);
    }
    // With the key answering again, both load.
    EXPECT_EQ(CTokenKeyFormat::__UpdateAllShareMem(m_device.get(), kSerial, kSerialLength), QXR_OK);
    std::uint16_t current = 0;
    // After the full load the device cache records the MF as the key's current DF.
    ASSERT_TRUE(CachedCurrentDF(&current));
    EXPECT_EQ(current, FID_MF);
}

TEST_F(KeyFormatFixture, AllShareMemStopsAtAKeyForNeitherInterface) {
    KeyFormat format{FormatRecord(1, 0, 0x04, 2, 0), {}, {}};
    ASSERT_NO_FATAL_FAILURE(MakeKey(&format));
    // With interfaces 0x04 the format step returns QXR_NOT_SUPPORTED, and the device step is never
    // reached.
    EXPECT_EQ(CTokenKeyFormat::__UpdateAllShareMem(m_device.get(), kSerial, kSerialLength),
              QXR_NOT_SUPPORTED);
    FormatInfo cached{};
    // The format record is still cached although the call failed.
    EXPECT_TRUE(CachedFormat(&cached));
    EXPECT_FALSE(HasDevInfo());
}
