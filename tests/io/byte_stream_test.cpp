#include "io/byte_stream.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kavro::io {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this string, so it is copied to dir_ after the call.
        std::string pattern = (fs::temp_directory_path() / "kavro-io-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// The system would open "a" for "a\0b"; nothing must be opened, even when "a" exists.
TEST_F(FileReaderTest, PathWithANulByteOpensNothing) {
    std::ofstream(dir_ / "a") << "data";
    // The explicit length of 2 keeps the NUL in the string; built from the bare literal it would
    // be empty.
    const std::string path = (dir_ / "a").string() + std::string("\0b", 2);
    auto reader = FileReader::open(path);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(), "path contains a NUL byte");
}

// Opening a FIFO nobody writes to would wait for a writer; instead it opens at once and reads
// as an empty stream.
TEST_F(FileReaderTest, FifoWithoutWriterOpensAtOnceAndReadsEmpty) {
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    auto reader = FileReader::open(fifo.string());
    ASSERT_TRUE(reader) << reader.error().message();
    std::array<std::byte, 16> block{};
    auto n = reader->read(block);
    ASSERT_TRUE(n) << n.error().message();
    // No writer counts as the end of the stream: a successful read of zero bytes, not an error.
    EXPECT_EQ(*n, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(reader->size(), std::nullopt);
}

TEST_F(FileReaderTest, OpenFailuresCarryTheSystemText) {
    auto missing = FileReader::open((dir_ / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    auto directory = FileReader::open(dir_.string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "Is a directory");
    // Opening a device is already an act (a new terminal for /dev/ptmx), so none is opened.
    for (const char* device : {"/dev/null", "/dev/ptmx"}) {
        auto opened = FileReader::open(device);
        ASSERT_FALSE(opened) << device;
        EXPECT_EQ(opened.error().message(), "is a device, not a file") << device;
    }
}

// A FIFO whose writer delivers some bytes and then stalls holds its reader only until the
// reader is cancelled: the read waiting for more gives up at once, and so does every later one.
TEST_F(FileReaderTest, CancelEndsAReadWaitingOnAStalledFifo) {
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto reader = FileReader::open(fifo.string());
    ASSERT_TRUE(reader) << reader.error().message();
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "abc", 3), 3);

    std::array<std::byte, 16> block{};
    auto first = reader->read(block);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, 3u);

    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        reader->cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto waited = reader->read(block);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), std::errc::operation_canceled);
    EXPECT_GE(took, 40ms);
    EXPECT_LT(took, 2s);
    ASSERT_EQ(::write(writer, "d", 1), 1);
    EXPECT_FALSE(reader->read(block));
    ::close(writer);
}

TEST_F(FileReaderTest, ReadsAndSeeksARegularFile) {
    std::ofstream(dir_ / "f", std::ios::binary) << "0123456789";
    auto reader = FileReader::open((dir_ / "f").string());
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->size(), 10u);
    std::array<std::byte, 4> block{};
    ASSERT_TRUE(reader->seek(6));
    // From offset 6 the four bytes "6789" fill the block exactly. Nothing is left for the second
    // call, which must fail rather than report a short read.
    ASSERT_TRUE(reader->read_exact(block));
    EXPECT_EQ(static_cast<char>(block[0]), '6');
    EXPECT_FALSE(reader->read_exact(block));
}

}  // namespace
}  // namespace kavro::io
