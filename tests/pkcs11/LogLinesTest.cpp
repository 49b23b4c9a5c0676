/*
 * Pins down, character for character, the lines the library writes to its first log file around
 * PKCS#11 calls: the entry and exit lines, the level each is written at, and which failing answers
 * count as errors. Each test attaches the library at a level of its choice and drives calls
 * against the mocked token manager, and against the mocked sessions of SessionTokens where a
 * session is needed. Lines then reads the log back, strips time, process and thread with one
 * regex, and returns LogLine records that the tests compare whole with ==. Each test calls Attach
 * itself before any PKCS#11 call, since SetUp here does nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "pkcs11/AttachedLibrary.h"
#include "pkcs11/MockObject.h"
#include "pkcs11/SessionTokens.h"
#include "platform/Log.h"

using testing::_;
using testing::Return;

namespace {

// The defaulted == lets whole vectors of lines be compared, and the operator<< below lets gtest
// print any line that differs.
struct LogLine {
    std::string level;
    std::string position;  // empty without "IsLogFileInfo"
    std::string text;

    bool operator==(const LogLine&) const = default;
};

// The position is printed inside quotes, so an empty position still shows in a failure message.
std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << line.level << " '" << line.position << "' " << line.text;
}

// The log prints pointers as their low 32 bits in 8 hex digits, so 0x7ffd12345678 prints as
// "0x12345678"; that takes 11 characters including the terminator, which fits in the 16-byte
// buffer.
std::string Hex(const void* pointer) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pointer)));
    return text;
}

class PKCSLogLinesTest : public AttachedLibrary {
protected:
    // Leaves attaching to each test, which calls Attach with its own level and options before any
    // PKCS#11 call.
    void SetUp() override {}

    // The lines of the library's first log file, without time, process and thread.
    std::vector<LogLine> Lines() const {
        // Group 1 takes the three-letter level. Group 2 takes the position up to its padding
        // blanks (the lazy *? leaves them to " *") before a bracketed number, and when no position
        // is written a single space stands there instead. Group 3 takes the rest. Date, time and
        // the process|thread pair are matched but not kept.
        static const std::regex kLine(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - \d+\|\d+ -  - ([A-Z]{3}) -)"
            R"((?:'([^']*?) *'\[\d+\] - | )(.*)$)");
        std::vector<LogLine> lines;
        // Only the first log file is read; a missing file reads as no lines, which is what the
        // tests expecting silence compare against.
        std::ifstream in(LogFolder() / "QXK40652_P11_0.log");
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            // A line the pattern rejects fails the test but is skipped, so the lines after it are
            // still compared.
            if (!std::regex_match(line, match, kLine)) {
                ADD_FAILURE() << "unexpected line: " << line;
                continue;
            }
            // An unmatched position group converts to an empty string, which matches the "" in the
            // expected lines.
            lines.push_back({match[1], match[2], match[3]});
        }
        return lines;
    }
};

}  // namespace

TEST_F(PKCSLogLinesTest, EntryAndExitLinesAreExact) {
    Attach(LOG_DBG);
    // The value is 0x100000003, so the log, which prints only the low 32 bits, must show
    // slotID:0x00000003.
    CK_ULONG wideSlot = (CK_ULONG{1} << 32) | 3;
    int application = 0;
    // Set before the call so the exit line, which prints the handle's current contents, shows
    // 0x23456789 even though the call fails.
    CK_SESSION_HANDLE hSession = (CK_ULONG{1} << 32) | 0x23456789;
    CK_SESSION_INFO info{
        .slotID = (CK_ULONG{7} << 32) | 2, .state = 3, .flags = 4, .ulDeviceError = 5};
    CK_BYTE signature[8];
    CK_ULONG signatureLength = 256;
    CK_SLOT_ID slot = 0;

    // No Initialize is called in this test, so each call's exit line carries the status held in
    // notInitialized, except C_GenerateRandom.
    ON_CALL(m_tokenMgr, Lock(_)).WillByDefault(Return(QXR_INVALID_HANDLE));
    C_GetSlotList(CK_TRUE, nullptr, nullptr);
    C_OpenSession(wideSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, &application, nullptr, &hSession);
    C_GetSessionInfo(9, nullptr);
    C_GetSessionInfo(9, &info);
    C_Sign(1, nullptr, 0x20, signature, &signatureLength);
    C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    C_GetInfo(nullptr);
    C_Finalize(nullptr);
    C_GenerateRandom(0, nullptr, 0);

    // The spacing, the "usrv=" and "usrv = " forms and the bare status of C_GetInfo and C_Finalize
    // all differ between functions, and each must be matched exactly as written.
    const std::string notInitialized = "(usrv=0x00000190)";
    const std::vector<LogLine> expected = {
        {"DBG", "", "Enter C_GetSlotList  tokenPresent:1"},
        // A NULL output pointer prints 0.
        {"ERR", "", "Exit C_GetSlotList(usrv = 0x00000190) *pulCount = 0"},
        // Wide values print their low 32 bits.
        {"DBG", "",
         "Enter C_OpenSession  slotID:0x00000003, flags:0x00000006, pApplication:" +
             Hex(&application) + ", Notify:0x00000000, phSession:" + Hex(&hSession)},
        {"ERR", "",
         "Exit C_OpenSession" + notInitialized + "  phSession:" + Hex(&hSession) + "(0x23456789)"},
        {"DBG", "", "Enter C_GetSessionInfo  hSession:0x00000009, pInfo:0x00000000"},
        {"ERR", "",
         "Exit C_GetSessionInfo" + notInitialized +
             " pInfo->slotID:0x00000000, pInfo->state:0x00000000, pInfo->flags:0x00000000, "
             "pInfo->ulDeviceError:0x00000000"},
        {"DBG", "", "Enter C_GetSessionInfo  hSession:0x00000009, pInfo:" + Hex(&info)},
        {"ERR", "",
         "Exit C_GetSessionInfo" + notInitialized +
             " pInfo->slotID:0x00000002, pInfo->state:0x00000003, pInfo->flags:0x00000004, "
             "pInfo->ulDeviceError:0x00000005"},
        {"DBG", "",
         "Enter C_Sign  hSession:0x00000001,  ulDataLen:0x00000020 , pSignature:" + Hex(signature) +
             ", pulSignatureLen:" + Hex(&signatureLength) + "(256)"},
        {"ERR", "", "Exit C_Sign" + notInitialized + "  hSession:0x00000001, *pulSignatureLen:256"},
        {"DBG", "",
         "Enter C_WaitForSlotEvent flags:0x00000001, pSlot:" + Hex(&slot) +
             ", pRserved:0x00000000 "},
        {"ERR", "", "Exit C_WaitForSlotEvent" + notInitialized},
        {"DBG", "", "Enter  C_GetInfo"},
        {"ERR", "", "Exit  C_GetInfo(0x00000190)"},
        {"DBG", "", "Enter C_Finalize  pReserved:0x00000000"},
        {"INF", "", "Exit  C_Finalize(0x00000190)"},
        {"DBG", "",
         "Enter C_GenerateRandom  hSession:0x00000000,  RandomData:0x00000000, "
         "ulRandomLen:0x00000000"},
        {"ERR", "", "Exit C_GenerateRandom(usrv=0x000000b3)"},
    };
    // Order, level and text are all compared, so any extra, missing or reordered line fails the
    // test.
    EXPECT_EQ(Lines(), expected);
}

// C_GenerateRandom's exit line shows the Lock failure's own value although the call returns
// CKR_GENERAL_ERROR, while C_Finalize's exit line shows 0x00000005, the value of CKR_GENERAL_ERROR
// itself.
TEST_F(PKCSLogLinesTest, ExitLinesShowTheStatusBeforeMappingExceptTheGeneralFunctions) {
    // At the error level, entry lines are dropped, so only the four error lines below remain.
    Attach(LOG_ERR);
    Initialize();
    ON_CALL(m_tokenMgr, Lock(_)).WillByDefault(Return(QXR_FAILED));
    EXPECT_EQ(C_GenerateRandom(1, nullptr, 0), CKR_GENERAL_ERROR);
    EXPECT_EQ(C_Finalize(nullptr), CKR_GENERAL_ERROR);

    const std::vector<LogLine> expected = {
        {"ERR", "", "ITokenMgr::Lock failed. usrv = 0xe2000002"},
        {"ERR", "", "Exit C_GenerateRandom(usrv=0xe2000002)"},
        {"ERR", "", "ITokenMgr::Lock failed. usrv = 0xe2000002"},
        {"ERR", "", "Exit  C_Finalize(0x00000005)"},
    };
    EXPECT_EQ(Lines(), expected);
}

TEST_F(PKCSLogLinesTest, TheDefaultLevelKeepsFailingExitLinesOnly) {
    Attach();
    Initialize();  // entry, exit and banner below the level
    ON_CALL(m_tokenMgr, Lock(_)).WillByDefault(Return(QXR_OK));
    // The first call succeeds and writes nothing; only the second, failing call writes a line.
    EXPECT_CALL(m_tokenMgr, GetSlotList(_, _, _, _))
        .WillOnce(Return(QXR_OK))
        .WillOnce(Return(QXR_DEVICE_ERROR));
    // The mock does not write the count, so the exit line of the failing call shows the 5 set
    // here.
    CK_ULONG count = 5;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_DEVICE_ERROR);
    const std::vector<LogLine> expected = {
        {"ERR", "", "Exit C_GetSlotList(usrv = 0xe2000100) *pulCount = 5"},
    };
    EXPECT_EQ(Lines(), expected);
}

TEST_F(PKCSLogLinesTest, OneStartBannerBeforeTheFirstInitialize) {
    // With the second argument, every line below carries the position "PKCS".
    Attach(LOG_DBG, true);
    Initialize();
    ON_CALL(m_tokenMgr, Lock(_)).WillByDefault(Return(QXR_OK));
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    // C_Initialize must succeed again even though Lock now fails.
    ON_CALL(m_tokenMgr, Lock(_)).WillByDefault(Return(QXR_INVALID_HANDLE));
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);

    std::vector<LogLine> lines = Lines();
    // One banner and six entry and exit lines; a second banner at the second C_Initialize would
    // make 8 lines and fail here.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].level, "INF");
    // The banner goes on to name the process, which changes from run to run, so only its start is
    // compared.
    EXPECT_THAT(lines[0].text, testing::StartsWith("----- PID : "));
    const std::vector<LogLine> rest(lines.begin() + 1, lines.end());
    const std::vector<LogLine> expected = {
        {"DBG", "PKCS", "Enter C_Initialize  pInitArgs:0x00000000"},
        {"DBG", "PKCS", "Exit  C_Initialize(0x00000000)"},
        {"DBG", "PKCS", "Enter C_Finalize  pReserved:0x00000000"},
        {"DBG", "PKCS", "Exit  C_Finalize(0x00000000)"},
        {"DBG", "PKCS", "Enter C_Initialize  pInitArgs:0x00000000"},
        {"DBG", "PKCS", "Exit  C_Initialize(0x00000000)"},
    };
    EXPECT_EQ(rest, expected);
}

// A signature that does not verify is the caller's answer: its exit line stays below the
// error level, where another failure of the same call is not.
TEST_F(PKCSLogLinesTest, ASignatureThatDoesNotVerifyIsNoError) {
    // At the information level, INF lines are kept, so the test can see at which level each exit
    // line is written.
    Attach(LOG_INF);
    SessionTokens keys(m_tokenMgr);
    Initialize();
    ON_CALL(m_tokenMgr, Lock(_)).WillByDefault(Return(QXR_OK));
    CK_SESSION_HANDLE handle = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &handle), CKR_OK);
    // The first answer is a signature that does not verify and comes back as
    // CKR_SIGNATURE_INVALID; the second is a device fault passed back as it is.
    EXPECT_CALL(*keys.Session(handle), Verify(_, _, _, _))
        .WillOnce(Return(QXR_SIGNATURE_INVALID))
        .WillOnce(Return(CKR_DEVICE_ERROR));
    CK_BYTE data[4] = {}, signature[4] = {};
    EXPECT_EQ(C_Verify(handle, data, sizeof data, signature, sizeof signature),
              CKR_SIGNATURE_INVALID);
    EXPECT_EQ(C_Verify(handle, data, sizeof data, signature, sizeof signature), CKR_DEVICE_ERROR);
    ASSERT_EQ(C_CloseSession(handle), CKR_OK);

    std::vector<LogLine> exits;
    // Only C_Verify's exit lines are compared, so the lines of opening and closing the session do
    // not matter.
    for (const LogLine& line : Lines())
        if (line.text.starts_with("Exit C_Verify")) exits.push_back(line);
    // Printed through Hex because the log shows hSession as its low 32 bits.
    const std::string shown = Hex(reinterpret_cast<void*>(handle));
    const std::vector<LogLine> expected = {
        {"INF", "", "Exit C_Verify(usrv=0xe200030c) hSession:" + shown + ", "},
        {"ERR", "", "Exit C_Verify(usrv=0x00000030) hSession:" + shown + ", "},
    };
    EXPECT_EQ(exits, expected);
}

// At the default level, which writes errors only, an answer about the caller's own request
// (an attribute the object lacks, a value it does not take, a mechanism the token lacks, a
// buffer to size, a wrong PIN, a signature of a length no key makes, a slot without a key)
// writes nothing; a fault of the key still does.
TEST_F(PKCSLogLinesTest, AnswersAboutTheCallersRequestAreNoErrors) {
    Attach();
    SessionTokens keys(m_tokenMgr);
    Initialize();
    ON_CALL(m_tokenMgr, Lock(_)).WillByDefault(Return(QXR_OK));
    // NiceMock keeps calls that no test set up on the object quiet; GetObject hands back this
    // object, whose address the GetAttributeValue expectation matches.
    testing::NiceMock<MockObject> object;
    constexpr CK_OBJECT_HANDLE kObject = 0x31;
    ON_CALL(m_tokenMgr, GetObject(kObject)).WillByDefault(Return(&object));
    CK_SESSION_HANDLE handle = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &handle), CKR_OK);
    MockSession& session = *keys.Session(handle);
    CK_ATTRIBUTE attribute{CKA_VALUE, nullptr, 0};
    CK_MECHANISM mechanism{0x80001234, nullptr, 0};
    CK_BYTE data[4] = {}, digest[4] = {};
    CK_ULONG digestLength = sizeof digest;
    // No key sits in slot 3, so C_GetTokenInfo on it answers CKR_TOKEN_NOT_PRESENT.
    constexpr CK_SLOT_ID kEmptySlot = 3;
    CK_TOKEN_INFO tokenInfo{};
    struct Case {
        const char* function;
        CK_RV answer;
        std::function<CK_RV()> call;
    };
    const Case cases[] = {
        {"C_GetAttributeValue", CKR_ATTRIBUTE_TYPE_INVALID,
         [&] { return C_GetAttributeValue(handle, kObject, &attribute, 1); }},
        {"C_GetAttributeValue", CKR_ATTRIBUTE_SENSITIVE,
         [&] { return C_GetAttributeValue(handle, kObject, &attribute, 1); }},
        {"C_DigestInit", CKR_MECHANISM_INVALID, [&] { return C_DigestInit(handle, &mechanism); }},
        {"C_Digest", CKR_BUFFER_TOO_SMALL,
         [&] { return C_Digest(handle, data, sizeof data, digest, &digestLength); }},
        {"C_FindObjectsInit", CKR_ATTRIBUTE_VALUE_INVALID,
         [&] { return C_FindObjectsInit(handle, &attribute, 1); }},
        {"C_Login", CKR_PIN_INCORRECT,
         [&] { return C_Login(handle, CKU_USER, data, sizeof data); }},
        {"C_Verify", CKR_SIGNATURE_LEN_RANGE,
         [&] { return C_Verify(handle, data, sizeof data, digest, sizeof digest); }},
        {"C_GetTokenInfo", CKR_TOKEN_NOT_PRESENT,
         [&] { return C_GetTokenInfo(kEmptySlot, &tokenInfo); }},
    };
    // Answers are used up in order, the same order the cases call them; the second Digest answer
    // is left for the call after the loop.
    EXPECT_CALL(session, GetAttributeValue(&object, &attribute, 1))
        .WillOnce(Return(CKR_ATTRIBUTE_TYPE_INVALID))
        .WillOnce(Return(CKR_ATTRIBUTE_SENSITIVE));
    EXPECT_CALL(session, DigestInit(&mechanism)).WillOnce(Return(CKR_MECHANISM_INVALID));
    EXPECT_CALL(session, FindObjectsInit(&attribute, 1))
        .WillOnce(Return(CKR_ATTRIBUTE_VALUE_INVALID));
    EXPECT_CALL(session, Login(CKU_USER, _, sizeof data)).WillOnce(Return(CKR_PIN_INCORRECT));
    EXPECT_CALL(session, Verify(_, _, _, _)).WillOnce(Return(CKR_SIGNATURE_LEN_RANGE));
    EXPECT_CALL(session, Digest(_, _, _, _))
        .WillOnce(Return(CKR_BUFFER_TOO_SMALL))
        .WillOnce(Return(CKR_DEVICE_ERROR));
    // Each call must hand back the session's answer unchanged, and the function name labels any
    // mismatch.
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.answer) << c.function;
    // No case writes a line at the default level.
    EXPECT_TRUE(Lines().empty());

    // A device fault from the key is a real error, so this one call must write exactly one ERR
    // line.
    EXPECT_EQ(C_Digest(handle, data, sizeof data, digest, &digestLength), CKR_DEVICE_ERROR);
    const std::vector<LogLine> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERR");
    EXPECT_THAT(lines[0].text, testing::StartsWith("Exit C_Digest"));
    ASSERT_EQ(C_CloseSession(handle), CKR_OK);
}
