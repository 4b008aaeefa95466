// What a decoder learned about a track's loudness: the gain its format says to apply always
// (the Opus header's output gain) and the normalisation tags (ReplayGain, or R128 brought to the
// ReplayGain reference). Plain values; the player turns them into one linear gain per track
// (player/replaygain.hpp), which the sink applies.
#pragma once

#include <optional>

namespace kavro::audio {

// One normalisation tag: the gain in dB to reach the ReplayGain reference level, and the
// track's (or album's) peak as a linear sample value when the tags say.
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
