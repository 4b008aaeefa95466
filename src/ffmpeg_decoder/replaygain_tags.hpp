// The ReplayGain information of a file the general decoder opened: the REPLAYGAIN_TRACK_GAIN/PEAK
// and REPLAYGAIN_ALBUM_GAIN/PEAK tags (names in any case) of the stream, then of the container;
// without either gain tag, the library's ReplayGain side data on the stream (which it also makes
// from headers that are no tags, such as an MP3 encoder's). The tags come first because the side
// data is the library's own reading of them, which takes "0x10" for 16 and a negative peak for a
// huge one.
//
// A gain that is not a decimal number of dB from -51 to +51 (audio::max_tag_gain_db) is ignored
// with one warning naming the tag and the file: the track or album counts as untagged. A peak
// that is not a number above 0 is left out (the player then takes the peak as full scale).
//
// Threads: any; reads only what the caller holds. Nothing fails: what cannot be read is absent.
#pragma once

#include "audio/loudness.hpp"

#include <optional>
#include <string_view>

struct AVFormatContext;
struct AVStream;

namespace kavro::ffmpeg_decoder {

// `file` names the file in the warnings.
audio::Loudness read_replaygain(const AVFormatContext& format, const AVStream& stream,
                                std::string_view file);

// A tag's number: "-6.48 dB", "+2.1dB", "0.988": an optional sign, digits, an optional fraction,
// then an optional "dB" in any case, white space around allowed; nullopt for anything else (hex,
// an exponent, inf, nan) or a value too large for a float.
std::optional<float> parse_tag_number(std::string_view text);

}  // namespace kavro::ffmpeg_decoder
