// The Opus decoder's trimming: pre-skip and the last granule position.
#include "opus_decoder/opus_decoder.hpp"

#include "decoder_fixture.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kavro {
namespace {

using namespace opus_test;

// Bursts of a 3 kHz tone, 10 ms long under a Hann window, at known samples: where they come
// out of the decoder shows by correlation to the sample.
std::vector<float> bursts(int channels, int rate, double seconds, const std::vector<double>& at) {
    std::vector<float> pcm(static_cast<std::size_t>(seconds * rate) *
                           static_cast<std::size_t>(channels));
    const int length = rate / 100;
    for (double t : at) {
        const auto start = static_cast<std::size_t>(t * rate);
        for (int i = 0; i < length; ++i) {
            const double window = 0.5 - 0.5 * std::cos(2 * M_PI * i / length);
            const auto v =
                static_cast<float>(0.5 * window * std::sin(2 * M_PI * 3000.0 * i / rate));
            for (int c = 0; c < channels; ++c)
                pcm[(start + static_cast<std::size_t>(i)) * static_cast<std::size_t>(channels) +
                    static_cast<std::size_t>(c)] = v;
        }
    }
    return pcm;
}

// The shift (in samples per channel, within ±max_lag) that best lines `got` up with `original`
// on channel 0: got[i] ~ original[i + lag].
int best_lag(const std::vector<float>& got, const std::vector<float>& original, int channels,
             int max_lag) {
    int best = 0;
    double best_sum = -1e300;
    const auto ch = static_cast<std::ptrdiff_t>(channels);
    const auto frames = static_cast<std::ptrdiff_t>(std::min(got.size(), original.size())) / ch;
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double sum = 0;
        for (std::ptrdiff_t i = max_lag; i + max_lag < frames; ++i)
            sum += double{got[static_cast<std::size_t>(i * ch)]} *
                   original[static_cast<std::size_t>((i + lag) * ch)];
        if (sum > best_sum) {
            best_sum = sum;
            best = lag;
        }
    }
    return best;
}

TEST(OpusDecoderTrim, FirstSampleLinesUpWithTheOriginal) {
    for (const auto& [channels, rate] : {std::pair{2, 48000}, std::pair{1, 16000}}) {
        SCOPED_TRACE(testing::Message() << channels << "ch " << rate << " Hz");
        const auto original = bursts(channels, rate, 1.0, {0.1, 0.45, 0.8});
        const Bytes file =
            fixtures::ogg_opus(channels, rate, fixtures::encode_pcm(channels, rate, original));
        auto decoder = make(file);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(best_lag(drain(*decoder, 4096), original, channels, 400), 0);
        // A seek to a sample lands on it: the burst at 0.45 s comes 50 ms after a seek to 0.4 s.
        ASSERT_TRUE(decoder->seek(secs(0.4)));
        const auto from = static_cast<std::size_t>(0.4 * rate) * static_cast<std::size_t>(channels);
        const std::vector<float> rest(original.begin() + static_cast<std::ptrdiff_t>(from),
                                      original.end());
        EXPECT_EQ(best_lag(take(*decoder, rest.size() / 2), rest, channels, 400), 0);
    }
}

// An Ogg file plays from the end of its pre-skip to its last granule position; its length is
// known at open, and seeks count and stop within those bounds.
TEST(OpusDecoderTrim, PlaysFromThePreSkipToTheLastGranule) {
    struct Case {
        const char* name;
        const Audio& audio;
        std::uint16_t pre_skip;  // 48 kHz samples
        std::int64_t end_cut;    // 48 kHz samples the last granule cuts off; negative: beyond
    };
    const std::vector<Case> cases{
        {"nothing to trim", music48(), 0, 0},
        {"pre-skip, end inside the last packet", music48(), 312, 374},
        {"pre-skip over several packets, end two packets early", music48(), 3840, 1920},
        {"16 kHz: both scaled to the decoding rate", music16_mono(), 312, 922},
        {"last granule beyond the packets: no cut", music48(), 312, -480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& a = c.audio;
        const auto ch = static_cast<std::size_t>(a.channels);
        std::int64_t total_48k = 0;
        for (const auto& p : a.packets)
            total_48k += fixtures::samples_48k(p);
        const Bytes file =
            fixtures::ogg_file({fixtures::opus_head(1, static_cast<std::uint8_t>(a.channels),
                                                    static_cast<std::uint32_t>(a.rate), c.pre_skip),
                                fixtures::opus_tags()},
                               a.packets, 1, total_48k - c.end_cut);
        const auto scaled = [&](std::int64_t n) {
            return static_cast<std::size_t>(std::max<std::int64_t>(n, 0) * a.rate / 48000) * ch;
        };
        const auto expected = slice(a.straight, scaled(c.pre_skip),
                                    a.straight.size() - scaled(c.end_cut) - scaled(c.pre_skip));
        const std::size_t frames = expected.size() / ch;

        auto decoder = make(file);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(
            decoder->total_duration(),
            Duration::from_nanos(frames * 1'000'000'000ull / static_cast<std::uint64_t>(a.rate)));
        EXPECT_EQ(drain(*decoder, 4096), expected);

        // Back to the start: the decode from the first packet again, bit for bit.
        ASSERT_TRUE(decoder->seek(secs(0)));
        EXPECT_EQ(take(*decoder, 4800), slice(expected, 0, 4800));
        // Into the last 50 ms: lands on the sample and ends where the granule says.
        const std::size_t near_end = frames - static_cast<std::size_t>(a.rate / 20);
        ASSERT_TRUE(decoder->seek(Duration::from_nanos(
            near_end * 1'000'000'000ull / static_cast<std::uint64_t>(a.rate) + 1)));
        EXPECT_EQ(decoder->stats().position, near_end * ch);
        const auto tail = drain(*decoder, 1000);
        ASSERT_EQ(tail.size(), expected.size() - near_end * ch);
        EXPECT_GE(sdr_db(tail, slice(expected, near_end * ch, tail.size())), min_sdr_db);
        // Past the end: ended, at the end.
        ASSERT_TRUE(decoder->seek(secs(30)));
        EXPECT_TRUE(decoder->stats().ended);
        EXPECT_EQ(decoder->stats().position, expected.size());
    }
}

// A raw file has no header to trim by: every sample plays, and its length is its packets'.
TEST(OpusDecoderTrim, RawFilesPlayEverySample) {
    const auto& a = music16_mono();
    Packets with_header{fixtures::opus_head(1, 1, 16000)};
    with_header.insert(with_header.end(), a.packets.begin(), a.packets.end());
    auto decoder = make(fixtures::raw_file(with_header));
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->total_duration(), secs(4.0));
    EXPECT_EQ(drain(*decoder, 4096), a.straight);
}

}  // namespace
}  // namespace kavro
