// The FFmpeg decoder tests' shared fixtures and helpers: the fixture folder (made once per test
// program, or handed over by ctest), file readers, a failing stream, sample comparisons and a
// capture of warnings. Header-only, for the test programs' main thread.
#pragma once

#include "ffmpeg_decoder/ffmpeg_decoder.hpp"

#include "io/byte_stream.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kavro::ffmpeg_decoder::test_support {

namespace fs = std::filesystem;

// The fixtures come from the folder named by KAVRO_FIXTURE_DIR (built once for a whole ctest
// run), or else are made once per test program by the fixture script in a temporary folder.
class Fixtures : public ::testing::Environment {
  public:
    static inline fs::path dir;
    static inline bool available = false;

    void SetUp() override {
        if (const char* given = std::getenv("KAVRO_FIXTURE_DIR"); given != nullptr) {
            dir = given;
            // The script writes this file last.
            available = fs::exists(dir / "mono.wav.native.f32");
            return;
        }
        if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") !=
            0) {
            return;
        }
        std::string pattern = (fs::temp_directory_path() / "kavro-ffmpeg-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        dir = pattern;
        owned_ = true;
        const std::string command =
            std::string("'") + KAVRO_FIXTURE_SCRIPT + "' '" + dir.string() + "'";
        available = std::system(command.c_str()) == 0;
        ASSERT_TRUE(available) << "fixture script failed: " << command;
    }

    void TearDown() override {
        if (owned_) {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    }

  private:
    bool owned_ = false;
};

// Inline: one environment for the whole test program, whichever of its files include this.
inline const auto* const fixtures = ::testing::AddGlobalTestEnvironment(new Fixtures);

#define REQUIRE_FIXTURES()                                                \
    do {                                                                  \
        if (!Fixtures::available) {                                       \
            GTEST_SKIP() << "ffmpeg and sox command-line tools required"; \
        }                                                                 \
    } while (false)

inline fs::path fixture(const std::string& name) {
    return Fixtures::dir / name;
}

inline std::unique_ptr<io::ByteStream> file_stream(const std::string& name) {
    auto reader = io::FileReader::open(fixture(name).string());
    EXPECT_TRUE(reader.has_value()) << name;
    return std::make_unique<io::FileReader>(std::move(*reader));
}

inline std::vector<std::byte> file_bytes(const std::string& name) {
    std::ifstream in(fixture(name), std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::transform(chars.begin(), chars.end(), bytes.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    return bytes;
}

inline std::vector<float> load_f32(const std::string& name) {
    const auto bytes = file_bytes(name);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

inline std::unique_ptr<audio::Source> open_file(const std::string& name) {
    auto source = open_ffmpeg_source(file_stream(name));
    EXPECT_TRUE(source.has_value()) << name << ": " << (source ? "" : source.error().to_text());
    return source ? std::move(*source) : nullptr;
}

inline std::vector<float> read_frames(audio::Source& source, std::size_t max_frames = SIZE_MAX) {
    std::vector<float> all;
    std::vector<float> block(1000 * source.channels());
    const std::size_t limit = max_frames == SIZE_MAX ? SIZE_MAX : max_frames * source.channels();
    while (all.size() < limit) {
        const std::size_t want = std::min(block.size(), limit - all.size());
        const std::size_t got = source.read(std::span(block).first(want));
        if (got == 0) {
            break;
        }
        all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return all;
}

inline float max_abs_diff(std::span<const float> a, std::span<const float> b) {
    float worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

// Normalised correlation of one channel of two interleaved blocks.
inline double correlation(std::span<const float> a, std::span<const float> b, int channels,
                          int ch) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = static_cast<std::size_t>(ch); i < std::min(a.size(), b.size());
         i += static_cast<std::size_t>(channels)) {
        ab += double{a[i]} * b[i];
        aa += double{a[i]} * a[i];
        bb += double{b[i]} * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// A stream that fails: every read after `good_bytes` bytes gives `error`, every seek gives
// `seek_error` when set.
class FaultyStream final : public io::ByteStream {
  public:
    FaultyStream(std::vector<std::byte> data, std::size_t good_bytes, std::error_code error,
                 std::optional<std::error_code> seek_error = std::nullopt)
        : inner_(std::move(data)),
          good_bytes_(good_bytes),
          error_(error),
          seek_error_(seek_error),
          size_(*inner_.size()) {}

    std::expected<std::size_t, std::error_code> read(std::span<std::byte> out) override {
        if (pos_ >= good_bytes_) {
            return std::unexpected(error_);
        }
        auto got = inner_.read(out.first(std::min(out.size(), good_bytes_ - pos_)));
        if (got) {
            pos_ += *got;
        }
        return got;
    }
    std::expected<std::uint64_t, std::error_code> seek(std::uint64_t offset) override {
        if (seek_error_) {
            return std::unexpected(*seek_error_);
        }
        pos_ = offset;
        return inner_.seek(offset);
    }
    std::optional<std::uint64_t> size() const override { return size_; }

  private:
    io::MemoryStream inner_;
    std::size_t good_bytes_;
    std::error_code error_;
    std::optional<std::error_code> seek_error_;
    std::uint64_t size_;
    std::size_t pos_ = 0;
};

// How well stereo `got` lines up with `full` from frame `first` + offset, for the offset within
// ±max_offset frames that fits best: (worse channel's correlation, offset).
inline std::pair<double, int> best_alignment(std::span<const float> got,
                                             std::span<const float> full, std::size_t first,
                                             int max_offset) {
    double best = -1;
    int best_offset = 0;
    for (int offset = -max_offset; offset <= max_offset; ++offset) {
        const auto from = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(first) + offset);
        const auto expected = full.subspan(2 * from, got.size());
        const double worst_channel =
            std::min(correlation(got, expected, 2, 0), correlation(got, expected, 2, 1));
        if (worst_channel > best) {
            best = worst_channel;
            best_offset = offset;
        }
    }
    return {best, best_offset};
}

// Records of the player's logger at warn and above while it lives.
class WarnCapture {
  public:
    WarnCapture()
        : saved_sinks_(log::player().sinks()),
          saved_level_(log::player().level()),
          ring_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        log::player().sinks() = {ring_};
        log::player().set_level(spdlog::level::warn);
    }
    ~WarnCapture() {
        log::player().sinks() = saved_sinks_;
        log::player().set_level(saved_level_);
    }
    std::vector<std::string> texts() const { return ring_->last_formatted(); }

  private:
    std::vector<spdlog::sink_ptr> saved_sinks_;
    spdlog::level::level_enum saved_level_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_;
};

}  // namespace kavro::ffmpeg_decoder::test_support
