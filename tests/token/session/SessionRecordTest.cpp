// The SO PIN record of a session, checked against OpenSSL's triple DES, and the key's
// session counts as two processes see them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "support/ChildProcess.h"
#include "token/SessionFixture.h"
#include "token/token/TokenCaches.h"

namespace {

const Bytes kSerial = {0x51, 0x58, 0x00, 0x00, 0x00, 0x00, 0x17, 0x02};

// Two-key triple DES in ECB mode over whole blocks.
Bytes OpenSslTripleDesEcb(const Bytes& key, const Bytes& data, bool encrypt) {
    // One spare block. With padding off, whole-block input gives output of the same size.
    Bytes out(data.size() + 8);
    int length = 0, last = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // EVP_des_ede_ecb takes a 16-byte two-key key and no IV; the last argument picks encryption
    // (1) or decryption (0).
    EVP_CipherInit_ex(context, EVP_des_ede_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    // With padding off the input must be whole 8-byte blocks; the test adds its own padding.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_CipherUpdate(context, out.data(), &length, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(context, out.data() + length, &last);
    EVP_CIPHER_CTX_free(context);
    // Trims the spare block, keeping only the bytes the cipher produced.
    out.resize(length + last);
    return out;
}

// A session whose record a test reads and spoils.
class CRecordSession : public CSession {
public:
    using CSession::CSession;

    // Gives the SO PIN record a device. Without one, SavePin answers QXR_INVALID_DATA, as the
    // first test shows.
    void TakeDevice(IDevice* device) { m_soPin.pDevice = device; }
    // The record's first 16 key bytes, the two-key length OpenSslTripleDesEcb expects.
    Bytes RecordKey() const { return Bytes(m_soPin.key.Data(), m_soPin.key.Data() + 16); }
    // Only the padded length counts, e.g. 8 bytes for a 6-byte PIN.
    Bytes Enciphered() const {
        return Bytes(m_soPin.encryptedPin.Data(),
                     m_soPin.encryptedPin.Data() + m_soPin.dwPaddedLength);
    }
    void SetEnciphered(const Bytes& block) {
        // Overwrites the enciphered bytes from the start and leaves the padded length as it was.
        std::copy(block.begin(), block.end(), m_soPin.encryptedPin.Data());
    }
};

class SessionRecord : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeKey(kSerial));
    }

    // The key's counts as CK_TOKEN_INFO gives them: sessions, read-write sessions.
    static std::pair<CK_ULONG, CK_ULONG> Counts(IToken* token) {
        CK_TOKEN_INFO info{};
        // On failure both counts are all ones, which never equal an expected pair.
        if (token->GetTokenInfo(&info) != QXR_OK) return {~CK_ULONG{0}, ~CK_ULONG{0}};
        return {info.ulSessionCount, info.ulRwSessionCount};
    }
};

TEST_F(SessionRecord, SOPinEncipheredUnderACardKey) {
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    // Built directly on the token, not through Open, so the record starts with no device.
    CRecordSession session(token);
    std::uint8_t out[32];
    std::uint32_t length = sizeof out;
    EXPECT_EQ(session.SavePin(PinBytes("SO-12345"), 8), QXR_INVALID_DATA) << "no device";
    session.TakeDevice(token->GetIDevice());
    // Now there is a device but nothing was saved, so there is still nothing to read.
    EXPECT_EQ(session.GetPin(out, &length), QXR_INVALID_DATA) << "nothing stored";

    // Padding always adds at least one byte, up to a whole block: 6 becomes 8, 8 becomes 16, and
    // 16 becomes 24.
    const struct {
        std::string pin;
        std::size_t padded;
    } cases[] = {{"123456", 8}, {"12345678", 16}, {"0123456789ABCDEF", 24}};
    Bytes previousKey;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.pin);
        ASSERT_EQ(session.SavePin(PinBytes(entry.pin.c_str()), entry.pin.size()), QXR_OK);
        const Bytes key = session.RecordKey();
        // Each save draws a new key, so no two cases may share one.
        EXPECT_NE(key, previousKey) << "a fresh key for every copy";
        previousKey = key;
        Bytes padded(entry.pin.begin(), entry.pin.end());
        // Each pad byte holds the pad's length, e.g. "123456" gets two bytes of 0x02 and
        // "12345678" gets eight of 0x08.
        padded.resize(entry.padded, static_cast<std::uint8_t>(entry.padded - entry.pin.size()));
        EXPECT_EQ(session.Enciphered(), OpenSslTripleDesEcb(key, padded, true));

        // A null buffer asks only for the length, e.g. 6 for "123456".
        ASSERT_EQ(session.GetPin(nullptr, &length), QXR_OK);
        EXPECT_EQ(length, entry.pin.size());
        // GetPin overwrote length, so it is reset to the buffer size before the real read.
        length = sizeof out;
        ASSERT_EQ(session.GetPin(out, &length), QXR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), entry.pin);
    }
    // The stored PIN is now 16 bytes, which does not fit in 4.
    length = 4;
    EXPECT_EQ(session.GetPin(out, &length), QXR_BUFFER_TOO_SMALL);

    // One pad byte that differs spoils the record.
    Bytes plain = OpenSslTripleDesEcb(session.RecordKey(), session.Enciphered(), false);
    // The record holds 16 PIN bytes and a pad block of eight 0x08 bytes at 16 to 23, so byte 20
    // becomes 0x09.
    plain[20] ^= 0x01;
    // Re-enciphered under the same key, so only the pad's content differs.
    session.SetEnciphered(OpenSslTripleDesEcb(session.RecordKey(), plain, true));
    length = sizeof out;
    EXPECT_EQ(session.GetPin(out, &length), QXR_FAILED);

    // 17 bytes are refused.
    EXPECT_EQ(session.SavePin(PinBytes("0123456789ABCDEFG"), 17), QXR_INVALID_DATA);
    // This session never logged in, so the logout answers CKR_USER_NOT_LOGGED_IN, yet the record
    // is still wiped.
    EXPECT_EQ(session.Logout(), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(session.GetPin(nullptr, &length), QXR_INVALID_DATA) << "logout wipes the record";
}

// Logging out wipes the record in every session that held it.
TEST_F(SessionRecord, SOLogoutWipesEveryRecord) {
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    ISession* first = Open(token, kRW);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(Login(first, CKU_SO, kSoPin), CKR_OK);
    // Opened after the SO login, yet it holds the SO PIN record too.
    ISession* second = Open(token, kRW);
    ASSERT_NE(second, nullptr);
    std::uint32_t length = 0;
    // The static_cast relies on Open handing out CSession objects.
    EXPECT_EQ(static_cast<CSession*>(second)->GetPin(nullptr, &length), QXR_OK);
    EXPECT_EQ(length, std::strlen(kSoPin));
    // A logout through one session wipes the record in both.
    ASSERT_EQ(first->Logout(), CKR_OK);
    for (ISession* session : {first, second})
        EXPECT_EQ(static_cast<CSession*>(session)->GetPin(nullptr, &length), QXR_INVALID_DATA);
}

// Two read-write sessions and a read-only one, in two processes.
TEST_F(SessionRecord, SessionCountsOfAllProcesses) {
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    // The parent's first read-write session.
    ASSERT_NE(Open(token, kRW), nullptr);

    SignalPipe opened;
    SignalPipe checked;
    // Each exit code names the failing step, and 0 means the child saw the expected counts.
    ChildProcess child([&] {
        IToken* own = OpenToken();
        if (!own) return 1;
        ISession* session = nullptr;
        if (own->OpenSession(kRO, nullptr, nullptr, &session) != CKR_OK) return 2;
        opened.Signal();
        if (!checked.WaitForSignal()) return 3;
        // Three sessions, two read-write: the parent's two and the child's read-only one.
        const bool seen = Counts(own) == std::pair<CK_ULONG, CK_ULONG>{3, 2};
        if (own->CloseSession(session) != QXR_OK) return 4;
        return seen ? 0 : 5;
    });
    ASSERT_TRUE(child.Started());
    // Waits for the child's session, so the counts below include it.
    ASSERT_TRUE(opened.WaitForSignal());
    ASSERT_NE(Open(token, kRW), nullptr);
    EXPECT_EQ(Counts(token), (std::pair<CK_ULONG, CK_ULONG>{3, 2}));
    std::uint8_t hasSessions = 0;
    EXPECT_EQ(token->HasOpenSessions(&hasSessions), QXR_OK);
    EXPECT_EQ(hasSessions, 1);
    // Lets the child check its counts while the parent's sessions are still open.
    checked.Signal();
    EXPECT_EQ(child.Wait(), 0);
    // The child's read-only session is gone; the parent's two read-write sessions remain.
    EXPECT_EQ(Counts(token), (std::pair<CK_ULONG, CK_ULONG>{2, 2}));
    ASSERT_EQ(token->CloseAllSessions(), QXR_OK);
    EXPECT_EQ(Counts(token), (std::pair<CK_ULONG, CK_ULONG>{0, 0}));
    EXPECT_EQ(token->HasOpenSessions(&hasSessions), QXR_OK);
    EXPECT_EQ(hasSessions, 0);
}

// The device monitor drops the record of a key that left, and the key's counts with it,
// before the token learns that it is removed: its session closes as one of a removed key.
TEST_F(SessionRecord, ASessionClosesAsOfARemovedKeyWhenTheKeysRecordWent) {
    IToken* token = OpenToken();
    ASSERT_NE(token, nullptr);
    ISession* session = Open(token, kRW);
    ASSERT_NE(session, nullptr);
    char serial[64] = {};
    std::uint32_t length = sizeof serial;
    ASSERT_EQ(token->GetSN(serial, &length), QXR_OK);
    // The record is removed by the serial's bytes and reported length, and exactly one is dropped.
    ASSERT_EQ(GetDevInfoCache()->Remove(reinterpret_cast<const std::uint8_t*>(serial), length), 1);
    // With the record gone, the close is answered as for a removed key.
    EXPECT_EQ(token->CloseSession(session), QXR_DEVICE_REMOVED);
}

}  // namespace
