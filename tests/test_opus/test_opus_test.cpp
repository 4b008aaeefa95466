/*
 * Runs the Opus self-test in two ways: in process through test_opus_playback, and as the real
 * program with --test-opus. Both share passed_records as the exact log expected of a passing file.
 * Fixture files live in a TempDir that must outlive the runs reading them. For the program,
 * run_binary collects standard error and the exit status, and strip_time removes the timestamps so
 * that lines can be compared.
 */
#include "test_opus/test_opus.hpp"

#include "fixtures.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace kavro {
namespace {

using fixtures::Bytes;

class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the six X in place, so it needs a writable buffer, and path_ is taken
        // only after that.
        std::string pattern = (std::filesystem::temp_directory_path() / "kavro-test-opus-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name, const Bytes& data) const {
        auto p = (path_ / name).string();
        fixtures::write_file(p, data);
        return p;
    }
    std::string missing() const { return (path_ / "missing.opus").string(); }

  private:
    std::filesystem::path path_;
};

Bytes stereo_ogg(double seconds) {
    return fixtures::ogg_opus(2, 48000, fixtures::encode(2, 48000, seconds));
}

// The first record is within the limit, so the error has to come from the second, one byte above
// 4000.
Bytes raw_4001() {
    Bytes out;
    fixtures::add_raw_record(out, 10, Bytes(10, std::byte{1}));
    fixtures::add_raw_record(out, 4001, Bytes(4001, std::byte{1}));
    return out;
}

// The seek lines are the same even when the target lies past the end; only the sample counts tell
// the cases apart.
std::vector<std::string> passed_records(const std::string& path, int start, int after_seek,
                                        int after_back) {
    return {"Testing Opus decoder with file: " + path,
            "Decoder created successfully",
            "=== Testing basic sample reading ===",
            fmt::format("Read {} samples from start", start),
            "=== Testing seek to 5 seconds ===",
            "Seek to 5s successful!",
            fmt::format("Read {} samples after seek", after_seek),
            "=== Testing backwards seek to 2 seconds ===",
            "Backwards seek to 2s successful!",
            fmt::format("Read {} samples after backwards seek", after_back),
            "Opus test completed successfully"};
}

TEST(TestOpusPlayback, ReadsSeeksAndReadsAgain) {
    TempDir dir;
    struct Case {
        const char* name;
        Bytes data;
        int start, after_seek, after_back;
    };
    // With 3 s of audio the seek to 5 s leaves 0 samples to read, yet going back to 2 s reads 4800
    // again, so running out must not stop later seeks. With 1 s both targets lie past the end.
    for (const auto& c : std::vector<Case>{
             {"10 s", stereo_ogg(10), 4800, 4800, 4800},
             {"3 s: the forward seek runs out", stereo_ogg(3), 4800, 0, 4800},
             {"1 s: both seeks run out", stereo_ogg(1), 4800, 0, 0},
             {"no packets", Bytes(4, std::byte{0}), 0, 0, 0},
         }) {
        SCOPED_TRACE(c.name);
        auto path = dir.file("a.opus", c.data);
        fixtures::LogCapture capture(log::test_opus(), spdlog::level::trace);
        auto result = test_opus_playback(path);
        ASSERT_TRUE(result) << result.error().to_text();
        EXPECT_EQ(capture.texts(), passed_records(path, c.start, c.after_seek, c.after_back));
        for (const auto& r : capture.records())
            EXPECT_EQ(r.level, spdlog::level::info);
    }
}

TEST(TestOpusPlayback, FailsOnlyWhenTheDecoderCannotBeBuilt) {
    TempDir dir;
    Bytes damaged = stereo_ogg(3);
    // Byte 30 lies past the 27-byte fixed header of the fifth page. Ogg's checksum covers the
    // whole page, so one flipped bit is enough to spoil it.
    damaged[fixtures::page_offsets(damaged)[4] + 30] ^= std::byte{1};
    struct Case {
        const char* name;
        std::string path;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"missing file", dir.missing(), "No such file or directory"},
             {"packet above 4000 bytes", dir.file("big.opus", raw_4001()),
              "Invalid packet size: 4001"},
             {"damaged page", dir.file("bad.opus", damaged),
              "IO error: Ogg parsing error: lost sync at byte"},
         }) {
        SCOPED_TRACE(c.name);
        fixtures::LogCapture capture(log::test_opus(), spdlog::level::trace);
        auto result = test_opus_playback(c.path);
        ASSERT_FALSE(result);
        // Only a prefix is compared, so the byte offset of the damaged page need not be known
        // here.
        EXPECT_TRUE(result.error().to_text().starts_with(c.text)) << result.error().to_text();
        // The cause travels in the result; this logger gets just the opening record.
        EXPECT_EQ(capture.texts(),
                  std::vector<std::string>{"Testing Opus decoder with file: " + c.path});
    }
}

// ---- the real binary ----

struct Run {
    // Exit code, or -1 when the shell did not end normally.
    int status;
    std::vector<std::string> lines;  // standard error
};

// Runs the program with --test-opus; `log_filter` empty leaves KAVRO_LOG unset.
Run run_binary(const std::string& path, const std::string& log_filter) {
    // The path and the binary stand in single quotes and the filter in none, so the first two may
    // not hold a single quote and the filter must be one shell word.
    std::string command = "env -u KAVRO_LOG KAVRO_LOG_STYLE=never ";
    if (!log_filter.empty())
        command += "KAVRO_LOG=" + log_filter + " ";
    // KAVRO_TEST_BINARY points the test at another build of the program.
    const char* binary = std::getenv("KAVRO_TEST_BINARY");
    // Redirections apply left to right: standard error takes over the pipe first, then standard
    // output is dropped. Swapped, both would go to /dev/null.
    command += std::string("'") + (binary != nullptr ? binary : KAVRO_BINARY) + "' --test-opus '" +
               path + "' 2>&1 >/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("popen failed");
    Run run{};
    std::string line;
    // An int keeps EOF apart from the byte 0xff. Only text closed by a newline becomes a line.
    for (int ch; (ch = std::fgetc(pipe)) != EOF;) {
        if (ch == '\n') {
            run.lines.push_back(std::exchange(line, {}));
        } else {
            line.push_back(static_cast<char>(ch));
        }
    }
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// "[2024-05-01T10:00:00Z INFO  vorlune_kavro::test_opus] text" -> "INFO  test_opus] text"
std::vector<std::string> strip_time(const std::vector<std::string>& lines) {
    // The level is padded to five characters and the :: is optional, so a record without a module
    // becomes "INFO  ] text".
    static const std::regex layout(
        R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ([A-Z ]{5}) vorlune_kavro(::)?)");
    std::vector<std::string> out;
    for (const auto& l : lines) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(l, m, layout)) << l;
        // A line that does not match fails the test but is kept whole, so later comparisons show
        // it.
        out.push_back(m.empty() ? l : m[1].str() + " " + m.suffix().str());
    }
    return out;
}

TEST(TestOpusBinary, PassingFileLogsEveryStepAndExitsZero) {
    TempDir dir;
    auto path = dir.file("ten.opus", stereo_ogg(10));
    auto run = run_binary(path, "info");
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> expected{"INFO  ] Testing Opus file: " + path};
    for (const auto& r : passed_records(path, 4800, 4800, 4800)) {
        expected.push_back("INFO  test_opus] " + r);
    }
    expected.push_back("INFO  ] Opus test completed successfully");
    auto lines = strip_time(run.lines);
    // This record is dropped wherever it stands, so the comparison does not depend on it.
    std::erase(lines, "INFO  ] INFO Kavro Player Engine Ready");
    EXPECT_EQ(lines, expected);

    auto quiet = run_binary(path, "");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.lines, std::vector<std::string>{});
}

TEST(TestOpusBinary, FailingFileLogsTheCauseAndExitsOne) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {dir.missing(), "ERROR ] Opus test failed: No such file or directory"},
             {dir.file("big.opus", raw_4001()),
              "ERROR ] Opus test failed: Invalid packet size: 4001"},
         }) {
        SCOPED_TRACE(c.path);
        auto run = run_binary(c.path, "info");
        EXPECT_EQ(run.status, 1);
        // The exit status must not depend on the filter.
        EXPECT_EQ(run_binary(c.path, "").status, 1);
        auto lines = strip_time(run.lines);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.error);
        EXPECT_EQ(std::ranges::count(lines, "INFO  ] Testing Opus file: " + c.path), 1);

        // Without a filter only errors are written: the decoder's own, then the verdict.
        auto quiet = strip_time(run_binary(c.path, "").lines);
        ASSERT_FALSE(quiet.empty());
        EXPECT_EQ(quiet.back(), c.error);
        for (const auto& line : quiet)
            EXPECT_TRUE(line.starts_with("ERROR ")) << line;
    }
}

}  // namespace
}  // namespace kavro
