/*
 * Checks the format and behaviour of lines written through CLogger channels. This covers exact
 * prefixes, level filtering, hex dumps and size-based rotation. It also covers writes that fail on
 * a symlinked, foreign-owned or removed folder, the unconfigured default logger, concurrent
 * writers and locks left by a killed process. The helpers strip each line's local time and rebuild
 * the expected prefix from the current pid and tid. The LogFolderTest fixture's Configure and
 * Channel set up the logger for each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <regex>
#include <thread>

#include "platform/NamedObjects.h"
#include "support/ChildProcess.h"
#include "support/LogFolder.h"

namespace fs = std::filesystem;

namespace {

// The line after its local time, which must have the fixed form.
std::string WithoutTime(const std::string& line) {
    static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    // Fewer than 19 characters, or a head that is not in the form YYYY-MM-DD hh:mm:ss, yields a
    // marked string so that the comparison shows the whole line.
    if (line.size() < 19 || !std::regex_match(line.substr(0, 19), time)) return "bad time: " + line;
    return line.substr(19);
}

std::string Printed(const char* format, ...) QX_PRINTF_FORMAT(1, 2);
std::string Printed(const char* format, ...) {
    // Output longer than 511 characters is cut off.
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// " - pid|tid -  - LEVEL - " as every line of this thread begins after its time.
std::string Prefix(const char* level) {
    // pid and tid are padded to at least four digits. The double space is the empty channel name.
    return Printed(" - %04ld|%04ld -  - %s - ", static_cast<long>(::getpid()),
                   static_cast<long>(::gettid()), level);
}

std::string PrefixWithSource(const char* level, const char* file, int line) {
    // The file name is left-aligned in 14 characters and not cut when longer. The line number is
    // padded to three digits.
    return Printed(" - %04ld|%04ld -  - %s -'%-14s'[%03d] - ", static_cast<long>(::getpid()),
                   static_cast<long>(::gettid()), level, file, line);
}

class LogTest : public LogFolderTest {};

}  // namespace

TEST_F(LogTest, LinePrefixesAreExact) {
    // Size 0 means no rotation, level 7 lets every level through, and true turns source positions
    // on.
    Configure(0, 2, 7, true);
    // Paths are cut after the last '/' or '\\'. Levels 7 and 0 print as ERR. A zero line, or a
    // path with no name after its last separator, drops the source position.
    const struct {
        int level;
        int line;
        const char* file;
        std::string expected;
    } cases[] = {
        {LOG_CRI, 7, "/src/token/TokenMgr.cpp", PrefixWithSource("CRI", "TokenMgr.cpp", 7)},
        {LOG_ERR, 1234, "C:\\src\\Dev.cpp", PrefixWithSource("ERR", "Dev.cpp", 1234)},
        {LOG_WRN, 42, "AVeryLongSourceFileName.cpp",
         PrefixWithSource("WRN", "AVeryLongSourceFileName.cpp", 42)},
        {LOG_INF, 1, "a.cpp", PrefixWithSource("INF", "a.cpp", 1)},
        {LOG_DBG, 99, "b.cpp", PrefixWithSource("DBG", "b.cpp", 99)},
        {7, 5, "c.cpp", PrefixWithSource("ERR", "c.cpp", 5)},
        {0, 5, "d.cpp", PrefixWithSource("ERR", "d.cpp", 5)},
        {LOG_ERR, 0, "e.cpp", Prefix("ERR")},  // no line: no source position
        {LOG_ERR, 5, "/src/", Prefix("ERR")},  // no file name either
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Channel()->BeginLine(c.level, c.line, c.file));
        ASSERT_TRUE(Channel()->PrintLine("message %d", c.level));
    }
    Channel()->LogError("error %s", "text");
    Channel()->LogWarning("warning");
    Channel()->LogInfo("info");
    Channel()->LogDebug("debug %d", 5);

    const auto lines = ReadLog(0);
    ASSERT_EQ(lines.size(), std::size(cases) + 4);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(WithoutTime(lines[i]),
                  cases[i].expected + "message " + std::to_string(cases[i].level));
    // The LogError family never carries a source position, even with positions turned on.
    EXPECT_EQ(WithoutTime(lines[9]), Prefix("ERR") + "error text");
    EXPECT_EQ(WithoutTime(lines[10]), Prefix("WRN") + "warning");
    EXPECT_EQ(WithoutTime(lines[11]), Prefix("INF") + "info");
    EXPECT_EQ(WithoutTime(lines[12]), Prefix("DBG") + "debug 5");
}

TEST_F(LogTest, SourcePositionsOnlyWhenConfiguredAndLevelsFiltered) {
    Configure(0, 2, LOG_WRN, false);
    QXLOG_ERR("error %d", 1);
    QXLOG_WRN("warning");
    QXLOG_INF("not written");
    QXLOG_DBG("not written");
    // A filtered level opens no line, so the PrintLine that follows has nothing to write to and
    // also returns false.
    EXPECT_FALSE(Channel()->BeginLine(LOG_INF, 1, "x.cpp"));
    EXPECT_FALSE(Channel()->PrintLine("no line open"));
    const auto lines = ReadLog(0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(WithoutTime(lines[0]), Prefix("ERR") + "error 1");
    EXPECT_EQ(WithoutTime(lines[1]), Prefix("WRN") + "warning");
}

TEST_F(LogTest, SuppressedLevelsTouchNoFile) {
    Configure(0, 2, LOG_ERR, true);
    QXLOG_WRN("warning");
    QXLOG_DBG("debug");
    // Filtered lines do not even create a file.
    EXPECT_TRUE(FileNames().empty());
}

TEST_F(LogTest, ConfigurationReachesOnlyChannelsMadeLater) {
    Configure(0, 2, LOG_ERR, false);
    CLogChannel* early = Channel();
    // The null folder and module keep the earlier ones, so the new channel still writes to file 0.
    // The early channel keeps the ERR level it was made with.
    CLogger::GetInstance()->Configure(nullptr, nullptr, 0, 2, LOG_DBG, false);
    EXPECT_FALSE(early->BeginLine(LOG_DBG, 0, ""));
    CLogChannel* later = CLogger::GetInstance()->GetChannel("later");
    ASSERT_TRUE(later->BeginLine(LOG_DBG, 0, ""));
    ASSERT_TRUE(later->PrintLine("x"));
    EXPECT_EQ(WithoutTime(ReadLog(0).at(0)),
              Printed(" - %04ld|%04ld - later - DBG - x", static_cast<long>(::getpid()),
                      static_cast<long>(::gettid())));
}

TEST_F(LogTest, HexDumpRowsOfSixteen) {
    Configure(0, 2, LOG_ERR, false);
    std::uint8_t bytes[21];
    // Bytes are i * 13 mod 256; for example, i = 20 gives 260, which is 0x04 in the second row.
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
    ASSERT_TRUE(Channel()->BeginLine(LOG_ERR, 0, ""));
    ASSERT_TRUE(Channel()->PrintHexDump(bytes, sizeof bytes, "serial of %s", "cert"));
    ASSERT_TRUE(Channel()->BeginLine(LOG_ERR, 0, ""));
    ASSERT_TRUE(Channel()->PrintHexDump(nullptr, 0, "empty"));
    const auto lines = ReadLog(0);
    ASSERT_EQ(lines.size(), 4u);
    // The header gives the length as eight hex digits (21 is 00000015). Rows carry a four-digit
    // hex offset and no time prefix. An empty buffer writes the header alone.
    EXPECT_EQ(WithoutTime(lines[0]), Prefix("ERR") + "serial of cert  BufSize:00000015. ");
    EXPECT_EQ(lines[1], "0000 : 00 0d 1a 27 34 41 4e 5b 68 75 82 8f 9c a9 b6 c3 ");
    EXPECT_EQ(lines[2], "0010 : d0 dd ea f7 04 ");
    EXPECT_EQ(WithoutTime(lines[3]), Prefix("ERR") + "empty  BufSize:00000000. ");
}

TEST_F(LogTest, FilesRotateBySize) {
    // Each line is over 50 and under 100 bytes: a file of 100 takes two.
    const struct {
        std::int32_t maxFileSize;
        std::int32_t maxFileNumber;
        int lines;
        std::vector<std::vector<int>> files;  // line numbers per file index
    } cases[] = {
        {100, 3, 7, {{3, 4}, {5, 6}, {7}}},
        {100, 1, 5, {{3, 4}, {5}}},  // one file behaves as two
        {100, -3, 4, {{1, 2}, {3, 4}}},
        {0, 2, 9, {{1, 2, 3, 4, 5, 6, 7, 8, 9}}},
        {-1, 2, 3, {{1, 2, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxFileSize << " x " << c.maxFileNumber);
        for (const auto& name : FileNames()) fs::remove(m_folder.Path() / name);
        CLogger::DestroyInstance();
        Configure(c.maxFileSize, c.maxFileNumber, LOG_ERR, false);
        for (int line = 1; line <= c.lines; ++line) QXLOG_ERR("line %04d ..........", line);

        EXPECT_EQ(FileNames().size(), c.files.size());
        for (std::size_t index = 0; index < c.files.size(); ++index) {
            std::vector<std::string> expected;
            for (int line : c.files[index])
                expected.push_back(Prefix("ERR") + Printed("line %04d ..........", line));
            std::vector<std::string> found;
            for (const auto& line : ReadLog(static_cast<int>(index)))
                found.push_back(WithoutTime(line));
            EXPECT_EQ(found, expected) << "file " << index;
        }
    }
}

// A folder swapped for a symlink is not written through. Dropped lines are counted, and the count
// is written as a notice before the next line that gets in.
TEST_F(LogTest, UnavailableFolderDropsCountsAndThrottles) {
    const fs::path folder = m_folder.Path() / "logs";
    const fs::path real = m_folder.Path() / "real";
    fs::create_directory(folder);
    CLogger::GetInstance()->Configure(folder.c_str(), kModule, 0, 2, LOG_ERR, false);
    const struct {
        int restoredAfter;    // lines written while the folder is a symlink
        int firstWritten;     // the first line that gets through afterwards
        long noticedMissing;  // the count in the notice before it
    } cases[] = {
        {1, 2, 1},
        {5, 6, 5},        // lines 1 to 6 each try
        {6, 101, 100},    // lines 7 to 100 do not even try
        {150, 201, 200},  // then only every hundredth
    };
    const fs::path file = folder / (std::string(kModule) + "_0.log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.restoredAfter);
        fs::remove(file);
        fs::rename(folder, real);
        fs::create_directory_symlink(real, folder);
        int line = 1;
        for (; line <= c.restoredAfter; ++line) QXLOG_ERR("line %d", line);
        EXPECT_TRUE(fs::is_empty(real));  // never written through the symlink
        fs::remove(folder);
        fs::rename(real, folder);
        // The limit of 300 only stops a loop that would never end if no write ever got through.
        for (; line <= 300 && !fs::exists(file); ++line) QXLOG_ERR("line %d", line);

        const auto lines = ReadLines(file);
        ASSERT_EQ(lines.size(), 2u);
        // The notice carries the pid alone, without a tid or channel.
        EXPECT_EQ(WithoutTime(lines[0]),
                  Printed(" - %ld - : ...ERROR: This file could not be opened. %ld logging "
                          "line(s) are missing...",
                          static_cast<long>(::getpid()), c.noticedMissing));
        EXPECT_EQ(WithoutTime(lines[1]), Prefix("ERR") + "line " + std::to_string(c.firstWritten));
        QXLOG_ERR("next");  // the count starts again
        EXPECT_EQ(ReadLines(file).size(), 3u);
    }
}

TEST_F(LogTest, FolderOfAnotherUserIsNotWritten) {
    // The folder is handed to a uid other than root. A log folder owned by another user is
    // refused, and the line is counted as missing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
    Configure(0, 2, LOG_ERR, false);
    ASSERT_EQ(::chown(m_folder.Path().c_str(), 65534, 65534), 0);
    QXLOG_ERR("dropped");
    ASSERT_EQ(::chown(m_folder.Path().c_str(), 0, 0), 0);
    EXPECT_TRUE(FileNames().empty());
    QXLOG_ERR("written");
    const auto lines = ReadLog(0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("1 logging line(s) are missing"), std::string::npos);
}

// A folder removed while the process runs is made again; one that cannot be made drops the
// line. Nothing goes to the current folder.
TEST_F(LogTest, MissingFolderIsMadeAgainAndNothingGoesElsewhere) {
    // Working from the test folder means that any fallback write to the current folder would show
    // in the final emptiness check.
    const fs::path previous = fs::current_path();
    fs::current_path(m_folder.Path());
    const fs::path parent = m_folder.Path() / "parent";
    const fs::path folder = parent / "log";
    fs::create_directories(folder);
    CLogger::GetInstance()->Configure(folder.c_str(), kModule, 0, 2, LOG_ERR, false);
    QXLOG_ERR("first");
    fs::remove_all(folder);
    QXLOG_ERR("second");
    const auto lines = ReadLines(folder / (std::string(kModule) + "_0.log"));
    // The removed folder is made again only while its parent exists. Once the parent is gone, the
    // line is dropped and nothing is made.
    fs::remove_all(parent);
    QXLOG_ERR("dropped");
    fs::current_path(previous);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("second"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(m_folder.Path()));
}

// Without Configure, the logger writes XQ_0.log in the current folder. It filters warnings and
// adds source positions.
TEST_F(LogTest, NeverConfiguredLoggerWritesXQIntoTheCurrentFolder) {
    const fs::path previous = fs::current_path();
    fs::current_path(m_folder.Path());
    QXLOG_WRN("not written at level 2");
    const int line = __LINE__ + 1;
    QXLOG_ERR("written");
    fs::current_path(previous);
    const auto lines = ReadLines(m_folder.Path() / "XQ_0.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(WithoutTime(lines[0]), PrefixWithSource("ERR", "LogTest.cpp", line) + "written");
}

TEST_F(LogTest, LineLocksAreMadeBySeveralThreadsWithoutLoss) {
    Configure(0, 2, LOG_ERR, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) QXLOG_ERR("thread %d line %d", t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    // With size 0, all 800 lines from the four threads share file 0.
    EXPECT_EQ(ReadLog(0).size(), 800u);
}

// The child opens a line and is killed while it is still inside it. The parent's next line must
// still get through.
TEST_F(LogTest, WritingGoesOnAfterAWriterDiedHoldingTheLock) {
    Configure(0, 2, LOG_DBG, false);
    SignalPipe holding;
    ChildProcess writer([&] {
        if (!Channel()->BeginLine(LOG_ERR, 0, "")) return 1;
        holding.Signal();
        for (;;) ::pause();
    });
    ASSERT_TRUE(holding.WaitForSignal());
    // The exit status is 128 plus the signal number.
    EXPECT_EQ(writer.Kill(), 128 + SIGKILL);
    QXLOG_ERR("after");
    const auto lines = ReadLog(0);
    ASSERT_EQ(lines.size(), 1u);  // the abandoned notice, logged inside the line, is dropped
    EXPECT_EQ(WithoutTime(lines[0]), Prefix("ERR") + "after");
}

// Releasing an unowned mutex fails and logs an error with errno 1. Waiting on a mutex whose owner
// was killed reports Abandoned and logs a warning, after which the waiter owns it and can release
// it.
TEST_F(LogTest, NamedMutexFaultsAreLogged) {
    Configure(0, 2, LOG_WRN, false);
    const std::string name = "LogTestFaults-" + std::to_string(::getpid());
    std::unique_ptr<CNamedMutex> mutex;
    ASSERT_EQ(CNamedMutex::Create(name, &mutex), QXR_OK);
    EXPECT_EQ(mutex->Release(), QXR_FAILED);
    SignalPipe holding;
    ChildProcess owner([&] {
        if (mutex->Wait(INFINITE_WAIT) != WaitResult::Acquired) return 1;
        holding.Signal();
        for (;;) ::pause();
    });
    ASSERT_TRUE(holding.WaitForSignal());
    owner.Kill();
    EXPECT_EQ(mutex->Wait(INFINITE_WAIT), WaitResult::Abandoned);
    EXPECT_EQ(mutex->Release(), QXR_OK);
    CNamedMutex::Remove(name);

    const auto lines = ReadLog(0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(WithoutTime(lines[0]), Prefix("ERR") + "Releasing mutex " + name +
                                         " failed: the thread does not own it. errno = 1");
    EXPECT_EQ(WithoutTime(lines[1]), Prefix("WRN") + "Mutex " + name +
                                         " was abandoned by a process that ended holding it.");
}

TEST_F(LogTest, StartBannerNamesProcessBuildAndSystem) {
    Configure(0, 2, LOG_INF, false);
    WriteStartBanner();
    const auto lines = ReadLog(0);
    ASSERT_EQ(lines.size(), 1u);
    // The pid is at least four digits. The compile time has the form of __DATE__ and __TIME__. The
    // OS version and build are followed by nine dashes.
    const std::regex banner(
        R"( - INF - ----- PID : (\d{4,}) \| ProcessName : platform_tests \[x64\] \| )"
        R"(CompileTime : [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d \| OS:\d+\.\d+ Build:\d+-{9})");
    std::smatch match;
    const std::string text = WithoutTime(lines[0]);
    ASSERT_TRUE(std::regex_search(text, match, banner)) << text;
    EXPECT_EQ(std::stol(match[1]), ::getpid());
}
