// Two users on one key served as /dev/hidraw0 to every user, each reading a file of an
// application of its own through the SKF library at the same time: what the key's current DF
// is, whoever selected it, is one fact for both, so each reads its own application's bytes.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkcs11/FormattedKeys.h"
#include "skf/SKF.h"
#include "support/ChildProcess.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr auto kDuration = std::chrono::seconds(3);
constexpr ULONG kFileSize = 16;
constexpr const char* kFileName = "own";
constexpr const char* kAppSoPin = "SO-12345";
constexpr const char* kAppUserPin = "USER-6789";

// One user's side: its application, the byte its file is filled with, and what it read.
struct Reader {
    const char* app;
    BYTE fill;
    int reads = 0;
    int foreignBytes = 0;
    int errors = 0;
    ULONG firstError = SAR_OK;
};

// The SKF library of this process, connected to the served key.
class ConnectedLibrary {
public:
    ConnectedLibrary() : m_library(QXK_GM_LIBRARY) {
        auto connect = Export<decltype(&SKF_ConnectDev)>("SKF_ConnectDev");
        if (connect) connect(const_cast<LPSTR>("/dev/hidraw0"), &m_hDev);
    }
    ~ConnectedLibrary() {
        if (auto disconnect = Export<decltype(&SKF_DisConnectDev)>("SKF_DisConnectDev"); m_hDev)
            disconnect(m_hDev);
    }

    bool Connected() const { return m_hDev != nullptr; }

    // The application with its file, made with the bytes of fill.
    ULONG MakeApplication(const char* name, BYTE fill) {
        HAPPLICATION hApp = nullptr;
        ULONG rv = Export<decltype(&SKF_CreateApplication)>("SKF_CreateApplication")(
            m_hDev, const_cast<LPSTR>(name), const_cast<LPSTR>(kAppSoPin), 10,
            const_cast<LPSTR>(kAppUserPin), 10, SECURE_ANYONE_ACCOUNT, &hApp);
        if (rv != SAR_OK) return rv;
        rv = Export<decltype(&SKF_CreateFile)>("SKF_CreateFile")(
            hApp, const_cast<LPSTR>(kFileName), kFileSize, SECURE_ANYONE_ACCOUNT,
            SECURE_ANYONE_ACCOUNT);
        std::vector<BYTE> content(kFileSize, fill);
        if (rv == SAR_OK)
            rv = Export<decltype(&SKF_WriteFile)>("SKF_WriteFile")(
                hApp, const_cast<LPSTR>(kFileName), 0, content.data(), kFileSize);
        Export<decltype(&SKF_CloseApplication)>("SKF_CloseApplication")(hApp);
        return rv;
    }

    // Reads the reader's file again and again until stop says so.
    template <class Stop>
    void ReadOwnFile(Reader* reader, Stop&& stop) {
        HAPPLICATION hApp = nullptr;
        ULONG rv = Export<decltype(&SKF_OpenApplication)>("SKF_OpenApplication")(
            m_hDev, const_cast<LPSTR>(reader->app), &hApp);
        auto read = Export<decltype(&SKF_ReadFile)>("SKF_ReadFile");
        while (rv == SAR_OK && !stop()) {
            BYTE content[kFileSize] = {};
            ULONG length = kFileSize;
            rv = read(hApp, const_cast<LPSTR>(kFileName), 0, kFileSize, content, &length);
            if (rv != SAR_OK) break;
            ++reader->reads;
            for (ULONG i = 0; i < kFileSize; ++i)
                if (i >= length || content[i] != reader->fill) ++reader->foreignBytes;
        }
        if (rv != SAR_OK && reader->errors++ == 0) reader->firstError = rv;
        if (hApp) Export<decltype(&SKF_CloseApplication)>("SKF_CloseApplication")(hApp);
    }

private:
    template <class T>
    T Export(const char* name) const {
        return reinterpret_cast<T>(m_library.Symbol(name));
    }

    LoadedModule m_library;
    DEVHANDLE m_hDev = nullptr;
};

class TwoUsersApplications : public FormattedKeys {
protected:
    void SetUp() override {
        FormattedKeys::SetUp();
        if (IsSkipped()) return;
        ServeKey(0, "Users", {"--mode", "666"});
        m_otherFolder = Folder() + "/other";
        for (const char* sub : {"/tmp", "/registry"})
            std::filesystem::create_directories(m_otherFolder + sub);
        for (const char* sub : {"", "/tmp", "/registry"})
            ASSERT_EQ(::chown((m_otherFolder + sub).c_str(), kNobody, kNobody), 0);
        std::filesystem::permissions(Folder(), std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    }

    std::string StopFile() const { return m_otherFolder + "/stop"; }
    std::string ReportFile() const { return m_otherFolder + "/report"; }

    // As nobody: reads its application's file until the stop file appears.
    int ReadAsAnotherUser(Reader reader, SignalPipe* started) const {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            return 2;
        ::setenv("TMPDIR", (m_otherFolder + "/tmp").c_str(), 1);
        ::setenv("QXK_REGISTRY_ROOT", (m_otherFolder + "/registry").c_str(), 1);
        ::setenv("HOME", m_otherFolder.c_str(), 1);
        ConnectedLibrary library;
        if (!library.Connected()) return 3;
        started->Signal();
        library.ReadOwnFile(&reader, [this] { return std::filesystem::exists(StopFile()); });
        std::ofstream(ReportFile()) << reader.reads << ' ' << reader.foreignBytes << ' '
                                    << reader.errors << ' ' << reader.firstError << '\n';
        return 0;
    }

    Reader ReadReport(Reader reader) const {
        std::ifstream(ReportFile()) >> reader.reads >> reader.foreignBytes >> reader.errors >>
            reader.firstError;
        return reader;
    }

    std::string m_otherFolder;
};

}  // namespace

TEST_F(TwoUsersApplications, EachUserReadsItsOwnApplicationsFile) {
    // Made in a process of its own, so that this one forks the other user's before it has
    // any thread of the library.
    ChildProcess maker([] {
        ConnectedLibrary library;
        if (!library.Connected()) return 2;
        return library.MakeApplication("AppA", 'A') == SAR_OK &&
                       library.MakeApplication("AppB", 'B') == SAR_OK
                   ? 0
                   : 1;
    });
    ASSERT_TRUE(maker.Started());
    ASSERT_EQ(maker.Wait(), 0);

    SignalPipe started;
    ChildProcess other([&] { return ReadAsAnotherUser(Reader{"AppB", 'B'}, &started); });
    ASSERT_TRUE(other.Started());
    ASSERT_TRUE(started.WaitForSignal()) << "the other user's process ended: " << other.Wait();

    Reader mine{"AppA", 'A'};
    {
        ConnectedLibrary library;
        ASSERT_TRUE(library.Connected());
        const auto end = std::chrono::steady_clock::now() + kDuration;
        library.ReadOwnFile(&mine, [end] { return std::chrono::steady_clock::now() >= end; });
    }
    std::ofstream{StopFile()};
    ASSERT_EQ(other.Wait(), 0);
    const Reader theirs = ReadReport(Reader{"AppB", 'B'});

    EXPECT_EQ(mine.foreignBytes, 0);
    EXPECT_EQ(mine.errors, 0) << "first: 0x" << std::hex << mine.firstError;
    EXPECT_GT(mine.reads, 0);
    EXPECT_EQ(theirs.foreignBytes, 0);
    EXPECT_EQ(theirs.errors, 0) << "the other user's first: 0x" << std::hex << theirs.firstError;
    EXPECT_GT(theirs.reads, 0);
    RecordProperty("reads", mine.reads);
    RecordProperty("otherUserReads", theirs.reads);
}
