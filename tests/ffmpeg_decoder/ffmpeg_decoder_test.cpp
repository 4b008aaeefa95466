#include "ffmpeg_decoder/ffmpeg_decoder.hpp"
#include "ffmpeg_decoder/replaygain_tags.hpp"

#include "io/byte_stream.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/replaygain.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kavro::ffmpeg_decoder {
namespace {

namespace fs = std::filesystem;

// The fixtures come from the folder named by KAVRO_FIXTURE_DIR (built once for a whole ctest
// run), or else are made once per test program by the fixture script in a temporary folder.
class Fixtures : public ::testing::Environment {
  public:
    static inline fs::path dir;
    // Stays false until a complete set of fixtures is known to exist, which makes the tests that
    // need them skip instead of fail.
    static inline bool available = false;

    // Ends in one of three ways: a given folder is used as it is, missing tools or no temporary
    // folder leave `available` false, and a script that runs but fails is reported as a test
    // failure.
    void SetUp() override {
        if (const char* given = std::getenv("KAVRO_FIXTURE_DIR"); given != nullptr) {
            dir = given;
            // The script writes this file last.
            available = fs::exists(dir / "mono.wav.native.f32");
            return;
        }
        // The shell gives a nonzero status as soon as one of the two lookups fails, so both tools
        // must be on the path before the script is tried.
        if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") !=
            0) {
            return;
        }
        // mkdtemp replaces the six X characters inside the buffer it is given, so the string must
        // be writable, and afterwards it holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "kavro-ffmpeg-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        dir = pattern;
        // Set before the script runs, so that TearDown also removes a folder left half filled by a
        // failing script.
        owned_ = true;
        const std::string command =
            std::string("'") + KAVRO_FIXTURE_SCRIPT + "' '" + dir.string() + "'";
        available = std::system(command.c_str()) == 0;
        ASSERT_TRUE(available) << "fixture script failed: " << command;
    }

    void TearDown() override {
        if (owned_) {
            // With an error code argument remove_all reports trouble there instead of throwing, so
            // a failed cleanup cannot end the test program with an exception.
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    }

  private:
    // True just for a folder made here. A folder given through the environment may be shared with
    // other test processes and must survive this one.
    bool owned_ = false;
};

// The initialiser registers the environment during static initialisation, before the tests start.
// GoogleTest takes ownership and deletes the object, so nothing here may free it.
const auto* const fixtures = ::testing::AddGlobalTestEnvironment(new Fixtures);

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in a
// test body; inside a helper function it would leave the helper and let the test go on.
#define REQUIRE_FIXTURES()                                                \
    do {                                                                  \
        if (!Fixtures::available) {                                       \
            GTEST_SKIP() << "ffmpeg and sox command-line tools required"; \
        }                                                                 \
    } while (false)

fs::path fixture(const std::string& name) {
    return Fixtures::dir / name;
}

std::unique_ptr<io::ByteStream> file_stream(const std::string& name) {
    auto reader = io::FileReader::open(fixture(name).string());
    EXPECT_TRUE(reader.has_value()) << name;
    return std::make_unique<io::FileReader>(std::move(*reader));
}

// Stream buffer iterators copy the raw bytes without skipping whitespace. A file that cannot be
// opened gives an empty vector, not an error.
std::vector<std::byte> file_bytes(const std::string& name) {
    std::ifstream in(fixture(name), std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::transform(chars.begin(), chars.end(), bytes.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    return bytes;
}

// Takes the bytes as floats in the machine's own byte order. The division drops an incomplete
// float at the end, and memcpy avoids reading floats through a pointer to bytes.
std::vector<float> load_f32(const std::string& name) {
    const auto bytes = file_bytes(name);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Returns null after recording a failure, because EXPECT does not stop the test. Callers therefore
// assert the pointer before using it.
std::unique_ptr<audio::Source> open_file(const std::string& name) {
    auto source = open_ffmpeg_source(file_stream(name));
    EXPECT_TRUE(source.has_value()) << name << ": " << (source ? "" : source.error().to_text());
    return source ? std::move(*source) : nullptr;
}

// The limit counts frames but the result counts samples. For 2500 stereo frames the limit is 5000
// samples, and full reads bring 2000, 2000 and then 1000.
std::vector<float> read_frames(audio::Source& source, std::size_t max_frames = SIZE_MAX) {
    std::vector<float> all;
    std::vector<float> block(1000 * source.channels());
    // SIZE_MAX means no limit and is kept out of the multiplication, which would wrap around for
    // more than one channel.
    const std::size_t limit = max_frames == SIZE_MAX ? SIZE_MAX : max_frames * source.channels();
    while (all.size() < limit) {
        const std::size_t want = std::min(block.size(), limit - all.size());
        const std::size_t got = source.read(std::span(block).first(want));
        // Zero samples mark the end of the stream; a read shorter than asked for just leads to
        // another round.
        if (got == 0) {
            break;
        }
        all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return all;
}

// Looks at the common length alone and gives 0 when either side is empty, so a missing tail does
// not show here and callers check sizes separately.
float max_abs_diff(std::span<const float> a, std::span<const float> b) {
    float worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

// Normalised correlation of one channel of two interleaved blocks.
double correlation(std::span<const float> a, std::span<const float> b, int channels, int ch) {
    // Sums are kept in double because hundreds of thousands of float products are added. The loop
    // starts at the channel's own index and steps by the channel count, so for stereo channel 1 it
    // visits samples 1, 3, 5 and so on.
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = static_cast<std::size_t>(ch); i < std::min(a.size(), b.size());
         i += static_cast<std::size_t>(channels)) {
        ab += double{a[i]} * b[i];
        aa += double{a[i]} * a[i];
        bb += double{b[i]} * b[i];
    }
    // A silent or empty side would divide by zero, so it counts as no match. The result ignores
    // loudness: a copy at half volume still gives 1.
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// A stream that fails: every read after `good_bytes` bytes gives `error`, every seek gives
// `seek_error` when set.
class FaultyStream final : public io::ByteStream {
  public:
    // size_ is read from inner_, which works because inner_ is declared first and so is already
    // built from the data at that point.
    FaultyStream(std::vector<std::byte> data, std::size_t good_bytes, std::error_code error,
                 std::optional<std::error_code> seek_error = std::nullopt)
        : inner_(std::move(data)),
          good_bytes_(good_bytes),
          error_(error),
          seek_error_(seek_error),
          size_(*inner_.size()) {}

    std::expected<std::size_t, std::error_code> read(std::span<std::byte> out) override {
        // The limit is an absolute position, not a count of bytes delivered, so reading works
        // again after a seek back below it.
        if (pos_ >= good_bytes_) {
            return std::unexpected(error_);
        }
        // Cuts the request at the limit so that the good bytes before it still arrive. With a
        // limit of 300,000 and a position of 299,000, a request for 4096 bytes is cut to 1000, and
        // the next read fails.
        auto got = inner_.read(out.first(std::min(out.size(), good_bytes_ - pos_)));
        if (got) {
            pos_ += *got;
        }
        return got;
    }
    std::expected<std::uint64_t, std::error_code> seek(std::uint64_t offset) override {
        // Refused before the position changes, so a failed seek leaves the next read where it
        // would have been anyway.
        if (seek_error_) {
            return std::unexpected(*seek_error_);
        }
        pos_ = offset;
        return inner_.seek(offset);
    }
    // The size is known even when seeks are refused, so a non-seekable stream made from this class
    // still reports its length.
    std::optional<std::uint64_t> size() const override { return size_; }

  private:
    io::MemoryStream inner_;
    std::size_t good_bytes_;
    std::error_code error_;
    std::optional<std::error_code> seek_error_;
    std::uint64_t size_;
    std::size_t pos_ = 0;
};

struct FormatCase {
    std::string file;
    std::uint16_t channels;
    std::uint32_t rate;
    double duration_secs;
    std::string reference;  // raw f32 at the file's own rate and channel count
    // Raw ADTS states no length: the library estimates it from the bit rate.
    double duration_tolerance = 0.05;
};

// Keeps test listings (and the ctest names made from them) readable.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.file;
}

class Formats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Formats, OpensAndDecodesLikeTheReferenceDecode) {
    REQUIRE_FIXTURES();
    const FormatCase& c = GetParam();
    auto source = open_file(c.file);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->channels(), c.channels);
    EXPECT_EQ(source->sample_rate(), c.rate);
    ASSERT_TRUE(source->total_duration().has_value());
    EXPECT_NEAR(source->total_duration()->as_secs_f64(), c.duration_secs, c.duration_tolerance);

    const auto decoded = read_frames(*source);
    const auto reference = load_f32(c.reference);
    // Codec padding at the very end may differ by a block; everything before must agree.
    EXPECT_NEAR(static_cast<double>(decoded.size()), static_cast<double>(reference.size()),
                2048.0 * c.channels);
    EXPECT_LE(max_abs_diff(decoded, reference), 1e-4f);
    for (int ch = 0; ch < c.channels; ++ch) {
        EXPECT_GT(correlation(decoded, reference, c.channels, ch), 0.9999) << "channel " << ch;
    }
    // An ended stream stays ended.
    std::vector<float> block(16 * c.channels);
    EXPECT_EQ(source->read(block), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    AllFixtures, Formats,
    ::testing::Values(FormatCase{"tone.opus", 2, 48000, 10.0, "tone.opus.ref.f32"},
                      FormatCase{"tone.mp3", 2, 48000, 10.0, "tone.mp3.ref.f32"},
                      FormatCase{"tone.flac", 2, 48000, 10.0, "tone.flac.ref.f32"},
                      FormatCase{"tone_aac.m4a", 2, 48000, 10.0, "tone_aac.m4a.ref.f32"},
                      FormatCase{"tone.aac", 2, 48000, 10.0, "tone.aac.ref.f32", 0.5},
                      FormatCase{"tone_vorbis.ogg", 2, 48000, 10.0, "tone_vorbis.ogg.ref.f32"},
                      FormatCase{"tone_pcm.wav", 2, 48000, 10.0, "tone_pcm.wav.ref.f32"},
                      FormatCase{"tone_adpcm.wav", 2, 48000, 10.0, "tone_adpcm.wav.ref.f32"},
                      FormatCase{"tone.mkv", 2, 48000, 10.0, "tone.mkv.ref.f32"},
                      FormatCase{"long.flac", 2, 48000, 40.0, "long.flac.ref.f32"},
                      FormatCase{"mono.wav", 1, 44100, 2.0, "mono.wav.native.f32"}),
    [](const auto& info) {
        std::string name = info.param.file;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
        return name;
    });

TEST(FfmpegDecoder, DecodesChannelsInFileOrder) {
    REQUIRE_FIXTURES();
    // The left channel carries 440 Hz, the right 660 Hz: compare with the pure signal.
    auto source = open_file("tone_pcm.wav");
    ASSERT_TRUE(source);
    // 4800 frames are a tenth of a second, which holds 44 whole periods of the left tone and 66 of
    // the right one.
    const auto decoded = read_frames(*source, 4800);
    std::vector<float> expected(decoded.size());
    for (std::size_t i = 0; i < expected.size() / 2; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        expected[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
        expected[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 660 * t));
    }
    // Swapped channels, a wrong scale or a shift by one frame would all exceed this bound by far:
    // at 440 Hz and amplitude 0.5, neighbouring samples differ by up to about 0.029.
    EXPECT_LE(max_abs_diff(decoded, expected), 1e-3f);
}

struct ErrorCase {
    std::string name;
    // A factory instead of a ready stream: the table is built from an initializer list, which
    // copies its entries, and a unique_ptr cannot be copied. It also delays reading the fixture
    // until the case runs.
    std::function<std::unique_ptr<io::ByteStream>()> input;
    std::string text;
};

TEST(FfmpegDecoder, OpenFailuresCarryTheirTexts) {
    REQUIRE_FIXTURES();
    // Taken from the system at run time, so the expected text follows the C library's own wording.
    const std::string io_error = std::error_code(EIO, std::generic_category()).message();
    const std::vector<ErrorCase> cases{
        {"text file named .mp3", [] { return file_stream("notes.mp3"); }, "Unrecognized format"},
        {"empty input", [] { return std::make_unique<io::MemoryStream>(std::vector<std::byte>{}); },
         "Unrecognized format"},
        {"random bytes",
         [] {
             std::vector<std::byte> noise(4096);
             // A fixed start value gives the same noise on each run. The top byte of the state is
             // used because the low bits of such a generator repeat after short cycles.
             unsigned state = 12345;
             for (auto& b : noise) {
                 state = state * 1103515245u + 12345u;
                 b = static_cast<std::byte>(state >> 24);
             }
             return std::make_unique<io::MemoryStream>(std::move(noise));
         },
         "Unrecognized format"},
        {"video without audio", [] { return file_stream("video_only.mkv"); }, "No streams"},
        {"read error while probing",
         [] {
             // With no good bytes the very first read fails, so the error comes up while the
             // format is still being detected and must not be turned into "Unrecognized format".
             return std::make_unique<FaultyStream>(file_bytes("tone.flac"), 0,
                                                   std::error_code(EIO, std::generic_category()));
         },
         io_error},
    };
    for (const auto& c : cases) {
        auto source = open_ffmpeg_source(c.input());
        ASSERT_FALSE(source.has_value()) << c.name;
        EXPECT_EQ(source.error().to_text(), c.text) << c.name;
    }
}

std::unique_ptr<io::ByteStream> text_stream(const std::string& text) {
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return std::make_unique<io::MemoryStream>(std::move(bytes));
}

// Inputs that name other files, recognised by demuxers off the whitelist. Each names a playable
// file, so had anything opened it, the input would have played, or failed on the refused open.
TEST(FfmpegDecoder, FormatsOffTheWhitelistAreRefusedAndOpenNothing) {
    REQUIRE_FIXTURES();
    const std::string named = fixture("tone.flac").string();
    const struct {
        std::string name;
        std::string content;
        std::string text;
    } cases[] = {
        {"HLS playlist",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + named + "\n#EXT-X-ENDLIST\n",
         "Unsupported format (hls)"},
        {"concatenation script", "ffconcat version 1.0\nfile '" + named + "'\n",
         "Unsupported format (concat)"},
        // The image demuxers take one picture after another, as a sequence would.
        {"PNG image", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + named,
         "Unsupported format (png_pipe)"},
    };
    for (const auto& c : cases) {
        auto source = open_ffmpeg_source(text_stream(c.content));
        ASSERT_FALSE(source.has_value()) << c.name;
        EXPECT_EQ(source.error().kind, FfmpegError::Kind::UnsupportedFormat) << c.name;
        EXPECT_EQ(source.error().to_text(), c.text) << c.name;
    }
}

TEST(FfmpegDecoder, DamagedStreamsEndEarlyWithoutFailing) {
    REQUIRE_FIXTURES();
    const auto full = load_f32("tone_pcm.wav.ref.f32");
    {
        // The input breaks 300 kB in: what was read so far plays, then the stream ends.
        auto source = open_ffmpeg_source(std::make_unique<FaultyStream>(
            file_bytes("tone_pcm.wav"), 300'000, std::error_code(EIO, std::generic_category())));
        ASSERT_TRUE(source.has_value());
        const auto decoded = read_frames(**source);
        EXPECT_GT(decoded.size(), 0u);
        EXPECT_LT(decoded.size(), full.size());
        // Exact equality is possible because PCM samples do not depend on later data: cutting the
        // input shortens the output but changes no sample before the cut.
        EXPECT_EQ(max_abs_diff(decoded, full), 0.0f);
    }
    for (const std::string name : {"tone.mp3", "tone.flac", "tone_aac.m4a", "tone_vorbis.ogg"}) {
        // Garbage over the middle of the file: whatever comes out, it ends and stays ended.
        auto bytes = file_bytes(name);
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 20'000; ++i) {
            // Gives repeatable values from 0 to 250. 0xFF does not occur, so the garbage itself
            // cannot contain the start of an MPEG audio or FLAC frame sync.
            bytes[i] = static_cast<std::byte>(i * 7919 % 251);
        }
        auto source = open_ffmpeg_source(std::make_unique<io::MemoryStream>(std::move(bytes)));
        ASSERT_TRUE(source.has_value()) << name;
        const auto decoded = read_frames(**source);
        // Eleven seconds of stereo for a ten-second file: damage may lose audio, but must not make
        // the decoder repeat or invent more than a second of it.
        EXPECT_LE(decoded.size(), 2 * 48000 * 11u) << name;
        std::vector<float> block(64);
        EXPECT_EQ((*source)->read(block), 0u) << name;
    }
}

// One flipped bit costs at most the damaged frame: the decode is as long as the ffmpeg tool's
// decode of the same damaged file, give or take one frame of the codec.
TEST(FfmpegDecoder, OneFlippedBitCostsAtMostTheDamagedFrame) {
    REQUIRE_FIXTURES();
    struct DamageCase {
        std::string file;
        std::size_t frame;  // samples per channel in one frame of the codec
    };
    // The ADPCM figure follows from the block layout: 512 bytes less a 4-byte header per channel
    // leave 504, or 252 per channel. At two samples per byte that is 504, and the header holds one
    // more, giving 505.
    const DamageCase cases[] = {
        {"tone.flac", 4608},
        {"tone.mp3", 1152},
        {"tone_aac.m4a", 1024},
        {"tone_adpcm.wav", 505},  // 512-byte stereo blocks
    };
    for (const auto& c : cases) {
        auto bytes = file_bytes(c.file);
        // Flips a single bit in the middle byte, well away from headers at the start and tables at
        // the end of the file.
        bytes[bytes.size() / 2] ^= std::byte{0x10};
        // The process id keeps test processes that share one fixture folder from overwriting each
        // other's files.
        const fs::path damaged =
            Fixtures::dir / ("damaged-" + std::to_string(getpid()) + "-" + c.file);
        const fs::path decoded_by_tool = damaged.string() + ".f32";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool opens it.
        std::ofstream(damaged, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // -nostdin keeps the tool from reading the terminal and -y lets it overwrite without
        // asking, so the command cannot wait for an answer.
        const std::string command = "ffmpeg -nostdin -loglevel quiet -y -i '" + damaged.string() +
                                    "' -f f32le '" + decoded_by_tool.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // Bytes become samples and then stereo frames: 3,840,000 bytes are 960,000 floats, or
        // 480,000 frames.
        const std::size_t tool_frames = fs::file_size(decoded_by_tool) / sizeof(float) / 2;
        fs::remove(damaged);
        fs::remove(decoded_by_tool);

        auto source = open_ffmpeg_source(std::make_unique<io::MemoryStream>(std::move(bytes)));
        ASSERT_TRUE(source.has_value()) << c.file;
        const std::size_t frames = read_frames(**source).size() / 2;
        EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(tool_frames),
                    static_cast<double>(c.frame))
            << c.file;
    }
}

// How well stereo `got` lines up with `full` from frame `first` + offset, for the offset within
// ±max_offset frames that fits best: (worse channel's correlation, offset).
std::pair<double, int> best_alignment(std::span<const float> got, std::span<const float> full,
                                      std::size_t first, int max_offset) {
    // Lower than a usable match, so the first offset tried normally becomes the starting best.
    double best = -1;
    int best_offset = 0;
    for (int offset = -max_offset; offset <= max_offset; ++offset) {
        // The sum is done in signed numbers because the offset can be negative. `first` must be at
        // least max_offset, and `full` must reach max_offset frames past the end of the compared
        // part, or the subspan leaves the data.
        const auto from = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(first) + offset);
        const auto expected = full.subspan(2 * from, got.size());
        // The worse channel decides, so one good channel cannot hide a damaged or misplaced other
        // one.
        const double worst_channel =
            std::min(correlation(got, expected, 2, 0), correlation(got, expected, 2, 1));
        if (worst_channel > best) {
            best = worst_channel;
            best_offset = offset;
        }
    }
    return {best, best_offset};
}

// Rounds to the nearest frame because decimal times rarely hit one exactly. At 48,000 Hz, 20,833
// ns is 0.999984 of a frame: rounding gives frame 1, cutting off would give 0.
std::size_t frame_of(Duration position, std::uint32_t rate) {
    return static_cast<std::size_t>(std::llround(position.as_secs_f64() * rate));
}

// Lossless files: after a seek the samples must be exactly those at the target frame.
TEST(FfmpegDecoder, SeekLandsOnTheExactFrame) {
    REQUIRE_FIXTURES();
    for (const std::string name : {"tone_pcm.wav", "tone.flac", "long.flac", "tone.mkv"}) {
        auto reference_source = open_file(name);
        ASSERT_TRUE(reference_source);
        // The full decode comes from a separate source, so the one under test starts its first
        // seek without having played anything.
        const auto full = read_frames(*reference_source);
        auto source = open_file(name);
        ASSERT_TRUE(source);
        const std::uint32_t rate = source->sample_rate();
        const std::size_t ch = source->channels();
        // Forwards, backwards, off any block boundary, back to the start.
        const std::vector<Duration> targets{{3, 0},           {1, 234'567'891}, {7, 777'777'777},
                                            {2, 500'000'000}, {0, 20'833},      {0, 0}};
        for (const Duration target : targets) {
            SCOPED_TRACE(name + " at " + to_text(target));
            ASSERT_TRUE(source->seek(target).has_value());
            const auto got = read_frames(*source, 5000);
            // An index into interleaved samples, hence the multiplication by the channel count.
            const std::size_t first = frame_of(target, rate) * ch;
            // Must stop the test on a wrong size, since the comparison below reads as many samples
            // from `full` as `got` holds.
            ASSERT_EQ(got.size(), 5000 * ch);
            EXPECT_TRUE(std::equal(got.begin(), got.end(),
                                   full.begin() + static_cast<std::ptrdiff_t>(first)));
        }
    }
}

// Lossy files: the audio after a seek must match the decode from the start at the target,
// from its first sample on (no settling garbage), within a few samples of offset.
TEST(FfmpegDecoder, SeekInLossyFilesLandsOnTheTarget) {
    REQUIRE_FIXTURES();
    struct Case {
        std::string file;
        int max_offset;  // IMA ADPCM in WAV: the header's rounded byte rate skews the landing
    };
    for (const auto& [name, max_offset] :
         {Case{"tone.opus", 0}, Case{"tone.mp3", 0}, Case{"tone_aac.m4a", 0},
          Case{"tone_vorbis.ogg", 0}, Case{"tone_adpcm.wav", 4}}) {
        SCOPED_TRACE(name);
        auto reference_source = open_file(name);
        ASSERT_TRUE(reference_source);
        const auto full = read_frames(*reference_source);
        auto source = open_file(name);
        ASSERT_TRUE(source);
        // Plays six seconds first, so the seek to 4.321 s goes backwards from the middle of
        // decoding and the one to 8.005 s goes forwards.
        read_frames(*source, 48000 * 6);
        for (const Duration target : {Duration{4, 321'000'000}, Duration{8, 5'000'000}}) {
            SCOPED_TRACE(to_text(target));
            ASSERT_TRUE(source->seek(target).has_value());
            const auto got = read_frames(*source, 2400);
            ASSERT_EQ(got.size(), 2400 * 2u);
            // Searches 8 frames each way, wider than the allowed offset, so a landing that is
            // slightly off shows its real distance instead of just a poor match.
            const auto [best, best_offset] = best_alignment(got, full, frame_of(target, 48000), 8);
            EXPECT_GT(best, 0.999);
            EXPECT_LE(std::abs(best_offset), max_offset);
        }
    }
}

TEST(FfmpegDecoder, SeekPastTheEndEndsTheStreamUntilTheNextSeek) {
    REQUIRE_FIXTURES();
    for (const std::string name : {"tone_pcm.wav", "tone.flac", "tone.mp3", "tone.opus"}) {
        SCOPED_TRACE(name);
        auto source = open_file(name);
        ASSERT_TRUE(source);
        std::vector<float> block(2000);
        // Covers the exact end, a point beyond it and an extreme value: 2^62 seconds no longer fit
        // into 64 bits once converted to microseconds, so the conversion has to cope with
        // overflow.
        for (const Duration beyond : {Duration{10, 0}, Duration{25, 0}, Duration{1ull << 62, 0}}) {
            ASSERT_TRUE(source->seek(beyond).has_value()) << to_text(beyond);
            EXPECT_EQ(source->read(block), 0u) << to_text(beyond);
        }
        ASSERT_TRUE(source->seek(Duration{9, 0}).has_value());
        const auto tail = read_frames(*source);
        // From 9 s one second of stereo remains, 96,000 samples. The tolerance of 2048 frames
        // allows for codec padding at the end.
        EXPECT_NEAR(static_cast<double>(tail.size()), 48000.0 * 2, 2 * 2048.0);
    }
}

// A seek into the next-to-last frame of a FLAC file, once an earlier seek has read the last
// one, is where the library's own search finds no position (it dates a FLAC frame by the header
// that follows it, and the last frame has none). Each seek must land on the exact frame all the
// same, and read on to the same end as a decode from the start.
TEST(FfmpegDecoder, SeeksNearTheEndLandAfterAnEarlierSeek) {
    REQUIRE_FIXTURES();
    struct Case {
        std::string file;
        std::uint64_t first_ms;
        std::uint64_t second_ms;
    };
    const Case cases[] = {
        {"tone.flac", 9990, 9900},     {"tone.flac", 9990, 9950},     {"tone.flac", 9950, 9900},
        {"long.flac", 39'990, 39'850}, {"long.flac", 39'950, 39'900}, {"tone.mkv", 9990, 9900},
        {"tone_pcm.wav", 9990, 9900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " at " + std::to_string(c.first_ms) + " then " +
                     std::to_string(c.second_ms) + " ms");
        auto reference_source = open_file(c.file);
        ASSERT_TRUE(reference_source);
        const auto full = read_frames(*reference_source);
        auto source = open_file(c.file);
        ASSERT_TRUE(source);
        const Duration first = Duration::from_nanos(c.first_ms * 1'000'000);
        const Duration second = Duration::from_nanos(c.second_ms * 1'000'000);
        ASSERT_TRUE(source->seek(first).has_value());
        read_frames(*source, 1920);  // the first block the output asks for
        if (const auto landed = source->seek(second); !landed) {
            ADD_FAILURE() << landed.error().to_text();
            continue;
        }
        const auto tail = read_frames(*source);
        const std::size_t from = frame_of(second, source->sample_rate()) * source->channels();
        ASSERT_EQ(tail.size(), full.size() - from);
        EXPECT_TRUE(
            std::equal(tail.begin(), tail.end(), full.begin() + static_cast<std::ptrdiff_t>(from)));
    }
}

TEST(FfmpegDecoder, NonSeekableInputPlaysButRefusesToSeek) {
    REQUIRE_FIXTURES();
    const auto reference = load_f32("tone_pcm.wav.ref.f32");
    const std::error_code no_seek(ESPIPE, std::generic_category());
    for (const std::string name : {"tone_pcm.wav", "tone.flac", "tone.mp3"}) {
        SCOPED_TRACE(name);
        // SIZE_MAX as the limit means that reads do not fail, which leaves the refused seek as the
        // one difference from a normal stream.
        auto source = open_ffmpeg_source(
            std::make_unique<FaultyStream>(file_bytes(name), SIZE_MAX, std::error_code(), no_seek));
        ASSERT_TRUE(source.has_value()) << source.error().to_text();
        auto head = read_frames(**source, 48000);
        EXPECT_EQ(head.size(), 96000u);
        EXPECT_GT(correlation(head, reference, 2, 0), 0.999);

        auto seek = (*source)->seek(Duration{1, 0});
        ASSERT_FALSE(seek.has_value());
        EXPECT_EQ(seek.error().kind, audio::SeekError::Kind::Decoder);
        EXPECT_EQ(seek.error().decoder, "FFmpeg");
        // The stream's own error text has to come through the library unchanged, not replaced by a
        // general seek message.
        EXPECT_EQ(seek.error().detail, no_seek.message());
        // The failed seek moved nothing: reading goes on where it was.
        const auto next = read_frames(**source, 100);
        // 48,000 stereo frames have been read, so playback goes on at sample 96,000, and the 100
        // frames read next cover 200 samples.
        EXPECT_GT(correlation(next, std::span(reference).subspan(96000, 200), 2, 0), 0.999);
    }
}

TEST(FfmpegDecoder, LibraryMessagesGoToThePlayerLogAtDebugLevel) {
    REQUIRE_FIXTURES();
    ASSERT_TRUE(open_file("tone.flac"));  // installs the forwarding

    auto& logger = log::player();
    const auto saved_sinks = logger.sinks();
    const auto saved_level = logger.level();
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // sinks() gives a reference to the logger's list, so the assignment replaces the outputs and
    // the message lands in the ring alone.
    logger.sinks() = {ring};
    logger.set_level(spdlog::level::debug);
    av_log(nullptr, AV_LOG_ERROR, "probe %d of the log route\n", 42);
    // Restored before the assertions, which may leave the test early and would otherwise leave the
    // shared logger redirected for later tests.
    logger.sinks() = saved_sinks;
    logger.set_level(saved_level);

    const auto records = ring->last_raw();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::debug);
    // The expected payload has a prefix and lacks the newline that ends the library's message,
    // since the logger ends its own lines.
    EXPECT_EQ(std::string(records[0].payload.begin(), records[0].payload.end()),
              "FFmpeg: probe 42 of the log route");
}

// Records of the player's logger at warn and above while it lives.
class WarnCapture {
  public:
    // The old sinks and level are copied in the initialiser list, before the body replaces them.
    WarnCapture()
        : saved_sinks_(log::player().sinks()),
          saved_level_(log::player().level()),
          ring_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        log::player().sinks() = {ring_};
        log::player().set_level(spdlog::level::warn);
    }
    // Runs also when a failed assertion leaves the test early, so later tests find the logger as
    // it was.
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

// Lossy files play as long as what was encoded: MP3's encoder delay and padding (LAME/Xing
// header) and AAC's priming (MP4 edit list) are cut, so the first sample lines up with the
// original's first sample, from the start and after a seek back to it.
TEST(FfmpegDecoder, LossyFilesPlayTheOriginalsSamplesOnly) {
    REQUIRE_FIXTURES();
    const auto original = load_f32("tone_pcm.wav.ref.f32");
    struct Case {
        std::string file;
        std::size_t extra;  // samples per channel the container cannot cut
    };
    // ffmpeg's MP4 writer records the priming in the edit list but not the end padding: the
    // last AAC frame stays whole, as in the ffmpeg tool's own decode.
    for (const auto& [name, extra] : {Case{"tone.mp3", 0}, Case{"tone_aac.m4a", 256}}) {
        SCOPED_TRACE(name);
        auto source = open_file(name);
        ASSERT_TRUE(source);
        const auto decoded = read_frames(*source);
        // The 256 follows from whole AAC frames: 480,000 samples fill 468.75 frames of 1024, so
        // 469 are kept, which makes 480,256. The factor 2 turns samples per channel into
        // interleaved samples.
        EXPECT_EQ(decoded.size(), original.size() + 2 * extra);
        ASSERT_TRUE(source->seek(Duration{0, 0}).has_value());
        // Both entries hold 4800 stereo frames: the start of the first decode, and what is read
        // after the seek back to zero.
        for (const auto& head : {std::vector<float>(decoded.begin(), decoded.begin() + 9600),
                                 read_frames(*source, 4800)}) {
            // Frames 2000 to 4000, against the original around the same place: an encoder
            // delay left in would show as an offset of about a thousand frames.
            const auto [best, best_offset] =
                best_alignment(std::span(head).subspan(2 * 2000, 4000), original, 2000, 1200);
            EXPECT_GT(best, 0.99);
            // The offset is checked on its own because a high correlation does not prove the
            // position. Both tones are multiples of 220 Hz and line up again about every 218
            // frames, so some wrong shifts score almost as well.
            EXPECT_EQ(best_offset, 0);
        }
    }
}

// A damaged span is logged once, when it ends: where it began, how many packets, the file.
TEST(FfmpegDecoder, ADamagedSpanIsOneWarning) {
    REQUIRE_FIXTURES();
    for (const std::string name : {"tone.flac", "tone.mp3"}) {
        SCOPED_TRACE(name);
        auto bytes = file_bytes(name);
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 6000; ++i) {
            bytes[i] = static_cast<std::byte>(i * 7919 % 251);
        }
        const fs::path damaged = Fixtures::dir / ("span-" + std::to_string(getpid()) + "-" + name);
        std::ofstream(damaged, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // Declared outside the inner block, so it is still recording when the source is destroyed
        // and catches a warning written that late.
        WarnCapture capture;
        {
            // Opened by name and not from memory, because the warning is expected to contain the
            // file's path.
            auto source = open_file(damaged.filename().string());
            ASSERT_TRUE(source);
            // The samples are thrown away; reading to the end takes the decoder past the damage,
            // so the span is closed and logged.
            read_frames(*source);
        }
        fs::remove(damaged);
        const auto texts = capture.texts();
        ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
        const std::regex record("FFmpeg skipped ([0-9]+) damaged packets? in " + damaged.string() +
                                " at ([0-9.]+) s: ");
        std::smatch m;
        // A search and not a full match, since the formatted record has the logger's own prefix
        // before this text and the reason after it.
        ASSERT_TRUE(std::regex_search(texts[0], m, record)) << texts[0];
        EXPECT_GE(std::stoi(m[1].str()), 1);
        // The damage starts at half the bytes of a ten-second file, so about 5 s in; the second of
        // tolerance covers headers and uneven packet sizes.
        EXPECT_NEAR(std::stod(m[2].str()), 5.0, 1.0);
    }
}

}  // namespace
}  // namespace kavro::ffmpeg_decoder

namespace kavro::ffmpeg_decoder {
namespace {

// The FLAC file's tags are the stream's (the library makes its side data from them too), the
// Matroska file's the container's, in lower case.
TEST(FfmpegDecoder, ReportsReplayGainFromTheTags) {
    REQUIRE_FIXTURES();
    using audio::GainTag;
    const struct {
        const char* name;
        audio::Loudness expected;
    } cases[] = {
        {"tone_rg.flac", {0.0f, GainTag{-6.02f, 0.5f}, GainTag{4.0f, 0.9f}}},
        {"tone_rg.mkv", {0.0f, GainTag{-3.5f, 0.25f}, std::nullopt}},
        {"tone.flac", {}},
    };
    for (const auto& c : cases) {
        auto source = open_file(c.name);
        ASSERT_TRUE(source) << c.name;
        const audio::Loudness got = source->loudness();
        EXPECT_EQ(got.header_gain_db, 0.0f) << c.name;
        for (auto [have, want] :
             {std::pair{got.track, c.expected.track}, std::pair{got.album, c.expected.album}}) {
            ASSERT_EQ(have.has_value(), want.has_value()) << c.name;
            if (!want)
                continue;
            EXPECT_NEAR(have->gain_db, want->gain_db, 1e-4f) << c.name;
            ASSERT_TRUE(have->peak) << c.name;
            EXPECT_NEAR(*have->peak, *want->peak, 1e-4f) << c.name;
        }
    }
}

TEST(FfmpegDecoder, ReadsTagNumbersWithTheirUnit) {
    const std::pair<std::string, std::optional<float>> cases[] = {
        {"-6.48 dB", -6.48f},   {"+2.1dB", 2.1f},      {" 0.988 ", 0.988f},
        {"3 DB", 3.0f},         {"-0", -0.0f},         {"dB", std::nullopt},
        {"", std::nullopt},     {"six", std::nullopt}, {"1.5 dB x", std::nullopt},
        {"1e39", std::nullopt}, {"nan", std::nullopt}, {"++1", std::nullopt},
        {"0x10", std::nullopt}, {"1e1", std::nullopt}, {"-inf", std::nullopt},
        {"5.", std::nullopt},   {".5", std::nullopt},  {"- 5", std::nullopt},
        {"+-1", std::nullopt},  {"1,5", std::nullopt}, {"1" + std::string(400, '0'), std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_tag_number(text), want) << '"' << text << '"';
}

struct FormatFree {
    void operator()(AVFormatContext* format) const noexcept { avformat_free_context(format); }
};

// What the tags say against what is taken: a gain that is no plain decimal number of dB within
// 51 dB either way leaves its tag out with one warning, and so does such a gain in the side
// data, which the library makes from the same tags (reading "0x10" as 16) or from headers of its
// own; a peak that is not above 0 is left out. The tags decide whenever one gives a gain.
TEST(FfmpegDecoder, TakesOnlyGainsWithinTheBoundAndPeaksAboveZero) {
    using audio::GainTag;
    const auto negative_peak = static_cast<std::uint32_t>(-100000);  // the library's "-1"
    const struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> tags;
        std::optional<AVReplayGain> side;
        std::optional<GainTag> track, album;
        std::size_t warnings;
    } cases[] = {
        {"huge gain, peak nan",
         {{"REPLAYGAIN_TRACK_GAIN", "+99999 dB"}, {"REPLAYGAIN_TRACK_PEAK", "nan"}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         1},
        {"hex gain, as side data too",
         {{"REPLAYGAIN_TRACK_GAIN", "0x10 dB"}},
         AVReplayGain{1600000, 0, INT32_MIN, 0},
         std::nullopt,
         std::nullopt,
         1},
        {"exponent, inf",
         {{"REPLAYGAIN_TRACK_GAIN", "1e1"}, {"REPLAYGAIN_ALBUM_GAIN", "inf"}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         2},
        {"the bounds, peaks not above 0",
         {{"REPLAYGAIN_TRACK_GAIN", " +51 dB "},
          {"REPLAYGAIN_TRACK_PEAK", "-1"},
          {"REPLAYGAIN_ALBUM_GAIN", "-51.00"},
          {"REPLAYGAIN_ALBUM_PEAK", "0"}},
         std::nullopt,
         GainTag{51.0f, std::nullopt},
         GainTag{-51.0f, std::nullopt},
         0},
        {"just past the bound, a good album tag",
         {{"REPLAYGAIN_TRACK_GAIN", "51.01 dB"},
          {"REPLAYGAIN_ALBUM_GAIN", "-7.5 dB"},
          {"REPLAYGAIN_ALBUM_PEAK", "1.2"}},
         std::nullopt,
         std::nullopt,
         GainTag{-7.5f, 1.2f},
         1},
        {"an album gain alone keeps the side data out",
         {{"REPLAYGAIN_ALBUM_GAIN", "-3"}},
         AVReplayGain{400000, 50000, INT32_MIN, 0},
         std::nullopt,
         GainTag{-3.0f, std::nullopt},
         0},
        {"side data alone, album peak from \"-1\"",
         {},
         AVReplayGain{400000, 50000, -200000, negative_peak},
         GainTag{4.0f, 0.5f},
         GainTag{-2.0f, std::nullopt},
         0},
        {"side data beyond the bound",
         {},
         AVReplayGain{INT32_MAX, 50000, -5200000, 0},
         std::nullopt,
         std::nullopt,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<AVFormatContext, FormatFree> format(avformat_alloc_context());
        ASSERT_TRUE(format);
        AVStream* stream = avformat_new_stream(format.get(), nullptr);
        ASSERT_NE(stream, nullptr);
        for (const auto& [name, value] : c.tags)
            av_dict_set(&stream->metadata, name, value, 0);
        if (c.side) {
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
            AVPacketSideData* data = av_packet_side_data_new(
                &stream->codecpar->coded_side_data, &stream->codecpar->nb_coded_side_data,
                AV_PKT_DATA_REPLAYGAIN, sizeof(AVReplayGain), 0);
            ASSERT_NE(data, nullptr);
            std::memcpy(data->data, &*c.side, sizeof(AVReplayGain));
#else
            std::uint8_t* data =
                av_stream_new_side_data(stream, AV_PKT_DATA_REPLAYGAIN, sizeof(AVReplayGain));
            ASSERT_NE(data, nullptr);
            std::memcpy(data, &*c.side, sizeof(AVReplayGain));
#endif
        }
        WarnCapture capture;
        const audio::Loudness got = read_replaygain(*format, *stream, "t.flac");
        for (auto [have, want] : {std::pair{got.track, c.track}, std::pair{got.album, c.album}}) {
            ASSERT_EQ(have.has_value(), want.has_value());
            if (!want)
                continue;
            EXPECT_NEAR(have->gain_db, want->gain_db, 1e-4f);
            // Absent as -1.
            EXPECT_NEAR(have->peak.value_or(-1.0f), want->peak.value_or(-1.0f), 1e-4f);
        }
        EXPECT_EQ(capture.texts().size(), c.warnings) << testing::PrintToString(capture.texts());
    }
    WarnCapture capture;
    std::unique_ptr<AVFormatContext, FormatFree> format(avformat_alloc_context());
    AVStream* stream = avformat_new_stream(format.get(), nullptr);
    av_dict_set(&stream->metadata, "replaygain_track_gain", "+99999 dB", 0);
    (void)read_replaygain(*format, *stream, "t.flac");
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_NE(capture.texts()[0].find(
                  R"(Ignoring REPLAYGAIN_TRACK_GAIN "+99999 dB" in t.flac: not a decimal gain )"
                  R"(from -51 to +51 dB)"),
              std::string::npos)
        << capture.texts()[0];
}

}  // namespace
}  // namespace kavro::ffmpeg_decoder
