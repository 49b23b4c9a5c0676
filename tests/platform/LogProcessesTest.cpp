/*
 * Runs four child processes that each log 400 error lines into one log with a 2000-byte file
 * limit, so files rotate many times while the processes race. Every line read back must match the
 * full line form and carry exactly its writer's payload. Each writer's surviving lines must run
 * without gaps, oldest first, up to its last line. With 1000 files all 1600 lines must remain;
 * with 4 files the oldest are dropped and all four files must exist.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "support/ChildProcess.h"
#include "support/LogFolder.h"

namespace {

constexpr int kWriters = 4;
constexpr int kLinesPerWriter = 400;
constexpr std::int32_t kMaxFileSize = 2000;

// Lines differ in length, so a torn or interleaved line cannot pass for a whole one.
std::string Payload(int writer, int sequence) {
    return std::string(10 + sequence % 50, static_cast<char>('a' + writer));
}

struct WrittenLine {
    int writer = -1;
    int sequence = -1;
};

bool ParseLine(const std::string& line, WrittenLine* parsed) {
    // The whole line must match, so a line cut short or joined to another fails. The empty field
    // between the two dashes is the unnamed channel.
    static const std::regex form(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - \d{4,}\|\d{4,} -  - ERR - writer (\d) line (\d+) ([a-z]+))");
    std::smatch match;
    if (!std::regex_match(line, match, form)) return false;
    parsed->writer = std::stoi(match[1]);
    parsed->sequence = std::stoi(match[2]);
    // The trailing letters must equal Payload for that writer and sequence.
    return parsed->writer < kWriters && match[3] == Payload(parsed->writer, parsed->sequence);
}

class LogProcessesTest : public LogFolderTest {};

}  // namespace

TEST_F(LogProcessesTest, FourWritersRotateWithoutLosingOrTearingLines) {
    const struct {
        std::int32_t maxFileNumber;
        bool allKept;  // enough files that rotation drops nothing
    } cases[] = {{1000, true}, {4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxFileNumber);
        // Files and the logger from the previous case are cleared so the new file count starts
        // from an empty folder.
        for (const auto& name : FileNames()) std::filesystem::remove(m_folder.Path() / name);
        CLogger::DestroyInstance();
        Configure(kMaxFileSize, c.maxFileNumber, LOG_ERR, false);

        SignalPipe start;
        std::vector<std::unique_ptr<ChildProcess>> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.push_back(std::make_unique<ChildProcess>([&, w] {
                // A failed wait exits with 1, which fails the Wait check below. Signal is sent
                // once per writer, so all four start together.
                if (!start.WaitForSignal()) return 1;
                for (int i = 0; i < kLinesPerWriter; ++i)
                    QXLOG_ERR("writer %d line %d %s", w, i, Payload(w, i).c_str());
                return 0;
            }));
        }
        for (int w = 0; w < kWriters; ++w) start.Signal();
        for (auto& writer : writers) ASSERT_EQ(writer->Wait(), 0);

        const auto names = FileNames();
        ASSERT_LE(names.size(), static_cast<std::size_t>(c.maxFileNumber));
        // Oldest lines first: the lines of each writer left are a gapless run ending with its
        // last line.
        std::vector<int> next(kWriters, -1);
        int total = 0;
        for (std::size_t index = 0; index < names.size(); ++index) {
            ASSERT_TRUE(std::filesystem::exists(LogFile(static_cast<int>(index))));
            // A file may pass the limit only by the one line that crossed it, and these lines stay
            // well under 200 bytes.
            EXPECT_LT(std::filesystem::file_size(LogFile(static_cast<int>(index))),
                      static_cast<std::uintmax_t>(kMaxFileSize + 200));
            for (const auto& line : ReadLog(static_cast<int>(index))) {
                WrittenLine written;
                ASSERT_TRUE(ParseLine(line, &written)) << line;
                // -1 means no line of this writer has been seen yet. When files were dropped, the
                // first surviving line may have any sequence, so only later lines are checked.
                // When all files are kept, the first line must be 0.
                int& expected = next[written.writer];
                if (expected >= 0 || c.allKept) {
                    EXPECT_EQ(written.sequence, std::max(expected, 0));
                }
                expected = written.sequence + 1;
                ++total;
            }
        }
        for (int w = 0; w < kWriters; ++w) {
            if (next[w] >= 0 || c.allKept) {
                EXPECT_EQ(next[w], kLinesPerWriter) << w;
            }
        }
        if (c.allKept) {
            EXPECT_EQ(total, kWriters * kLinesPerWriter);
        } else {
            EXPECT_EQ(names.size(), static_cast<std::size_t>(c.maxFileNumber));
        }
    }
}
