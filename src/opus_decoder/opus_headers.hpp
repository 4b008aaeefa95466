// The two Opus headers: the identification header ("OpusHead": channels, rate, pre-skip,
// output gain) and the comment header ("OpusTags": the R128 gains), as both containers carry
// them.
//
// Threads: plain functions, any thread.
//
// Errors: a header that cannot be read gives nullopt or is ignored, with a log record.
#pragma once

#include "audio/loudness.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace kavro {

// The output gain of an identification header (bytes 16 and 17: signed Q7.8 dB); 0 for one too
// short to hold it.
float opus_header_gain_db(std::span<const std::byte> packet);

// (channels, rate used) from an identification header: nullopt when shorter than 19 bytes,
// not "OpusHead", or a version other than 1 (logged as a warning). A rate other than
// 8000/12000/16000/24000/48000 gives 48000.
std::optional<std::pair<std::uint16_t, std::uint32_t>> parse_opus_header(
    std::span<const std::byte> packet);

// The R128_TRACK_GAIN and R128_ALBUM_GAIN of a comment header ("OpusTags"), names in any case,
// into `out`: each a decimal Q7.8 dB value relative to -23 LUFS, 5 dB added to reach the
// ReplayGain reference (-18 LUFS). A malformed header is ignored (a debug record); a value that
// is no whole number, or whose gain is beyond audio::max_tag_gain_db, leaves its tag out with a
// warning naming `file`.
void read_r128_gains(std::span<const std::byte> packet, audio::Loudness& out,
                     std::string_view file);

// The little-endian number in the first four bytes of `data` (which must hold them), as both
// headers and raw length prefixes store them.
std::uint32_t read_le32(std::span<const std::byte> data);

// Whether `data` begins with the bytes of `magic`.
bool has_magic(std::span<const std::byte> data, std::string_view magic);

}  // namespace kavro
