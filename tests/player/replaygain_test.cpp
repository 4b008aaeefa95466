/*
 * Compares the gain picked from a track's loudness tags, and the linear factor made from it, with
 * values worked out by hand. track_gain chooses a tag by mode, adds a preamp and caps the sum;
 * linear_gain adds the header gain to that result and turns decibels into a factor. Both stop at
 * 51 dB. Settings change through with(), which returns new ones and leaves its object as it was.
 */
#include "player/replaygain.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kavro::player {
namespace {

using audio::GainTag;
using audio::Loudness;
using Mode = ReplayGainMode;

TEST(ReplayGain, GainFromTagsAndSettings) {
    // Read as header gain, track tag, album tag; a tag is a gain in dB and an optional linear
    // peak.
    const Loudness both{0.0f, GainTag{-6.0f, 0.5f}, GainTag{-8.0f, 0.8f}};
    const Loudness track_only{0.0f, GainTag{-4.0f, std::nullopt}, std::nullopt};
    const Loudness loud_peak{0.0f, GainTag{3.0f, 0.9f}, GainTag{5.0f, 0.95f}};
    const Loudness none{};
    // NaN fails every ordered comparison, so a plain minimum against the peak's headroom could let
    // the 6 dB through.
    const Loudness nan_peak{0.0f, GainTag{6.0f, std::nanf("")}, std::nullopt};
    const Loudness negative_peak{0.0f, std::nullopt, GainTag{6.0f, -1.0f}};
    // 120 dB of headroom: the tags' gains, 51 dB each, reach the bound with any preamp.
    const Loudness quiet{0.0f, GainTag{51.0f, 1e-6f}, GainTag{51.0f, 1e-6f}};
    const struct {
        const char* what;
        Loudness tags;
        // In order: mode, preamp, missing preamp, clipping prevention. The missing preamp stands
        // alone when no tag is found and is not capped at 0 dB: 3 gives 3 even with prevention on.
        ReplayGainSettings settings;
        TrackGain expected;
    } cases[] = {
        {"off ignores tags and preamps", both, {Mode::Off, 5, 5, true}, {0, GainSource::Off}},
        {"track", both, {Mode::Track, 0, 0, true}, {-6, GainSource::Track}},
        {"track with preamp", both, {Mode::Track, 2.5f, 0, true}, {-3.5f, GainSource::Track}},
        {"album", both, {Mode::Album, 1, 0, true}, {-7, GainSource::Album}},
        {"album missing falls back to track",
         track_only,
         {Mode::Album, 0, 0, true},
         {-4, GainSource::Track}},
        {"no tags: the missing preamp",
         none,
         {Mode::Track, 4, -2, true},
         {-2, GainSource::Missing}},
        {"no tags, album mode", none, {Mode::Album, 0, 3, true}, {3, GainSource::Missing}},
        // 20 log10(1 / 0.9) = 0.915 dB of headroom, below the +3 asked for.
        {"clipping prevention caps at the peak",
         loud_peak,
         {Mode::Track, 0, 0, true},
         {0.91515f, GainSource::Track}},
        {"the preamp is capped too",
         both,
         {Mode::Track, 13, 0, true},
         {6.0206f, GainSource::Track}},
        {"album peak caps the album gain",
         loud_peak,
         {Mode::Album, 0, 0, true},
         {0.44553f, GainSource::Album}},
        {"clipping allowed", loud_peak, {Mode::Track, 0, 0, false}, {3, GainSource::Track}},
        // A peak nobody measured may be at full scale.
        {"no peak caps at 0 dB", track_only, {Mode::Track, 15, 0, true}, {0, GainSource::Track}},
        {"no peak, clipping allowed",
         track_only,
         {Mode::Track, 15, 0, false},
         {11, GainSource::Track}},
        {"a nan peak caps at 0 dB", nan_peak, {Mode::Track, 0, 0, true}, {0, GainSource::Track}},
        {"a peak below 0 caps at 0 dB",
         negative_peak,
         {Mode::Album, 0, 0, true},
         {0, GainSource::Album}},
        {"never above 51 dB, preamp included",
         quiet,
         {Mode::Track, 15, 0, true},
         {51, GainSource::Track}},
        {"never above 51 dB, clipping allowed",
         quiet,
         {Mode::Album, 15, 0, false},
         {51, GainSource::Album}},
    };
    for (const auto& c : cases) {
        const TrackGain got = track_gain(c.tags, c.settings);
        EXPECT_EQ(got.source, c.expected.source) << c.what;
        // The expected decibels are rounded, hence the tolerance. With a -6 dB tag, peak 0.5 and a
        // 13 dB preamp, 7 is asked for but 20 log10(1 / 0.5) = 6.0206 is the limit.
        EXPECT_NEAR(got.gain_db, c.expected.gain_db, 1e-4f) << c.what;
    }
}

TEST(ReplayGain, TheHeaderGainComesFirstInEveryMode) {
    const Loudness tags{-6.0f, GainTag{-6.0f, std::nullopt}, std::nullopt};
    // Default settings add nothing, so the header's -6 dB stands alone: 10^(-6 / 20) = 0.50119.
    // Track mode adds the tag's -6, and -12 dB is 0.25119.
    EXPECT_NEAR(linear_gain(tags, track_gain(tags, {})), 0.50119f, 1e-5f);
    EXPECT_NEAR(linear_gain(tags, track_gain(tags, {Mode::Track, 0, 0, true})), 0.25119f, 1e-5f);
    EXPECT_EQ(linear_gain({}, {}), 1.0f);
    // Together never above 51 dB.
    const Loudness loud_header{30.0f, GainTag{40.0f, std::nullopt}, std::nullopt};
    // 30 + 40 = 70 dB is cut to 51, and 10^(51 / 20) = 354.81. A cap on the tag's gain alone would
    // let the 70 through.
    EXPECT_NEAR(linear_gain(loud_header, track_gain(loud_header, {Mode::Track, 0, 0, false})),
                354.81f, 0.01f);
}

TEST(ReplayGain, AChangeReplacesOnlyTheMembersItHolds) {
    const ReplayGainSettings before{Mode::Track, 2, -1, true};
    EXPECT_EQ(before.with({}), before);
    // The absent preamp keeps its 2; the other three members are replaced.
    EXPECT_EQ(before.with({Mode::Album, std::nullopt, 4.0f, false}),
              (ReplayGainSettings{Mode::Album, 2, 4, false}));
}

}  // namespace
}  // namespace kavro::player
