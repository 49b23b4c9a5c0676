// The session, object, cryptographic and random functions of the built module against
// virtual keys served as /dev/hidrawN: the answers a host gets at the edges, and the
// commands each call costs the key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "device/cache/Cache.h"
#include "pkcs11/FormattedKeys.h"
#include "platform/NamedObjects.h"

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

namespace {

// The label the first served key is formatted with; SlotOf finds that key's slot by it.
constexpr const char* kLabel = "Sessions";
constexpr const char* kOtherLabel = "Other";
// The longest any test here waits for a slot event before treating it as lost.
constexpr auto kLongestSlotEvent = std::chrono::seconds(30);

// Adds two helpers to the formatted-keys fixture: one reads the headers of the commands a served
// key received after a mark, and one signs a fixed message in a single C_Sign.
class ServedKeySessions : public FormattedKeys {
protected:
    // The first four bytes of the commands key n received after the mark.
    std::vector<std::string> HeadersSince(std::size_t n, std::size_t mark) const {
        // Commands(n) returns key n's whole list on each call, so a mark is simply the list's size
        // taken before the calls being measured.
        const std::vector<std::string> all = Commands(n);
        std::vector<std::string> headers;
        // Eleven characters spell four hex bytes with spaces between them, as in "80 CA 02 00". A
        // mark at or past the list's end yields an empty list.
        for (std::size_t i = mark; i < all.size(); ++i) headers.push_back(all[i].substr(0, 11));
        return headers;
    }

    CK_RV Sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_BYTE* signature,
               CK_ULONG* length) {
        // SHA256 with PKCS padding, so any RSA private key of the token can sign here whatever its
        // size.
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        // sizeof includes the terminating NUL, so 18 bytes are signed: 17 letters and spaces plus
        // the zero.
        CK_BYTE data[] = "signed by the key";
        const CK_RV rv = m_pFunctions->C_SignInit(session, &mechanism, key);
        // A refused C_SignInit is handed back as it is, and C_Sign is not called.
        if (rv != CKR_OK) return rv;
        return m_pFunctions->C_Sign(session, data, sizeof data, signature, length);
    }
};

}  // namespace

TEST_F(ServedKeySessions, TheEdgesOfTheSessionFunctions) {
    ServeKey(0, kLabel);
    LoadAndInitialize();
    CK_FUNCTION_LIST* f = m_pFunctions;
    // A zero slot is taken here as the label not being found.
    const CK_SLOT_ID slot = SlotOf(kLabel);
    ASSERT_NE(slot, 0u);

    // Handle 0 is no session of any function of the table.
    CK_BYTE buffer[64] = {};
    CK_ULONG length = sizeof buffer;
    CK_MECHANISM digest{CKM_SHA256, nullptr, 0};
    CK_ATTRIBUTE none[1] = {};
    CK_OBJECT_HANDLE object = 0;
    CK_SESSION_INFO info{};
    // Every function that takes a session handle, each with placeholder arguments. Each entry is
    // run with handle 0, so it must be refused on the handle before any argument is looked at.
    const std::vector<std::pair<const char*, std::function<CK_RV(CK_SESSION_HANDLE)>>> table = {
        {"C_GetSessionInfo", [&](CK_SESSION_HANDLE h) { return f->C_GetSessionInfo(h, &info); }},
        {"C_GetOperationState",
         [&](CK_SESSION_HANDLE h) { return f->C_GetOperationState(h, buffer, &length); }},
        {"C_SetOperationState",
         [&](CK_SESSION_HANDLE h) { return f->C_SetOperationState(h, buffer, 1, 0, 0); }},
        {"C_Login", [&](CK_SESSION_HANDLE h) { return f->C_Login(h, CKU_USER, buffer, 8); }},
        {"C_Logout", [&](CK_SESSION_HANDLE h) { return f->C_Logout(h); }},
        {"C_CreateObject",
         [&](CK_SESSION_HANDLE h) { return f->C_CreateObject(h, none, 1, &object); }},
        {"C_CopyObject",
         [&](CK_SESSION_HANDLE h) { return f->C_CopyObject(h, 1, none, 1, &object); }},
        {"C_DestroyObject", [&](CK_SESSION_HANDLE h) { return f->C_DestroyObject(h, 1); }},
        {"C_GetObjectSize", [&](CK_SESSION_HANDLE h) { return f->C_GetObjectSize(h, 1, &length); }},
        {"C_GetAttributeValue",
         [&](CK_SESSION_HANDLE h) { return f->C_GetAttributeValue(h, 1, none, 1); }},
        {"C_SetAttributeValue",
         [&](CK_SESSION_HANDLE h) { return f->C_SetAttributeValue(h, 1, none, 1); }},
        {"C_FindObjectsInit",
         [&](CK_SESSION_HANDLE h) { return f->C_FindObjectsInit(h, nullptr, 0); }},
        {"C_FindObjects",
         [&](CK_SESSION_HANDLE h) { return f->C_FindObjects(h, &object, 1, &length); }},
        {"C_FindObjectsFinal", [&](CK_SESSION_HANDLE h) { return f->C_FindObjectsFinal(h); }},
        {"C_EncryptInit", [&](CK_SESSION_HANDLE h) { return f->C_EncryptInit(h, &digest, 1); }},
        {"C_Encrypt",
         [&](CK_SESSION_HANDLE h) { return f->C_Encrypt(h, buffer, 16, buffer, &length); }},
        {"C_EncryptUpdate",
         [&](CK_SESSION_HANDLE h) { return f->C_EncryptUpdate(h, buffer, 16, buffer, &length); }},
        {"C_EncryptFinal",
         [&](CK_SESSION_HANDLE h) { return f->C_EncryptFinal(h, buffer, &length); }},
        {"C_DecryptInit", [&](CK_SESSION_HANDLE h) { return f->C_DecryptInit(h, &digest, 1); }},
        {"C_Decrypt",
         [&](CK_SESSION_HANDLE h) { return f->C_Decrypt(h, buffer, 16, buffer, &length); }},
        {"C_DecryptUpdate",
         [&](CK_SESSION_HANDLE h) { return f->C_DecryptUpdate(h, buffer, 16, buffer, &length); }},
        {"C_DecryptFinal",
         [&](CK_SESSION_HANDLE h) { return f->C_DecryptFinal(h, buffer, &length); }},
        {"C_DigestInit", [&](CK_SESSION_HANDLE h) { return f->C_DigestInit(h, &digest); }},
        {"C_Digest",
         [&](CK_SESSION_HANDLE h) { return f->C_Digest(h, buffer, 16, buffer, &length); }},
        {"C_DigestUpdate", [&](CK_SESSION_HANDLE h) { return f->C_DigestUpdate(h, buffer, 16); }},
        {"C_DigestKey", [&](CK_SESSION_HANDLE h) { return f->C_DigestKey(h, 1); }},
        {"C_DigestFinal",
         [&](CK_SESSION_HANDLE h) { return f->C_DigestFinal(h, buffer, &length); }},
        {"C_SignInit", [&](CK_SESSION_HANDLE h) { return f->C_SignInit(h, &digest, 1); }},
        {"C_Sign", [&](CK_SESSION_HANDLE h) { return f->C_Sign(h, buffer, 16, buffer, &length); }},
        {"C_SignUpdate", [&](CK_SESSION_HANDLE h) { return f->C_SignUpdate(h, buffer, 16); }},
        {"C_SignFinal", [&](CK_SESSION_HANDLE h) { return f->C_SignFinal(h, buffer, &length); }},
        {"C_SignRecoverInit",
         [&](CK_SESSION_HANDLE h) { return f->C_SignRecoverInit(h, &digest, 1); }},
        {"C_SignRecover",
         [&](CK_SESSION_HANDLE h) { return f->C_SignRecover(h, buffer, 16, buffer, &length); }},
        {"C_VerifyInit", [&](CK_SESSION_HANDLE h) { return f->C_VerifyInit(h, &digest, 1); }},
        {"C_Verify", [&](CK_SESSION_HANDLE h) { return f->C_Verify(h, buffer, 16, buffer, 16); }},
        {"C_VerifyUpdate", [&](CK_SESSION_HANDLE h) { return f->C_VerifyUpdate(h, buffer, 16); }},
        {"C_VerifyFinal", [&](CK_SESSION_HANDLE h) { return f->C_VerifyFinal(h, buffer, 16); }},
        {"C_VerifyRecoverInit",
         [&](CK_SESSION_HANDLE h) { return f->C_VerifyRecoverInit(h, &digest, 1); }},
        {"C_VerifyRecover",
         [&](CK_SESSION_HANDLE h) { return f->C_VerifyRecover(h, buffer, 16, buffer, &length); }},
        {"C_DigestEncryptUpdate",
         [&](CK_SESSION_HANDLE h) {
             return f->C_DigestEncryptUpdate(h, buffer, 16, buffer, &length);
         }},
        {"C_DecryptDigestUpdate",
         [&](CK_SESSION_HANDLE h) {
             return f->C_DecryptDigestUpdate(h, buffer, 16, buffer, &length);
         }},
        {"C_SignEncryptUpdate",
         [&](CK_SESSION_HANDLE h) {
             return f->C_SignEncryptUpdate(h, buffer, 16, buffer, &length);
         }},
        {"C_DecryptVerifyUpdate",
         [&](CK_SESSION_HANDLE h) {
             return f->C_DecryptVerifyUpdate(h, buffer, 16, buffer, &length);
         }},
        {"C_GenerateKey",
         [&](CK_SESSION_HANDLE h) { return f->C_GenerateKey(h, &digest, none, 1, &object); }},
        {"C_GenerateKeyPair",
         [&](CK_SESSION_HANDLE h) {
             return f->C_GenerateKeyPair(h, &digest, none, 1, none, 1, &object, &object);
         }},
        {"C_WrapKey",
         [&](CK_SESSION_HANDLE h) { return f->C_WrapKey(h, &digest, 1, 1, buffer, &length); }},
        {"C_UnwrapKey",
         [&](CK_SESSION_HANDLE h) {
             return f->C_UnwrapKey(h, &digest, 1, buffer, 16, none, 1, &object);
         }},
        {"C_DeriveKey",
         [&](CK_SESSION_HANDLE h) { return f->C_DeriveKey(h, &digest, 1, none, 1, &object); }},
        {"C_SeedRandom", [&](CK_SESSION_HANDLE h) { return f->C_SeedRandom(h, buffer, 8); }},
        {"C_GenerateRandom",
         [&](CK_SESSION_HANDLE h) { return f->C_GenerateRandom(h, buffer, 8); }},
    };
    // Taken before the refused calls, so that any command one of them sent would show up after it.
    const std::size_t mark = Commands(0).size();
    for (const auto& [name, call] : table) EXPECT_EQ(call(0), CKR_SESSION_HANDLE_INVALID) << name;
    EXPECT_THAT(HeadersSince(0, mark), IsEmpty()) << "no command for a refused call";

    // Starts as a nonzero value so the check below proves that a failed open writes 0 into the
    // handle.
    CK_SESSION_HANDLE session = 77;
    EXPECT_EQ(f->C_OpenSession(slot + 1, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(session, 0u);
    session = OpenSession(slot, false);
    // A template count of zero fails as incomplete, and a missing output pointer fails as bad
    // arguments.
    EXPECT_EQ(f->C_CreateObject(session, none, 0, &object), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(f->C_CreateObject(session, none, 1, nullptr), CKR_ARGUMENTS_BAD);
    // A handle that no object of this session has, with null arguments besides; the handle is
    // reported first.
    EXPECT_EQ(f->C_CopyObject(session, 0x7FFF, nullptr, 0, nullptr), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(f->C_EncryptInit(session, &digest, 0), CKR_KEY_HANDLE_INVALID);
    // Eight bytes of seed are accepted; a zero-length seed is refused.
    EXPECT_EQ(f->C_SeedRandom(session, buffer, 8), CKR_OK);
    EXPECT_EQ(f->C_SeedRandom(session, buffer, 0), CKR_ARGUMENTS_BAD);
    // Both the invalid handle 0 and a live session get the same answer, so these two functions do
    // not look at the handle.
    for (CK_SESSION_HANDLE handle : {CK_SESSION_HANDLE{0}, session}) {
        EXPECT_EQ(f->C_GetFunctionStatus(handle), CKR_FUNCTION_NOT_PARALLEL);
        EXPECT_EQ(f->C_CancelFunction(handle), CKR_FUNCTION_NOT_PARALLEL);
    }

    // A data object's size, and none written through a pointer that is not there.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BYTE value[] = {1, 2, 3, 4, 5};
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_VALUE, value, sizeof value}};
    // A session data object holding the five bytes of value; its size is reported as those 5
    // bytes.
    ASSERT_EQ(f->C_CreateObject(session, data, 2, &object), CKR_OK);
    CK_ULONG size = 0;
    EXPECT_EQ(f->C_GetObjectSize(session, object, &size), CKR_OK);
    EXPECT_EQ(size, sizeof value);
    EXPECT_EQ(f->C_GetObjectSize(session, object, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_DestroyObject(session, object), CKR_OK);
    // The second destroy finds the handle already gone.
    EXPECT_EQ(f->C_DestroyObject(session, object), CKR_OBJECT_HANDLE_INVALID);
}

// On root's own node as on the node the seat's rule makes.
using ServedKeySessionCosts = OnEachNode<ServedKeySessions>;

// Each listed node kind gives one instance of the suite, named by KeyNodeTestName.
INSTANTIATE_TEST_SUITE_P(Nodes, ServedKeySessionCosts, testing::Values(KeyNode::RootAlone),
                         KeyNodeTestName);

TEST_P(ServedKeySessionCosts, TheCommandsEachCallCostsTheKeyAfterTheLogin) {
    ServeKey(0, kLabel, NodeOptions(Node()));
    LoadAndInitialize();
    CK_FUNCTION_LIST* f = m_pFunctions;
    const CK_SESSION_HANDLE session = OpenSession(SlotOf(kLabel), true);
    // One 2048-bit and one 1024-bit pair, so the command cost of signing can be compared across
    // sizes.
    const auto [public2048, private2048] = GenerateRSAPair(session, 2048, "rsa-2048");
    const auto [public1024, private1024] = GenerateRSAPair(session, 1024, "rsa-1024");
    ASSERT_NE(private2048, 0u);
    ASSERT_NE(private1024, 0u);

    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "signed by the key";
    CK_BYTE signature[256] = {};
    CK_ULONG length = 0;
    std::size_t mark = Commands(0).size();
    ASSERT_EQ(f->C_SignInit(session, &mechanism, private2048), CKR_OK);
    // A null signature buffer only asks for the length. A 2048-bit key signs into 256 bytes.
    ASSERT_EQ(f->C_Sign(session, data, sizeof data, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 256u);
    EXPECT_THAT(HeadersSince(0, mark), IsEmpty()) << "C_SignInit and a length query";
    length = sizeof signature;
    // The mark is not moved after the length query, so the four headers show that the whole cost
    // falls on the real signature.
    ASSERT_EQ(f->C_Sign(session, data, sizeof data, signature, &length), CKR_OK);
    EXPECT_THAT(HeadersSince(0, mark),
                ElementsAre("80 CA 02 00", "80 CA 00 00", "80 CA 00 01", "80 CA 00 02"));

    // The 1024-bit signature costs one command fewer than the 2048-bit one, the one headed 80 CA
    // 00 01, and comes to 128 bytes.
    mark = Commands(0).size();
    length = sizeof signature;
    ASSERT_EQ(Sign(session, private1024, signature, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    EXPECT_THAT(HeadersSince(0, mark), ElementsAre("80 CA 02 00", "80 CA 00 00", "80 CA 00 02"));

    // A session opened beside: with no other process on the key since, the token manager
    // knows which directory is current without asking; closing asks nothing.
    const CK_SLOT_ID slot = SlotOf(kLabel);
    // A second, read-only session on the same slot while the signing session stays open.
    CK_SESSION_HANDLE readOnly = 0;
    mark = Commands(0).size();
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &readOnly), CKR_OK);
    EXPECT_THAT(HeadersSince(0, mark), IsEmpty());
    mark = Commands(0).size();
    ASSERT_EQ(f->C_CloseSession(readOnly), CKR_OK);
    EXPECT_THAT(HeadersSince(0, mark), IsEmpty());

    CK_BYTE random[500] = {};
    mark = Commands(0).size();
    // Thirty-two bytes fit in one command.
    ASSERT_EQ(f->C_GenerateRandom(session, random, 32), CKR_OK);
    EXPECT_THAT(HeadersSince(0, mark), SizeIs(1));
    // The key hands out at most 240 bytes a command, front to back.
    mark = Commands(0).size();
    // 500 bytes take three commands: 240 + 240 + 20.
    ASSERT_EQ(f->C_GenerateRandom(session, random, sizeof random), CKR_OK);
    const std::vector<std::string> commands = Commands(0);
    ASSERT_EQ(commands.size(), mark + 3);
    // What follows the header and its space is the count asked for: F0 is 240 and 14 is 20.
    EXPECT_EQ(commands[mark].substr(12), "F0");
    EXPECT_EQ(commands[mark + 1].substr(12), "F0");
    EXPECT_EQ(commands[mark + 2].substr(12), "14");
    // The buffer started at zero, so nonzero bytes in the last 20 show that the third command
    // filled the tail.
    EXPECT_NE(std::vector<CK_BYTE>(random + 480, random + 500), std::vector<CK_BYTE>(20, 0));
}

TEST_F(ServedKeySessions, ValuesNotBelowTheModulusAnswerPkcs11Values) {
    ServeKey(0, kLabel);
    LoadAndInitialize();
    CK_FUNCTION_LIST* f = m_pFunctions;
    const CK_SESSION_HANDLE session = OpenSession(SlotOf(kLabel), true);
    const auto [publicKey, privateKey] = GenerateRSAPair(session, 1024, "modulus");
    ASSERT_NE(privateKey, 0u);

    // All ones is above every 1024-bit modulus.
    std::vector<CK_BYTE> above(128, 0xFF);
    std::vector<CK_BYTE> below(128, 0x01);
    CK_BYTE output[128] = {};
    CK_ULONG length = sizeof output;
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    CK_MECHANISM padded{CKM_RSA_PKCS, nullptr, 0};

    // Raw RSA signing of a value at or above the modulus maps the key's refusal to
    // CKR_DATA_INVALID.
    ASSERT_EQ(f->C_SignInit(session, &raw, privateKey), CKR_OK);
    EXPECT_EQ(f->C_Sign(session, above.data(), above.size(), output, &length), CKR_DATA_INVALID)
        << "the card's wrong-data status";

    // A signature above the modulus fails verification as an invalid signature, in one part and in
    // several parts alike.
    ASSERT_EQ(f->C_VerifyInit(session, &raw, publicKey), CKR_OK);
    EXPECT_EQ(f->C_Verify(session, below.data(), below.size(), above.data(), above.size()),
              CKR_SIGNATURE_INVALID);
    // Initialised again because the C_Verify call above ended the verify operation.
    ASSERT_EQ(f->C_VerifyInit(session, &raw, publicKey), CKR_OK);
    ASSERT_EQ(f->C_VerifyUpdate(session, below.data(), below.size()), CKR_OK);
    EXPECT_EQ(f->C_VerifyFinal(session, above.data(), above.size()), CKR_SIGNATURE_INVALID);
    // Recovery with PKCS padding treats an out-of-range signature the same way.
    ASSERT_EQ(f->C_VerifyRecoverInit(session, &padded, publicKey), CKR_OK);
    length = sizeof output;
    EXPECT_EQ(f->C_VerifyRecover(session, above.data(), above.size(), output, &length),
              CKR_SIGNATURE_INVALID);
}

// Another process finds the key's format record in the cache changed by something other than
// the cache: it reads the record again from the key and lists every object.
TEST_F(ServedKeySessions, AFormatRecordChangedInTheCacheIsReadAgainFromTheKey) {
    // Four token objects, so the listing in the other process has a count to match.
    constexpr int kObjects = 4;
    ServeKey(0, kLabel);
    LoadAndInitialize();
    const CK_SESSION_HANDLE session = OpenSession(SlotOf(kLabel), false);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE value[] = {1, 2, 3};
    // CKA_TOKEN true makes each object persist on the key, where a new process can list it.
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_VALUE, value, sizeof value}};
    for (int i = 0; i < kObjects; ++i) {
        CK_OBJECT_HANDLE object = 0;
        ASSERT_EQ(m_pFunctions->C_CreateObject(session, data, std::size(data), &object), CKR_OK);
    }

    // The table's header, then the first record's key, its length and its value.
    constexpr std::size_t kFirstValue = 16 + kCacheKeySize + 1;
    std::unique_ptr<CNamedSharedMemory> cache;
    // Opened with one byte more than the offset, so the flipped byte lies inside the mapping.
    ASSERT_EQ(CNamedSharedMemory::Open(kFormatInfoCacheName, kFirstValue + 1, &cache), QXR_OK);
    // XOR with 0xFF changes every bit, so the byte differs from whatever it held; the cache's own
    // bookkeeping is not updated.
    static_cast<std::uint8_t*>(cache->Data())[kFirstValue] ^= 0xFF;

    // A separate process loads the module afresh and has to read the format record from the cache.
    const Output listed =
        Run(HostPrefix() + "pkcs11-tool --module '" + QXK_P11_MODULE + "' --list-objects");
    ASSERT_EQ(listed.status, 0) << listed.text;
    int found = 0;
    // Each search starts one character past the last hit, so every "Data object" line is counted
    // once.
    for (std::size_t at = listed.text.find("Data object"); at != std::string::npos;
         at = listed.text.find("Data object", at + 1))
        ++found;
    // Four means the record was read again from the key rather than taken from the changed cache.
    EXPECT_EQ(found, kObjects) << listed.text;
}

TEST_F(ServedKeySessions, ClosingTheSessionsOfOneKeyLeavesTheOtherKeySigning) {
    ServeKey(0, kLabel);
    ServeKey(1, kOtherLabel);
    LoadAndInitialize();
    const CK_SLOT_ID slot = SlotOf(kLabel);
    const CK_SLOT_ID otherSlot = SlotOf(kOtherLabel);
    ASSERT_NE(slot, 0u);
    ASSERT_NE(otherSlot, 0u);
    // Two sessions on the first key and one on the second; only the second key gets a key pair.
    const CK_SESSION_HANDLE first = OpenSession(slot, false);
    const CK_SESSION_HANDLE second = OpenSession(slot, false);
    const CK_SESSION_HANDLE other = OpenSession(otherSlot, true);
    const CK_OBJECT_HANDLE key = GenerateRSAPair(other, 1024, "survivor").second;

    // Closes every session of the first key's slot only.
    ASSERT_EQ(m_pFunctions->C_CloseAllSessions(slot), CKR_OK);
    CK_SESSION_INFO info{};
    EXPECT_EQ(m_pFunctions->C_GetSessionInfo(first, &info), CKR_SESSION_HANDLE_INVALID);
    // Already closed by C_CloseAllSessions, so the handle is refused.
    EXPECT_EQ(m_pFunctions->C_CloseSession(second), CKR_SESSION_HANDLE_INVALID);
    CK_TOKEN_INFO token{};
    ASSERT_EQ(m_pFunctions->C_GetTokenInfo(slot, &token), CKR_OK);
    // The token's session count drops to zero, and the other key's session keeps working below.
    EXPECT_EQ(token.ulSessionCount, 0u);

    CK_BYTE signature[128];
    CK_ULONG length = sizeof signature;
    // The other key still signs through its session after the first key's sessions are closed.
    EXPECT_EQ(Sign(other, key, signature, &length), CKR_OK);
    EXPECT_EQ(m_pFunctions->C_CloseSession(other), CKR_OK);
}

TEST_F(ServedKeySessions, ASessionOfAPulledKeyClosesOnce) {
    ServeKey(0, kLabel);
    LoadAndInitialize();
    const CK_SESSION_HANDLE session = OpenSession(SlotOf(kLabel), true);
    // The wait is started before the key is stopped, so that the removal is the event it reports.
    auto removal = std::async(std::launch::async, [this] {
        CK_SLOT_ID slot = 0;
        return m_pFunctions->C_WaitForSlotEvent(0, &slot, nullptr);
    });
    // Stops serving the first key, which takes it away from the module.
    m_keys[0].Stop();
    if (removal.wait_for(kLongestSlotEvent) != std::future_status::ready) {
        // Ends the wait, which would otherwise hold the test until it is killed.
        m_pFunctions->C_Finalize(nullptr);
        // Cleared because the module is no longer initialised.
        m_pFunctions = nullptr;
        FAIL() << "no slot event: " << removal.get();
    }
    ASSERT_EQ(removal.get(), CKR_OK);

    CK_BYTE random[8];
    // The session survives the removal but is answered with CKR_DEVICE_REMOVED.
    EXPECT_EQ(m_pFunctions->C_GenerateRandom(session, random, sizeof random), CKR_DEVICE_REMOVED);
    // The first close of the removed key's session succeeds; the second finds the handle gone.
    EXPECT_EQ(m_pFunctions->C_CloseSession(session), CKR_OK);
    EXPECT_EQ(m_pFunctions->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
}
