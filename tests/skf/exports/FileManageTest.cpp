// The file exports through the loaded library on a served key: the twenty entries of the
// file table, names, sizes and rights as the library enforces them, reads and writes at the
// edges of a file, and root-certificate names that reach a container's file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "skf/exports/OpenedSKFApplication.h"

namespace {

// Test fixture for the file exports. Its helpers act on the fixture's application "FILES" when no
// handle is passed, and they default both rights to anyone. They hand the library copies or casts
// because its exports take non-const pointers. They return the library's answer unchanged, so
// tests compare it against the expected SAR code.
class FileManageTest : public OpenedSKFApplication {
protected:
    // An application whose files anyone may create, with the user logged in.
    void SetUp() override {
        OpenedSKFApplication::SetUp();
        // A skipped fixture has no served key, so it must stop here, before connecting and
        // creating the application.
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
        m_hApp = CreateApp("FILES", SECURE_ANYONE_ACCOUNT);
        ASSERT_NE(m_hApp, nullptr);
        ASSERT_EQ(Login(m_hApp), SAR_OK);
    }

    // Pass hApp only to act on another application; null selects m_hApp.
    ULONG CreateFile(const std::string& name, ULONG size, ULONG readRights = SECURE_ANYONE_ACCOUNT,
                     ULONG writeRights = SECURE_ANYONE_ACCOUNT, HAPPLICATION hApp = nullptr) {
        return SKF_EXPORT(SKF_CreateFile)(hApp ? hApp : m_hApp, const_cast<LPSTR>(name.c_str()),
                                          size, readRights, writeRights);
    }
    ULONG Write(const std::string& name, ULONG offset, const std::vector<BYTE>& data,
                HAPPLICATION hApp = nullptr) {
        // The export takes a non-const buffer, so the const input is copied rather than cast.
        std::vector<BYTE> copy(data);
        return SKF_EXPORT(SKF_WriteFile)(hApp ? hApp : m_hApp, const_cast<LPSTR>(name.c_str()),
                                         offset, copy.data(), static_cast<ULONG>(copy.size()));
    }
    ULONG Read(const std::string& name, ULONG offset, ULONG size, std::vector<BYTE>* data,
               HAPPLICATION hApp = nullptr) {
        // The buffer is sized to the request, and length starts at that same size, so it tells the
        // library both the amount wanted and the room available.
        data->assign(size, 0);
        ULONG length = size;
        const ULONG result =
            SKF_EXPORT(SKF_ReadFile)(hApp ? hApp : m_hApp, const_cast<LPSTR>(name.c_str()), offset,
                                     size, data->data(), &length);
        // On success only the bytes the library reports are kept; for example, offset 90 of a
        // 100-byte file with 100 asked leaves 10. On failure the vector is emptied, so callers can
        // compare its size.
        data->resize(result == SAR_OK ? length : 0);
        return result;
    }
    ULONG Delete(const std::string& name) {
        return SKF_EXPORT(SKF_DeleteFile)(m_hApp, const_cast<LPSTR>(name.c_str()));
    }
    // Two calls: the first, with a null buffer, only sets size; the second fills a buffer of
    // exactly that size. EXPECT rather than ASSERT lets the helper still return a list.
    std::vector<std::string> Files() {
        ULONG size = 0;
        EXPECT_EQ(SKF_EXPORT(SKF_EnumFiles)(m_hApp, nullptr, &size), SAR_OK);
        std::vector<char> list(size);
        EXPECT_EQ(SKF_EXPORT(SKF_EnumFiles)(m_hApp, list.data(), &size), SAR_OK);
        return SplitMultiString(list);
    }

    HAPPLICATION m_hApp = nullptr;
};

// Byte i is (i * 7 + 1) truncated to eight bits, e.g. 1, 8, 15, … and 25 at i = 40, so any prefix
// of Pattern(n) equals Pattern(m) for m ≤ n.
std::vector<BYTE> Pattern(std::size_t size) {
    std::vector<BYTE> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(i * 7 + 1);
    return bytes;
}

// The cases run in order, each on the state the previous ones left. Names hold 1 to 32 characters
// and are case-sensitive. Sizes run from 1 to 32768.
TEST_F(FileManageTest, TheTableHoldsTwentyNamedFiles) {
    const std::string longest(32, 'n');
    struct CreateCase {
        std::string name;
        ULONG size;
        ULONG result;
    };
    const CreateCase cases[] = {
        {"a", 100, SAR_OK},
        {"a", 100, SAR_FILE_ALREADY_EXIST},
        {"A", 100, SAR_OK},
        {longest, 32768, SAR_OK},
        {longest + "x", 10, SAR_INVALIDPARAMERR},
        {"big", 32769, SAR_INVALIDPARAMERR},
        {"empty", 0, SAR_INVALIDPARAMERR},
        {"", 10, SAR_INVALIDPARAMERR},
    };
    for (const CreateCase& c : cases) EXPECT_EQ(CreateFile(c.name, c.size), c.result) << c.name;
    // Only the three accepted names appear, in creation order; refused creates leave no entry.
    EXPECT_EQ(Files(), (std::vector<std::string>{"a", "A", longest}));

    FILEATTRIBUTE info{};
    ASSERT_EQ(SKF_EXPORT(SKF_GetFileInfo)(m_hApp, const_cast<LPSTR>(longest.c_str()), &info),
              SAR_OK);
    // Equality over the whole field shows it is exactly 32 bytes, filled by the longest name with
    // no terminator.
    EXPECT_EQ(std::string(info.FileName, sizeof info.FileName), longest);
    EXPECT_EQ(info.FileSize, 32768u);
    // A null attribute pointer is accepted, which makes this call a bare existence check.
    EXPECT_EQ(SKF_EXPORT(SKF_GetFileInfo)(m_hApp, const_cast<LPSTR>("a"), nullptr), SAR_OK);
    EXPECT_EQ(SKF_EXPORT(SKF_GetFileInfo)(m_hApp, const_cast<LPSTR>("b"), nullptr),
              SAR_FILE_NOT_EXIST);

    // Three files exist already, so i = 3 … 19 adds 17 and fills the table to twenty.
    for (int i = 3; i < 20; ++i) EXPECT_EQ(CreateFile("f" + std::to_string(i), 16), SAR_OK) << i;
    EXPECT_EQ(CreateFile("twentyfirst", 16), SAR_NO_ROOM);
    EXPECT_EQ(Delete("A"), SAR_OK);
    EXPECT_EQ(Delete("A"), SAR_FILE_NOT_EXIST);
    // Deleting "A" frees one entry, so the create refused just above now succeeds.
    EXPECT_EQ(CreateFile("twentyfirst", 16), SAR_OK) << "the freed entry is taken again";

    ULONG size = 0;
    EXPECT_EQ(SKF_EXPORT(SKF_EnumFiles)(m_hApp, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    // One byte short of what the first call reported.
    ULONG shortSize = size - 1;
    EXPECT_EQ(SKF_EXPORT(SKF_EnumFiles)(m_hApp, list.data(), &shortSize), SAR_BUFFER_TOO_SMALL);
    // The too-small answer leaves the caller's size as given rather than reporting the size
    // needed.
    EXPECT_EQ(shortSize, size - 1);
}

TEST_F(FileManageTest, ReadsAndWritesStayInsideTheFile) {
    ASSERT_EQ(CreateFile("data", 100), SAR_OK);
    const std::vector<BYTE> content = Pattern(100);
    ASSERT_EQ(Write("data", 0, content), SAR_OK);

    struct ReadCase {
        ULONG offset;
        ULONG result;
        std::size_t bytes;
    };
    // The offset runs to the file's end: 90 yields the last 10 bytes, 100 yields none but
    // succeeds, and 101 is refused.
    for (const ReadCase& c : {ReadCase{90, SAR_OK, 10}, ReadCase{100, SAR_OK, 0},
                              ReadCase{101, SAR_INVALIDPARAMERR, 0}}) {
        std::vector<BYTE> data;
        EXPECT_EQ(Read("data", c.offset, 100, &data), c.result) << c.offset;
        ASSERT_EQ(data.size(), c.bytes) << c.offset;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), content.begin() + c.offset));
    }
    // The caller's buffer limits the read.
    std::vector<BYTE> data(50);
    // Only 50 bytes of room are declared, so the 200 asked for are cut to 50.
    ULONG length = 50;
    EXPECT_EQ(
        SKF_EXPORT(SKF_ReadFile)(m_hApp, const_cast<LPSTR>("data"), 0, 200, data.data(), &length),
        SAR_OK);
    EXPECT_EQ(length, 50u);

    // A write past the end is refused before a byte is written.
    const std::size_t before = CommandCount(0);
    // 95 + 10 = 105 and 0 + 101 = 101 both pass the 100-byte size.
    EXPECT_EQ(Write("data", 95, Pattern(10)), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Write("data", 0, Pattern(101)), SAR_INVALIDPARAMERR);
    // "00 D6" is the ISO 7816 UPDATE BINARY header; no such command may appear after the refused
    // writes.
    EXPECT_EQ(TracedCommands(before, "00 D6"), 0u);
    // An empty write exactly at the end is accepted even with a null buffer.
    EXPECT_EQ(SKF_EXPORT(SKF_WriteFile)(m_hApp, const_cast<LPSTR>("data"), 100, nullptr, 0),
              SAR_OK);
    // 95 + 5 = 100 ends exactly at the file's end.
    EXPECT_EQ(Write("data", 95, Pattern(5)), SAR_OK);
    ASSERT_EQ(Read("data", 95, 5, &data), SAR_OK);
    EXPECT_EQ(data, Pattern(5));
}

TEST_F(FileManageTest, TheLibraryEnforcesEachFilesRights) {
    struct RightsCase {
        const char* name;
        ULONG readRights;
    };
    for (const RightsCase& c :
         {RightsCase{"user", SECURE_USER_ACCOUNT}, RightsCase{"anyone", SECURE_ANYONE_ACCOUNT},
          RightsCase{"never", SECURE_NEVER_ACCOUNT}}) {
        // Only the read rights vary; write rights stay at anyone.
        ASSERT_EQ(CreateFile(c.name, 16, c.readRights), SAR_OK) << c.name;
    }
    // A rights value outside those accepted is refused on either side.
    EXPECT_EQ(CreateFile("odd", 16, 0x20), SAR_INVALIDPARAMERR);
    EXPECT_EQ(CreateFile("odd", 16, SECURE_ANYONE_ACCOUNT, 0x20), SAR_INVALIDPARAMERR);

    // Both handles open the same application: hNobody stays logged out and hAdmin logs in as
    // administrator.
    const HAPPLICATION hNobody = Open("FILES");
    const HAPPLICATION hAdmin = Open("FILES");
    ASSERT_EQ(Login(hAdmin, ADMIN_TYPE), SAR_OK);
    struct ReadCase {
        HAPPLICATION hApp;
        const char* name;
        ULONG result;
    };
    // Reading a user-rights file needs the user's login, and the administrator's does not count. A
    // never-rights file refuses every reader with SAR_FILEERR.
    const ReadCase cases[] = {
        {m_hApp, "user", SAR_OK},
        {hAdmin, "user", SAR_USER_NOT_LOGGED_IN},
        {hNobody, "user", SAR_USER_NOT_LOGGED_IN},
        {hNobody, "anyone", SAR_OK},
        {m_hApp, "never", SAR_FILEERR},
        {hAdmin, "never", SAR_FILEERR},
    };
    for (const ReadCase& c : cases) {
        std::vector<BYTE> data;
        EXPECT_EQ(Read(c.name, 0, 16, &data, c.hApp), c.result) << c.name;
    }
    FILEATTRIBUTE info{};
    ASSERT_EQ(SKF_EXPORT(SKF_GetFileInfo)(m_hApp, const_cast<LPSTR>("user"), &info), SAR_OK);
    EXPECT_EQ(info.ReadRights, static_cast<ULONG>(SECURE_USER_ACCOUNT));
    EXPECT_EQ(info.WriteRights, static_cast<ULONG>(SECURE_ANYONE_ACCOUNT));

    // The application's create-file rights govern creating and deleting.
    const HAPPLICATION hUserOnly = CreateApp("USERFILES", SECURE_USER_ACCOUNT);
    // Creating needs the user's login even where the administrator's already holds.
    ASSERT_EQ(Login(hUserOnly, ADMIN_TYPE), SAR_OK);
    EXPECT_EQ(CreateFile("f", 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT, hUserOnly),
              SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(hUserOnly), SAR_OK);
    EXPECT_EQ(CreateFile("f", 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT, hUserOnly), SAR_OK);
}

TEST_F(FileManageTest, ARootCertificateNameReachesItsContainersFile) {
    const std::string container16 = "Container-16chr.";
    const std::string container15 = "Container-15chr";
    ASSERT_EQ(container16.size(), 16u);
    CreateContainer(m_hApp, container16);

    // The 27-character name ends in "cert0", but no container is named by its first 22 characters,
    // so the create fails.
    EXPECT_EQ(CreateFile("Missing-container-name"
                         "cert0",
                         64),
              SAR_FILEERR);
    // 16 + 5 = 21 characters: a name of this length reaches the container's root-certificate file.
    const std::string rootName = container16 + "cert0";
    ASSERT_EQ(CreateFile(rootName, 64), SAR_OK);
    // 15 + 5 = 20 characters: one short, so this is an ordinary file.
    const std::string dataName = container15 + "cert0";
    ASSERT_EQ(CreateFile(dataName, 64), SAR_OK) << "20 characters name a data file";
    EXPECT_EQ(Files(), (std::vector<std::string>{rootName, dataName}));

    const std::vector<BYTE> content = Pattern(64);
    ASSERT_EQ(Write(rootName, 0, content), SAR_OK);
    ASSERT_EQ(Write(dataName, 0, Pattern(3)), SAR_OK);
    std::vector<BYTE> data;
    ASSERT_EQ(Read(rootName, 0, 64, &data), SAR_OK);
    EXPECT_EQ(data, content);
    // The bytes are those of the container's root-certificate file 0x2F71 + 0.
    ASSERT_EQ(SelectFile(0x2F71), 0x9000u);
    // ISO 7816 READ BINARY of 0x40 = 64 bytes from the selected file.
    ASSERT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x40}, &data), 0x9000u);
    EXPECT_EQ(data, content);
    ASSERT_EQ(SelectFile(0x5E02), 0x9000u);
    ASSERT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x03}, &data), 0x9000u);
    EXPECT_EQ(data, Pattern(3));

    // The container takes its root-certificate file with it; the entry goes with it only
    // when the name spells the suffix "Cert0" exactly.
    EXPECT_EQ(SKF_EXPORT(SKF_DeleteContainer)(m_hApp, const_cast<LPSTR>(container16.c_str())),
              SAR_OK);
    // 6A82 is the ISO 7816 status for a file not found.
    EXPECT_EQ(SelectFile(0x2F71), 0x6A82u);
    // The lowercase "cert0" entry stays listed although its file is gone.
    EXPECT_EQ(Files(), (std::vector<std::string>{rootName, dataName}));
    EXPECT_EQ(Delete(rootName), SAR_OK);
    CreateContainer(m_hApp, container16);
    // The same container again, now with the exact suffix "Cert0".
    ASSERT_EQ(CreateFile(container16 + "Cert0", 64), SAR_OK);
    EXPECT_EQ(SKF_EXPORT(SKF_DeleteContainer)(m_hApp, const_cast<LPSTR>(container16.c_str())),
              SAR_OK);
    EXPECT_EQ(Files(), std::vector<std::string>{dataName});
}

// Deleting a container takes along only a file its name stands for: a name of 21 characters
// or more ending in "Cert0". A shorter namesake is a file of the user's own and stays whole.
TEST_F(FileManageTest, DeletingAContainerLeavesItsShortNamesakeFilesAlone) {
    // The names are 3 + 5 = 8, 15 + 5 = 20 and 16 + 5 = 21 characters. Only the 21-character one
    // is removed with its container.
    const struct {
        std::string container;
        std::string file;
        bool keptWhole;  // listed and readable after the container went
    } names[] = {
        {"ABC", "ABCCert0", true},
        {"Container-15chr", "Container-15chrCert0", true},
        {"Container-16chr.", "Container-16chr.Cert0", false},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.file);
        CreateContainer(m_hApp, n.container);
        ASSERT_EQ(CreateFile(n.file, 64), SAR_OK);
        const std::vector<BYTE> content = Pattern(64);
        ASSERT_EQ(Write(n.file, 0, content), SAR_OK);
        ASSERT_EQ(SKF_EXPORT(SKF_DeleteContainer)(m_hApp, const_cast<LPSTR>(n.container.c_str())),
                  SAR_OK);
        const std::vector<std::string> files = Files();
        EXPECT_EQ(std::count(files.begin(), files.end(), n.file), n.keptWhole ? 1 : 0);
        if (!n.keptWhole) continue;
        std::vector<BYTE> data;
        ASSERT_EQ(Read(n.file, 0, 64, &data), SAR_OK);
        EXPECT_EQ(data, content);
        // A kept file is removed so it does not stay in the listing for later rounds.
        EXPECT_EQ(Delete(n.file), SAR_OK);
    }
}

}  // namespace
