// Opening FFmpeg sources: each format against its reference decode, open failures, the whitelist.
#include "ffmpeg_fixture.hpp"

#include <cctype>
#include <functional>

namespace kavro::ffmpeg_decoder {
namespace {

using namespace test_support;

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
    const auto decoded = read_frames(*source, 4800);
    std::vector<float> expected(decoded.size());
    for (std::size_t i = 0; i < expected.size() / 2; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        expected[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
        expected[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 660 * t));
    }
    EXPECT_LE(max_abs_diff(decoded, expected), 1e-3f);
}

struct ErrorCase {
    std::string name;
    std::function<std::unique_ptr<io::ByteStream>()> input;
    std::string text;
};

TEST(FfmpegDecoder, OpenFailuresCarryTheirTexts) {
    REQUIRE_FIXTURES();
    const std::string io_error = std::error_code(EIO, std::generic_category()).message();
    const std::vector<ErrorCase> cases{
        {"text file named .mp3", [] { return file_stream("notes.mp3"); }, "Unrecognized format"},
        {"empty input", [] { return std::make_unique<io::MemoryStream>(std::vector<std::byte>{}); },
         "Unrecognized format"},
        {"random bytes",
         [] {
             std::vector<std::byte> noise(4096);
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

}  // namespace
}  // namespace kavro::ffmpeg_decoder
