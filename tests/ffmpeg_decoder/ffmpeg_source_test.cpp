// Decoding FFmpeg sources: damaged input, the library's messages, lossy files' priming and padding.
#include "ffmpeg_fixture.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <regex>

namespace kavro::ffmpeg_decoder {
namespace {

using namespace test_support;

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
        EXPECT_EQ(max_abs_diff(decoded, full), 0.0f);
    }
    for (const std::string name : {"tone.mp3", "tone.flac", "tone_aac.m4a", "tone_vorbis.ogg"}) {
        // Garbage over the middle of the file: whatever comes out, it ends and stays ended.
        auto bytes = file_bytes(name);
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 20'000; ++i) {
            bytes[i] = static_cast<std::byte>(i * 7919 % 251);
        }
        auto source = open_ffmpeg_source(std::make_unique<io::MemoryStream>(std::move(bytes)));
        ASSERT_TRUE(source.has_value()) << name;
        const auto decoded = read_frames(**source);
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
    const DamageCase cases[] = {
        {"tone.flac", 4608},
        {"tone.mp3", 1152},
        {"tone_aac.m4a", 1024},
        {"tone_adpcm.wav", 505},  // 512-byte stereo blocks
    };
    for (const auto& c : cases) {
        auto bytes = file_bytes(c.file);
        bytes[bytes.size() / 2] ^= std::byte{0x10};
        const fs::path damaged =
            Fixtures::dir / ("damaged-" + std::to_string(getpid()) + "-" + c.file);
        const fs::path decoded_by_tool = damaged.string() + ".f32";
        std::ofstream(damaged, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        const std::string command = "ffmpeg -nostdin -loglevel quiet -y -i '" + damaged.string() +
                                    "' -f f32le '" + decoded_by_tool.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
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

TEST(FfmpegDecoder, LibraryMessagesGoToThePlayerLogAtDebugLevel) {
    REQUIRE_FIXTURES();
    ASSERT_TRUE(open_file("tone.flac"));  // installs the forwarding

    auto& logger = log::player();
    const auto saved_sinks = logger.sinks();
    const auto saved_level = logger.level();
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    logger.sinks() = {ring};
    logger.set_level(spdlog::level::debug);
    av_log(nullptr, AV_LOG_ERROR, "probe %d of the log route\n", 42);
    logger.sinks() = saved_sinks;
    logger.set_level(saved_level);

    const auto records = ring->last_raw();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::debug);
    EXPECT_EQ(std::string(records[0].payload.begin(), records[0].payload.end()),
              "FFmpeg: probe 42 of the log route");
}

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
        EXPECT_EQ(decoded.size(), original.size() + 2 * extra);
        ASSERT_TRUE(source->seek(Duration{0, 0}).has_value());
        for (const auto& head : {std::vector<float>(decoded.begin(), decoded.begin() + 9600),
                                 read_frames(*source, 4800)}) {
            // Frames 2000 to 4000, against the original around the same place: an encoder
            // delay left in would show as an offset of about a thousand frames.
            const auto [best, best_offset] =
                best_alignment(std::span(head).subspan(2 * 2000, 4000), original, 2000, 1200);
            EXPECT_GT(best, 0.99);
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
        WarnCapture capture;
        {
            auto source = open_file(damaged.filename().string());
            ASSERT_TRUE(source);
            read_frames(*source);
        }
        fs::remove(damaged);
        const auto texts = capture.texts();
        ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
        const std::regex record("FFmpeg skipped ([0-9]+) damaged packets? in " + damaged.string() +
                                " at ([0-9.]+) s: ");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(texts[0], m, record)) << texts[0];
        EXPECT_GE(std::stoi(m[1].str()), 1);
        EXPECT_NEAR(std::stod(m[2].str()), 5.0, 1.0);
    }
}

}  // namespace
}  // namespace kavro::ffmpeg_decoder
