// FFmpeg sources' seeks: exact frames, lossy targets, the end, unseekable input.
#include "ffmpeg_fixture.hpp"

namespace kavro::ffmpeg_decoder {
namespace {

using namespace test_support;

std::size_t frame_of(Duration position, std::uint32_t rate) {
    return static_cast<std::size_t>(std::llround(position.as_secs_f64() * rate));
}

// Lossless files: after a seek the samples must be exactly those at the target frame.
TEST(FfmpegDecoder, SeekLandsOnTheExactFrame) {
    REQUIRE_FIXTURES();
    for (const std::string name : {"tone_pcm.wav", "tone.flac", "long.flac", "tone.mkv"}) {
        auto reference_source = open_file(name);
        ASSERT_TRUE(reference_source);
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
            const std::size_t first = frame_of(target, rate) * ch;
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
        read_frames(*source, 48000 * 6);
        for (const Duration target : {Duration{4, 321'000'000}, Duration{8, 5'000'000}}) {
            SCOPED_TRACE(to_text(target));
            ASSERT_TRUE(source->seek(target).has_value());
            const auto got = read_frames(*source, 2400);
            ASSERT_EQ(got.size(), 2400 * 2u);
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
        for (const Duration beyond : {Duration{10, 0}, Duration{25, 0}, Duration{1ull << 62, 0}}) {
            ASSERT_TRUE(source->seek(beyond).has_value()) << to_text(beyond);
            EXPECT_EQ(source->read(block), 0u) << to_text(beyond);
        }
        ASSERT_TRUE(source->seek(Duration{9, 0}).has_value());
        const auto tail = read_frames(*source);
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
        EXPECT_EQ(seek.error().detail, no_seek.message());
        // The failed seek moved nothing: reading goes on where it was.
        const auto next = read_frames(**source, 100);
        EXPECT_GT(correlation(next, std::span(reference).subspan(96000, 200), 2, 0), 0.999);
    }
}

}  // namespace
}  // namespace kavro::ffmpeg_decoder
