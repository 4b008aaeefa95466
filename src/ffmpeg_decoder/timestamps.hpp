// Sample and timestamp arithmetic for the general decoder. Timestamps come from the file and may
// be anything: sample arithmetic saturates instead of overflowing, and stays clear of INT64_MIN,
// which the library uses for "no timestamp". Pure functions; any thread.
#pragma once

extern "C" {
#include <libavutil/rational.h>
}

#include <cstdint>
#include <limits>
#include <optional>

namespace kavro::ffmpeg_decoder {

inline constexpr std::int64_t sample_min = std::numeric_limits<std::int64_t>::min() + 1;
inline constexpr std::int64_t sample_max = std::numeric_limits<std::int64_t>::max();

// a + b and a - b, saturated to [sample_min, sample_max].
std::int64_t add_samples(std::int64_t a, std::int64_t b);
std::int64_t sub_samples(std::int64_t a, std::int64_t b);

// `ts` from time base `from` to `to`; nullopt for "no timestamp" and for a result that does not
// fit, which the library reports as INT64_MIN as well.
std::optional<std::int64_t> rescale(std::int64_t ts, AVRational from, AVRational to);

}  // namespace kavro::ffmpeg_decoder
