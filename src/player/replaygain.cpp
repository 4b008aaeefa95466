/*
 * A change is merged into a copy of the settings, track_gain picks a tag and derives decibels from
 * it, and linear_gain turns that result into a sample factor, so the header gain still applies
 * when normalisation is off.
 */
#include "player/replaygain.hpp"

#include <algorithm>
#include <cmath>

namespace kavro::player {

ReplayGainSettings ReplayGainSettings::with(const command::SetReplayGain& change) const {
    ReplayGainSettings out = *this;
    out.mode = change.mode.value_or(mode);
    out.preamp_db = change.preamp_db.value_or(preamp_db);
    out.missing_preamp_db = change.missing_preamp_db.value_or(missing_preamp_db);
    out.prevent_clipping = change.prevent_clipping.value_or(prevent_clipping);
    return out;
}

TrackGain track_gain(const audio::Loudness& tags, const ReplayGainSettings& settings) {
    if (settings.mode == ReplayGainMode::Off)
        return {0.0f, GainSource::Off};
    const bool album = settings.mode == ReplayGainMode::Album && tags.album;
    // Track mode never falls back to an album tag: with only that one present, the result is
    // Missing.
    const auto& tag = album ? tags.album : tags.track;
    if (!tag)
        return {settings.missing_preamp_db, GainSource::Missing};
    float gain_db = tag->gain_db + settings.preamp_db;
    if (settings.prevent_clipping) {
        // A peak nobody measured may be anywhere up to full scale.
        const bool measured = tag->peak && std::isfinite(*tag->peak) && *tag->peak > 0.0f;
        // The peak sets a ceiling in decibels: a peak of 1.25 allows about -1.94 dB, so +3 dB
        // drops to that, while 0.5 allows about +6.02 dB.
        gain_db = std::min(gain_db, measured ? -20.0f * std::log10(*tag->peak) : 0.0f);
    }
    return {std::min(gain_db, audio::max_tag_gain_db),
            album ? GainSource::Album : GainSource::Track};
}

float linear_gain(const audio::Loudness& tags, const TrackGain& gain) {
    const float db = std::min(tags.header_gain_db + gain.gain_db, audio::max_tag_gain_db);
    return std::pow(10.0f, db / 20.0f);
}

}  // namespace kavro::player
