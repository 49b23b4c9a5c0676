// The access-control exports on a served key: the PINs of an application, device
// authentication with OpenSSL's SM4 the oracle of the cryptogram, and a log without PINs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/Registry.h"
#include "skf/application/ServedApplications.h"

namespace {

// Sixteen characters, so the string without its terminator is exactly the 16-byte SM4 key that the
// cryptogram and SKF_ChangeDevAuthKey use.
constexpr char kDevAuthKey[] = "1234567812345678";

// Each test first calls ServeAndConnect, and Open when it needs an application handle; the helpers
// below all work through m_hDev, which that call sets up.
class AccessControlTest : public ServedApplications {
protected:
    // Writes the library's log at level 5 into the test's folder; before the load.
    void ConfigureLog() {
        CRegKey key;
        // The key has to exist before ServeAndConnect loads the library, which is why
        // TheDetailedLogHoldsNoPIN calls this first.
        ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine,
                                  "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\GM", &key),
                  ERROR_SUCCESS);
        key.SetValue("LogFolder", RegValue::String(LogFolder().string()));
        key.SetValue("MaxLogLevel", RegValue::Dword(5));
    }
    std::filesystem::path LogFolder() const { return m_environment.Folder() / "log"; }

    // Everything the library logged.
    std::string Logged() const {
        std::string text;
        // Reads every file in the folder, whatever its name, so a log split over several files is
        // still searched as a whole; the order of the files does not matter to the find calls.
        for (const auto& file : std::filesystem::directory_iterator(LogFolder())) {
            std::ifstream in(file.path());
            text.append(std::istreambuf_iterator<char>(in), {});
        }
        return text;
    }

    // The key's challenge for the next command, asked for with a raw command.
    std::array<BYTE, 8> Challenge() {
        // Only the first eight bytes of the reply are copied into the challenge; the check on
        // length 10 means the key answered with more than the challenge alone.
        BYTE getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        BYTE reply[16] = {};
        ULONG length = sizeof reply;
        EXPECT_EQ(
            SKF_EXPORT(SKF_Transmit)(m_hDev, getChallenge, sizeof getChallenge, reply, &length),
            SAR_OK);
        // An EXPECT rather than an ASSERT, so a short reply still returns eight bytes (zeros past
        // what arrived) and the authentication that follows fails.
        EXPECT_EQ(length, 10u);
        std::array<BYTE, 8> challenge{};
        std::memcpy(challenge.data(), reply, challenge.size());
        return challenge;
    }

    // The challenge and eight zero bytes, enciphered by OpenSSL with SM4 under key.
    static std::array<BYTE, 16> Cryptogram(const std::array<BYTE, 8>& challenge, const char* key) {
        // The block is the challenge followed by eight zero bytes, because value-initialising the
        // array zeroes its second half.
        std::array<BYTE, 16> block{};
        std::memcpy(block.data(), challenge.data(), challenge.size());
        std::array<BYTE, 16> out{};
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int length = 0;
        EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_sm4_ecb(), nullptr,
                                     reinterpret_cast<const unsigned char*>(key), nullptr),
                  1);
        // With padding off, a single 16-byte block comes out of EncryptUpdate and nothing is left
        // over for a final call; the length check confirms this.
        EVP_CIPHER_CTX_set_padding(context, 0);
        EXPECT_EQ(EVP_EncryptUpdate(context, out.data(), &length, block.data(), block.size()), 1);
        EXPECT_EQ(length, 16);
        EVP_CIPHER_CTX_free(context);
        return out;
    }

    ULONG Authenticate(const char* key) {
        // The challenge is fetched here, immediately before SKF_DevAuth, because the key issues it
        // for the next command; any command in between would leave the cryptogram answering a
        // stale challenge.
        std::array<BYTE, 16> cryptogram = Cryptogram(Challenge(), key);
        return SKF_EXPORT(SKF_DevAuth)(m_hDev, cryptogram.data(), cryptogram.size());
    }
};

}  // namespace

TEST_F(AccessControlTest, PINsAnswerWithTheirTriesUntilLockedAndAnUnblockLetsTheNewPINIn) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const HAPPLICATION hApp = Open();
    ASSERT_NE(hApp, nullptr);
    auto changePin = SKF_EXPORT(SKF_ChangePIN);
    auto pinInfo = SKF_EXPORT(SKF_GetPINInfo);

    ULONG max = 0, remaining = 0;
    BOOL bDefault = FALSE;
    // Before any step runs, remaining equals max and the PIN still counts as the default one.
    ASSERT_EQ(pinInfo(hApp, USER_TYPE, &max, &remaining, &bDefault), SAR_OK);
    EXPECT_EQ(remaining, max);
    EXPECT_EQ(bDefault, TRUE) << "the PIN the key was made with";

    // Each row runs on the state the rows above left.
    struct Step {
        ULONG type;
        const char* pin;
        ULONG result;
        // The count the export writes back: the user rows show a maximum of 5 and the
        // administrator rows a maximum of 8.
        ULONG tries;
    } const steps[] = {
        {USER_TYPE, kUserPin, SAR_OK, 5},
        {USER_TYPE, "WRONG-PIN", SAR_PIN_INCORRECT, 4},
        {USER_TYPE, "WRONG-PIN", SAR_PIN_INCORRECT, 3},
        {USER_TYPE, kUserPin, SAR_OK, 5},
        {ADMIN_TYPE, "WRONG-PIN", SAR_PIN_INCORRECT, 7},
        {ADMIN_TYPE, kSoPin, SAR_OK, 8},
        {2, kUserPin, SAR_USER_TYPE_INVALID, 99},
        {USER_TYPE, "WRONG-PIN", SAR_PIN_INCORRECT, 4},
        {USER_TYPE, "WRONG-PIN", SAR_PIN_INCORRECT, 3},
        {USER_TYPE, "WRONG-PIN", SAR_PIN_INCORRECT, 2},
        {USER_TYPE, "WRONG-PIN", SAR_PIN_INCORRECT, 1},
        {USER_TYPE, "WRONG-PIN", SAR_PIN_LOCKED, 0},
        {USER_TYPE, kUserPin, SAR_PIN_LOCKED, 0},
    };
    int row = 0;
    for (const Step& step : steps) {
        // The sentinel 99 shows a row whose export writes no count; the row for type 2 expects 99,
        // so an invalid type leaves tries untouched.
        ULONG tries = 99;
        EXPECT_EQ(Verify(hApp, step.type, step.pin, &tries), step.result) << "row " << row;
        EXPECT_EQ(tries, step.tries) << "row " << row;
        ++row;
    }
    // An invalid type is refused by SKF_GetPINInfo too, not only by the verification.
    EXPECT_EQ(pinInfo(hApp, 2, &max, &remaining, &bDefault), SAR_USER_TYPE_INVALID);

    const std::size_t commands = CommandCount(0);
    ULONG tries = 0;
    // Lengths 5, 17 and 0 are each refused by both SKF_ChangePIN and SKF_UnblockPIN.
    for (const char* newPin : {"12345", "12345678901234567", ""}) {
        EXPECT_EQ(changePin(hApp, USER_TYPE, const_cast<LPSTR>(kUserPin), const_cast<LPSTR>(newPin),
                            &tries),
                  SAR_PIN_LEN_RANGE)
            << newPin;
        EXPECT_EQ(SKF_EXPORT(SKF_UnblockPIN)(hApp, const_cast<LPSTR>(kSoPin),
                                             const_cast<LPSTR>(newPin), &tries),
                  SAR_PIN_LEN_RANGE)
            << newPin;
    }
    EXPECT_EQ(Verify(hApp, USER_TYPE, "", &tries), SAR_PIN_LEN_RANGE);
    // The command count is still what it was when these calls began, so the length checks happen
    // in the library before the key is asked anything.
    EXPECT_EQ(CommandCount(0), commands) << "refused before any command";

    // At this point the user PIN is locked. An unblock with a wrong administrator PIN uses up one
    // of the administrator's tries (8 to 7); the correct one brings them back to 8 and installs
    // NEW-USER as the user PIN.
    ASSERT_EQ(SKF_EXPORT(SKF_UnblockPIN)(hApp, const_cast<LPSTR>("WRONG-PIN"),
                                         const_cast<LPSTR>("NEW-USER"), &tries),
              SAR_PIN_INCORRECT);
    EXPECT_EQ(tries, 7u) << "the administrator PIN's tries";
    ASSERT_EQ(SKF_EXPORT(SKF_UnblockPIN)(hApp, const_cast<LPSTR>(kSoPin),
                                         const_cast<LPSTR>("NEW-USER"), &tries),
              SAR_OK);
    EXPECT_EQ(tries, 8u);
    // The new PIN logs in with the full five tries, which shows the unblock also reset the user
    // counter.
    EXPECT_EQ(Verify(hApp, USER_TYPE, "NEW-USER", &tries), SAR_OK);
    EXPECT_EQ(tries, 5u);

    // A failed change spends a user try just as a failed verification does: 5 falls to 4.
    ASSERT_EQ(changePin(hApp, USER_TYPE, const_cast<LPSTR>("WRONG-PIN"),
                        const_cast<LPSTR>("CHANGED-1"), &tries),
              SAR_PIN_INCORRECT);
    EXPECT_EQ(tries, 4u);
    ASSERT_EQ(changePin(hApp, USER_TYPE, const_cast<LPSTR>("NEW-USER"),
                        const_cast<LPSTR>("CHANGED-1"), &tries),
              SAR_OK);
    EXPECT_EQ(tries, 5u);
    ASSERT_EQ(pinInfo(hApp, USER_TYPE, &max, &remaining, &bDefault), SAR_OK);
    EXPECT_EQ(bDefault, FALSE) << "changed";
    // Logging out and then verifying CHANGED-1 shows the change reached the card itself, not only
    // this session.
    EXPECT_EQ(SKF_EXPORT(SKF_ClearSecureState)(hApp), SAR_OK);
    EXPECT_EQ(Verify(hApp, USER_TYPE, "CHANGED-1", &tries), SAR_OK);
}

// Each row: a handle logs in, another changes the user PIN and logs the card out, and the
// first handle's export sends the caller's PIN, never the stale one it kept: the answer and
// its count are the card's for the caller's PIN, and no other try is spent.
TEST_F(AccessControlTest, APINExportOfAHandleWithAStaleKeptPINSendsTheCallersPINAlone) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const HAPPLICATION hKeeper = Open();
    const HAPPLICATION hChanger = Open();
    ASSERT_TRUE(hKeeper && hChanger);
    auto changePin = SKF_EXPORT(SKF_ChangePIN);
    auto unblock = SKF_EXPORT(SKF_UnblockPIN);
    using Export = std::function<ULONG(const std::string& pin, ULONG* tries)>;
    struct Row {
        const char* name;
        Export call;
        ULONG result;
        ULONG tries;
        ULONG userTriesSpent;
        const char* pinAfter;
    } const rows[] = {
        {"verify the new PIN",
         [&](const std::string& pin, ULONG* tries) {
             return Verify(hKeeper, USER_TYPE, pin.c_str(), tries);
         },
         SAR_OK, 5, 0, nullptr},
        {"verify a wrong PIN",
         [&](const std::string&, ULONG* tries) {
             return Verify(hKeeper, USER_TYPE, "WRONG-PIN", tries);
         },
         SAR_PIN_INCORRECT, 4, 1, nullptr},
        {"change from the new PIN",
         [&](const std::string& pin, ULONG* tries) {
             return changePin(hKeeper, USER_TYPE, const_cast<LPSTR>(pin.c_str()),
                              const_cast<LPSTR>("ROW-CHANGED"), tries);
         },
         SAR_OK, 5, 0, "ROW-CHANGED"},
        {"change from a wrong PIN",
         [&](const std::string&, ULONG* tries) {
             return changePin(hKeeper, USER_TYPE, const_cast<LPSTR>("WRONG-PIN"),
                              const_cast<LPSTR>("ROW-CHANGED"), tries);
         },
         SAR_PIN_INCORRECT, 4, 1, nullptr},
        {"unblock with a wrong administrator PIN",
         [&](const std::string&, ULONG* tries) {
             return unblock(hKeeper, const_cast<LPSTR>("WRONG-PIN"), const_cast<LPSTR>("UNBLOCKED"),
                            tries);
         },
         SAR_PIN_INCORRECT, 7, 0, nullptr},
        {"unblock",
         [&](const std::string&, ULONG* tries) {
             return unblock(hKeeper, const_cast<LPSTR>(kSoPin), const_cast<LPSTR>("UNBLOCKED"),
                            tries);
         },
         SAR_OK, 8, 0, "UNBLOCKED"},
    };
    // Holds the user PIN as the card currently has it; each row changes it and rows that end on a
    // new PIN move it forward.
    std::string pin = kUserPin;
    int changes = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ULONG tries = 0;
        // The keeper logs in with the current PIN and so keeps that PIN, which the changer then
        // makes stale.
        ASSERT_EQ(Verify(hKeeper, USER_TYPE, pin.c_str(), &tries), SAR_OK);
        // Row 1 changes to CHANGED-1, row 2 to CHANGED-2, and so on, so no row ever sets the PIN
        // it already has.
        const std::string changed = "CHANGED-" + std::to_string(++changes);
        ASSERT_EQ(changePin(hChanger, USER_TYPE, const_cast<LPSTR>(pin.c_str()),
                            const_cast<LPSTR>(changed.c_str()), &tries),
                  SAR_OK);
        // Logs the card out, so the keeper's next export has to send a PIN rather than lean on the
        // earlier login.
        ASSERT_EQ(SKF_EXPORT(SKF_ClearSecureState)(hChanger), SAR_OK);
        pin = changed;

        // Overwritten with 99 so that a row's count of tries comes from this single export and not
        // from the setup calls above it.
        tries = 99;
        EXPECT_EQ(row.call(pin, &tries), row.result);
        EXPECT_EQ(tries, row.tries);
        ULONG max = 0, remaining = 0;
        BOOL bDefault = FALSE;
        ASSERT_EQ(SKF_EXPORT(SKF_GetPINInfo)(hChanger, USER_TYPE, &max, &remaining, &bDefault),
                  SAR_OK);
        // Only the user counter is read here. For example, a wrong-PIN row expects 5 - 1 = 4,
        // while the wrong-administrator-PIN row expects 5 - 0 because that miss spends an
        // administrator try.
        EXPECT_EQ(remaining, max - row.userTriesSpent);
        // From here on pin is whatever the row set, so the next row's login uses it.
        if (row.pinAfter) pin = row.pinAfter;
    }
}

TEST_F(AccessControlTest, AFirstGenerationKeyWithItsAdministratorPINLockedAnswersPINLocked) {
    // The key is served with the first-generation profile in legacy mode.
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect("--profile G1 --legacy"));
    const HAPPLICATION hApp = Open();
    ASSERT_NE(hApp, nullptr);
    ULONG tries = 99;
    ULONG result = SAR_OK;
    // Fifteen attempts is only a bound that ends the loop; it stops at the first SAR_PIN_LOCKED,
    // however many tries that key allows.
    for (int i = 0; i < 15 && result != SAR_PIN_LOCKED; ++i)
        result = Verify(hApp, ADMIN_TYPE, "WRONG-PIN", &tries);
    ASSERT_EQ(result, SAR_PIN_LOCKED);
    EXPECT_EQ(tries, 0u);
    tries = 99;
    // Once locked, the right administrator PIN is refused as well and still reports zero tries.
    EXPECT_EQ(Verify(hApp, ADMIN_TYPE, kSoPin, &tries), SAR_PIN_LOCKED);
    EXPECT_EQ(tries, 0u);
    // The key answers the selection of the locked application with 9303 and makes it current
    // all the same: another call moves the key to its MF, the next selects the application.
    EXPECT_EQ(SKF_EXPORT(SKF_DeleteApplication)(m_hDev, const_cast<LPSTR>("NONE")),
              SAR_APPLICATION_NOT_EXISTS);
    // Starting remaining at 99 means the expected 0 has to come from the export.
    ULONG max = 0, remaining = 99;
    BOOL bDefault = FALSE;
    EXPECT_EQ(SKF_EXPORT(SKF_GetPINInfo)(hApp, ADMIN_TYPE, &max, &remaining, &bDefault), SAR_OK);
    EXPECT_EQ(remaining, 0u);
    // The user PIN of that same application still works while the administrator PIN is locked.
    EXPECT_EQ(Verify(hApp, USER_TYPE, kUserPin, &tries), SAR_OK);
}

TEST_F(AccessControlTest, DeviceAuthenticationTakesTheCardsChallengeEncipheredWithSM4) {
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    auto devAuth = SKF_EXPORT(SKF_DevAuth);
    auto changeKey = SKF_EXPORT(SKF_ChangeDevAuthKey);
    BYTE data[33] = {};
    const std::size_t commands = CommandCount(0);
    // Cryptograms of 7 and 33 bytes and a new key of 15 bytes are turned away, and the command
    // count shows none of them reached the key.
    EXPECT_EQ(devAuth(m_hDev, data, 7), SAR_INVALIDPARAMERR);
    EXPECT_EQ(devAuth(m_hDev, data, 33), SAR_INVALIDPARAMERR);
    EXPECT_EQ(changeKey(m_hDev, data, 15), SAR_INVALIDPARAMERR);
    EXPECT_EQ(CommandCount(0), commands) << "refused before any command";

    // The literal is 17 bytes including its terminator; only the first 16 are sent, and the same
    // 16 are the key for the last authentication.
    BYTE newKey[] = "ABCDEFGHIJKLMNOP";
    EXPECT_EQ(changeKey(m_hDev, newKey, 16), SAR_KEYUSAGEERR) << "before an authentication";
    // A cryptogram built under the wrong key is answered with SAR_INDATAERR and grants nothing.
    EXPECT_EQ(Authenticate("WRONG-KEY-012345"), SAR_INDATAERR);
    ASSERT_EQ(Authenticate(kDevAuthKey), SAR_OK);
    ASSERT_EQ(changeKey(m_hDev, newKey, 16), SAR_OK);
    // After the change the old key no longer authenticates.
    EXPECT_EQ(Authenticate(kDevAuthKey), SAR_INDATAERR);
    EXPECT_EQ(Authenticate(reinterpret_cast<const char*>(newKey)), SAR_OK);
}

TEST_F(AccessControlTest, TheDetailedLogHoldsNoPIN) {
    ASSERT_NO_FATAL_FAILURE(ConfigureLog());
    ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    const HAPPLICATION hApp = Open();
    ULONG tries = 0;
    ASSERT_EQ(Verify(hApp, USER_TYPE, kUserPin, &tries), SAR_OK);
    ASSERT_EQ(Verify(hApp, ADMIN_TYPE, "WRONG-ADMIN", &tries), SAR_PIN_INCORRECT);
    ASSERT_EQ(SKF_EXPORT(SKF_ChangePIN)(hApp, USER_TYPE, const_cast<LPSTR>(kUserPin),
                                        const_cast<LPSTR>("SECRET-NEW"), &tries),
              SAR_OK);
    ASSERT_EQ(SKF_EXPORT(SKF_UnblockPIN)(hApp, const_cast<LPSTR>(kSoPin),
                                         const_cast<LPSTR>("SECRET-UNBLOCKED"), &tries),
              SAR_OK);
    // The library object is dropped before the log is read.
    m_pLibrary.reset();
    const std::string logged = Logged();
    // Without this positive check, an empty or absent log would let every absence check below
    // pass.
    EXPECT_NE(logged.find("CSKeyApplication::VerifyPIN"), std::string::npos) << "logged at all";
    // Covers the correct PINs, the wrong administrator PIN, and the new PINs given to the change
    // and to the unblock.
    for (const char* pin : {kUserPin, kSoPin, "WRONG-ADMIN", "SECRET-NEW", "SECRET-UNBLOCKED"})
        EXPECT_EQ(logged.find(pin), std::string::npos) << pin;
}
