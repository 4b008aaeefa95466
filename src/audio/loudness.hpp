// What a decoder learned about a track's loudness: the gain its format says to apply always
// (the Opus header's output gain) and the normalisation tags (ReplayGain, or R128 brought to the
// ReplayGain reference). Plain values, read at open on the loader's open thread and handed with
// the source to the player thread, which turns them into one linear gain per track
// (player/replaygain.hpp) that the sink applies.
#pragma once

#include <cmath>
#include <optional>

namespace kavro::audio {

// The widest normalisation gain a tag may give, either way, and the most gain ever applied:
// well past what any recording measures, so a tag beyond it is damage or a trap (a "+99999 dB"
// that would turn a quiet track into full-scale noise), and the track counts as untagged.
inline constexpr float max_tag_gain_db = 51.0f;
inline bool is_tag_gain(float db) {
    return std::isfinite(db) && std::fabs(db) <= max_tag_gain_db;
}

// One normalisation tag: the gain in dB to reach the ReplayGain reference level (within
// max_tag_gain_db), and the track's (or album's) peak as a linear sample value above 0 when the
// tags say.
struct GainTag {
    float gain_db = 0.0f;
    std::optional<float> peak;
    friend bool operator==(const GainTag&, const GainTag&) = default;
};

struct Loudness {
    // Part of decoding the format: applied to every track, whatever the normalisation mode.
    float header_gain_db = 0.0f;
    std::optional<GainTag> track;
    std::optional<GainTag> album;
    friend bool operator==(const Loudness&, const Loudness&) = default;
};

}  // namespace kavro::audio
