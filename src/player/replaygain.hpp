// Loudness normalisation: the gain of one track from its tags and the settings, and the linear
// gain the sink applies for it (the format's own header gain included). Pure functions, any
// thread, nothing fails.
#pragma once

#include "audio/loudness.hpp"
#include "messages/messages.hpp"

namespace kavro::player {

struct ReplayGainSettings {
    // The range of both preamps, as the options and REPLAYGAIN take them.
    static constexpr float min_preamp_db = -15.0f;
    static constexpr float max_preamp_db = 15.0f;

    ReplayGainMode mode = ReplayGainMode::Off;
    float preamp_db = 0.0f;          // added to a tagged track's gain
    float missing_preamp_db = 0.0f;  // the gain of a track without the tags
    bool prevent_clipping = true;    // keep the tagged peak (else 1) at or below full scale

    // The settings with every member `change` holds replaced.
    ReplayGainSettings with(const command::SetReplayGain& change) const;
    friend bool operator==(const ReplayGainSettings&, const ReplayGainSettings&) = default;
};

struct TrackGain {
    float gain_db = 0.0f;
    GainSource source = GainSource::Off;
    friend bool operator==(const TrackGain&, const TrackGain&) = default;
};

// Track mode takes the track's tag; album mode the album's, or the track's when there is none
// (reported as "track"). A tagged gain has the preamp added and, with clipping prevention, is
// lowered so that the tagged peak times the gain stays at or below 1 (a peak that is absent, not
// a number or not above 0 counts as 1); it never exceeds audio::max_tag_gain_db. Without a usable
// tag the gain is the missing-tag preamp. Off: 0 dB.
TrackGain track_gain(const audio::Loudness& tags, const ReplayGainSettings& settings);

// The factor the sink multiplies the track's samples by: its header gain, then the
// normalisation gain, together at most audio::max_tag_gain_db.
float linear_gain(const audio::Loudness& tags, const TrackGain& gain);

}  // namespace kavro::player
