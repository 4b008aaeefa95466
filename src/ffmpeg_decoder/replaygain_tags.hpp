// The ReplayGain information of a file the general decoder opened: the library's ReplayGain
// side data on the stream when it exported any, else the REPLAYGAIN_TRACK_GAIN/PEAK and
// REPLAYGAIN_ALBUM_GAIN/PEAK tags (names in any case) of the stream, then of the container.
//
// Threads: any; reads only what the caller holds. Nothing fails: what cannot be read is absent.
#pragma once

#include "audio/loudness.hpp"

#include <optional>
#include <string_view>

struct AVFormatContext;
struct AVStream;

namespace kavro::ffmpeg_decoder {

audio::Loudness read_replaygain(const AVFormatContext& format, const AVStream& stream);

// A tag's number: "-6.48 dB", "+2.1dB", "0.988" (white space around, and a "dB" after it in any
// case, allowed); nullopt for anything else or a value that is not finite.
std::optional<float> parse_tag_number(std::string_view text);

}  // namespace kavro::ffmpeg_decoder
