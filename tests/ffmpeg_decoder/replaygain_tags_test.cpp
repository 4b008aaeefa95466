// Replay gain read from FFmpeg's tags and side data: units, bounds and which one decides.
#include "ffmpeg_fixture.hpp"

#include "ffmpeg_decoder/replaygain_tags.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/replaygain.h>
}

namespace kavro::ffmpeg_decoder {
namespace {

using namespace test_support;

// The FLAC file's tags are the stream's (the library makes its side data from them too), the
// Matroska file's the container's, in lower case.
TEST(FfmpegDecoder, ReportsReplayGainFromTheTags) {
    REQUIRE_FIXTURES();
    using audio::GainTag;
    // Expected values stand in the order header gain, track, album, and a GainTag holds a gain in
    // dB and then a peak. The Matroska row has a track gain alone, and the file without tags must
    // give neither.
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
            // From here on both sides are present or absent together, so skipping on an empty
            // `want` also keeps an empty `have` from being dereferenced.
            ASSERT_EQ(have.has_value(), want.has_value()) << c.name;
            if (!want)
                continue;
            EXPECT_NEAR(have->gain_db, want->gain_db, 1e-4f) << c.name;
            // The rows of this table that expect a gain expect a peak too, which is why
            // `want->peak` is dereferenced unchecked below.
            ASSERT_TRUE(have->peak) << c.name;
            EXPECT_NEAR(*have->peak, *want->peak, 1e-4f) << c.name;
        }
    }
}

TEST(FfmpegDecoder, ReadsTagNumbersWithTheirUnit) {
    // Accepted are at most one sign, digits, a point only with digits on both sides, and an
    // optional "dB" in either case, with blanks around the number but not after the sign. The
    // 401-digit number has that form and is refused for its size, being beyond a float.
    const std::pair<std::string, std::optional<float>> cases[] = {
        {"-6.48 dB", -6.48f},   {"+2.1dB", 2.1f},      {" 0.988 ", 0.988f},
        {"3 DB", 3.0f},         {"-0", -0.0f},         {"dB", std::nullopt},
        {"", std::nullopt},     {"six", std::nullopt}, {"1.5 dB x", std::nullopt},
        {"1e39", std::nullopt}, {"nan", std::nullopt}, {"++1", std::nullopt},
        {"0x10", std::nullopt}, {"1e1", std::nullopt}, {"-inf", std::nullopt},
        {"5.", std::nullopt},   {".5", std::nullopt},  {"- 5", std::nullopt},
        {"+-1", std::nullopt},  {"1,5", std::nullopt}, {"1" + std::string(400, '0'), std::nullopt},
    };
    // The comparison is exact: an empty result differs from any number, and a parsed one must be
    // the very float of the literal. Only the sign of "-0" goes unchecked, since both zeros
    // compare equal.
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_tag_number(text), want) << '"' << text << '"';
}

// Freeing the context frees its streams too, with their tags and side data, so the raw AVStream
// pointers below are valid only while their context lives.
struct FormatFree {
    void operator()(AVFormatContext* format) const noexcept { avformat_free_context(format); }
};

// What the tags say against what is taken: a gain that is no plain decimal number of dB within
// 51 dB either way leaves its tag out with one warning, and so does such a gain in the side
// data, which the library makes from the same tags (reading "0x10" as 16) or from headers of its
// own; a peak that is not above 0 is left out. The tags decide whenever one gives a gain.
TEST(FfmpegDecoder, TakesOnlyGainsWithinTheBoundAndPeaksAboveZero) {
    using audio::GainTag;
    // Peaks in the side data are unsigned, in steps of 1/100000, so this wraps to 4294867296;
    // taken at face value it would be a peak of about 42949 instead of one below 0.
    const auto negative_peak = static_cast<std::uint32_t>(-100000);  // the library's "-1"
    const struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> tags;
        // The fields are track gain, track peak, album gain, album peak, in steps of 1/100000:
        // 400000 is 4 dB, 50000 a peak of 0.5, and INT32_MIN means no gain. In the hex row 1600000
        // is 16 dB, well within the bound, and still must not be taken: a refused gain tag keeps
        // the side data out as well.
        std::optional<AVReplayGain> side;
        std::optional<GainTag> track, album;
        // Refused gains count, peaks do not: "nan", "-1" and "0" as peaks add nothing. In the last
        // row INT32_MAX is about 21475 dB and -5200000 is -52 dB, hence two.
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
        // A new context for each row keeps one row's tags and side data out of the next.
        std::unique_ptr<AVFormatContext, FormatFree> format(avformat_alloc_context());
        ASSERT_TRUE(format);
        AVStream* stream = avformat_new_stream(format.get(), nullptr);
        ASSERT_NE(stream, nullptr);
        for (const auto& [name, value] : c.tags)
            av_dict_set(&stream->metadata, name, value, 0);
        if (c.side) {
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
            // Here the side data hangs on the codec parameters and the call returns an entry whose
            // `data` is the buffer. The older call in the other branch returns the buffer itself,
            // hence the two forms of memcpy.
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
        // Set up just before the read and gone at the end of the row, so the count below is this
        // row's own.
        WarnCapture capture;
        const audio::Loudness got = read_replaygain(*format, *stream, "t.flac");
        for (auto [have, want] : {std::pair{got.track, c.track}, std::pair{got.album, c.album}}) {
            ASSERT_EQ(have.has_value(), want.has_value());
            if (!want)
                continue;
            // A peak that is taken lies above 0, so the -1 standing for an absent one cannot pass
            // for a real value within the tolerance.
            EXPECT_NEAR(have->gain_db, want->gain_db, 1e-4f);
            // Absent as -1.
            EXPECT_NEAR(have->peak.value_or(-1.0f), want->peak.value_or(-1.0f), 1e-4f);
        }
        EXPECT_EQ(capture.texts().size(), c.warnings) << testing::PrintToString(capture.texts());
    }
    WarnCapture capture;
    std::unique_ptr<AVFormatContext, FormatFree> format(avformat_alloc_context());
    AVStream* stream = avformat_new_stream(format.get(), nullptr);
    // The key is in lower case while the expected warning names it in upper case, so the lookup
    // must ignore case; the value is quoted as written, unit included.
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
