// Random numbers drawn from the key in chunks, and the functions that change nothing.
#include <cstring>

#include "pkcs11/SessionCalls.h"

using testing::_;
using testing::InSequence;
using testing::Return;

TEST_F(SessionCalls, RandomComesFromTheKeyIn240ByteChunksFrontToBack) {
    // 500 bytes split into chunks of 240, 240 and 20, at offsets 0, 240 and 480.
    std::vector<CK_BYTE> random(500, 0);
    {
        // InSequence makes the test fail if the chunks are drawn in any other order. Each
        // expectation also pins the exact pointer and length of its chunk.
        InSequence order;
        for (std::size_t offset : {0, 240, 480}) {
            const std::uint32_t length = offset == 480 ? 20 : 240;
            EXPECT_CALL(*m_pDevice, GetChallenge(random.data() + offset, length))
                .WillOnce([offset](std::uint8_t* out, std::uint32_t count) {
                    // Chunks are filled with their index plus one, giving 1, 2 and 3. So
                    // random[0], random[479] and random[499] show that each range was written by
                    // its own call.
                    std::memset(out, static_cast<int>(offset / 240 + 1), count);
                    return QXR_OK;
                });
        }
    }
    ASSERT_EQ(C_GenerateRandom(m_hSession, random.data(), random.size()), CKR_OK);
    EXPECT_EQ(random[0], 1);
    EXPECT_EQ(random[479], 2);
    EXPECT_EQ(random[499], 3);
    testing::Mock::VerifyAndClearExpectations(m_pDevice);

    // A failing chunk ends the call; the one before it stays. A card status without a
    // PKCS#11 meaning is a device error.
    std::vector<CK_BYTE> partial(300, 0);
    // The first call fills 240 bytes with 7, and the second returns a status with no PKCS#11
    // counterpart.
    EXPECT_CALL(*m_pDevice, GetChallenge(_, _))
        .WillOnce([](std::uint8_t* out, std::uint32_t count) {
            std::memset(out, 7, count);
            return QXR_OK;
        })
        .WillOnce(Return(0xC0006A86));
    EXPECT_EQ(C_GenerateRandom(m_hSession, partial.data(), partial.size()), CKR_DEVICE_ERROR);
    // partial[239] is the last byte of the chunk that succeeded; partial[240] is the first byte of
    // the one that failed.
    EXPECT_EQ(partial[239], 7);
    EXPECT_EQ(partial[240], 0);
}

TEST_F(SessionCalls, RandomIsRefusedWithoutABufferOrAKey) {
    // None of the calls in this test may reach the device.
    EXPECT_CALL(*m_pDevice, GetChallenge(_, _)).Times(0);
    CK_BYTE random[8] = {};
    EXPECT_EQ(C_GenerateRandom(m_hSession, nullptr, 8), CKR_ARGUMENTS_BAD);
    // No bytes asked for are none drawn.
    EXPECT_EQ(C_GenerateRandom(m_hSession, random, 0), CKR_OK);
    // A null buffer passes when the length is 0, so the length is tested before the pointer.
    EXPECT_EQ(C_GenerateRandom(m_hSession, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_GenerateRandom(0, random, 8), CKR_SESSION_HANDLE_INVALID);

    // The call reads the session's info into a zeroed record before drawing. A nonzero
    // ulDeviceError from the session makes it answer CKR_DEVICE_REMOVED without drawing anything.
    EXPECT_CALL(*m_pSession, GetSessionInfo(_)).WillOnce([](CK_SESSION_INFO* info) {
        EXPECT_EQ(info->ulDeviceError, 0u) << "a cleared record";
        info->ulDeviceError = 1;
        return CKR_OK;
    });
    EXPECT_EQ(C_GenerateRandom(m_hSession, random, 8), CKR_DEVICE_REMOVED);
    testing::Mock::VerifyAndClearExpectations(m_pSession);

    // A token marked removed gives the same answer even when the session reports no device error.
    m_keys.Token(1).SetRemoved();
    EXPECT_EQ(C_GenerateRandom(m_hSession, random, 8), CKR_DEVICE_REMOVED);
}

TEST_F(SessionCalls, SeedAndTheParallelFunctionQueriesChangeNothing) {
    CK_BYTE seed[4] = {1, 2, 3, 4};
    EXPECT_EQ(C_SeedRandom(m_hSession, seed, sizeof seed), CKR_OK);
    // A zero length or a null seed is refused, even though a valid seed changes nothing.
    EXPECT_EQ(C_SeedRandom(m_hSession, seed, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SeedRandom(m_hSession, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SeedRandom(0, seed, sizeof seed), CKR_SESSION_HANDLE_INVALID);
    // The parallel-function queries give CKR_FUNCTION_NOT_PARALLEL for handle 0, an open session
    // and an unknown handle alike. So they look at no session.
    for (CK_SESSION_HANDLE handle : {CK_SESSION_HANDLE{0}, m_hSession, kUnknown}) {
        EXPECT_EQ(C_GetFunctionStatus(handle), CKR_FUNCTION_NOT_PARALLEL);
        EXPECT_EQ(C_CancelFunction(handle), CKR_FUNCTION_NOT_PARALLEL);
    }
}
