/*
 * Does sample arithmetic that clamps at the range ends, and time base conversion that turns the
 * library's reserved value into nullopt.
 */
#include "ffmpeg_decoder/timestamps.hpp"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>

namespace kavro::ffmpeg_decoder {

std::int64_t add_samples(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // A sum overflows only when both operands have the same sign, so b alone tells which end was
    // passed.
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? sample_max : sample_min;
    }
    return std::max(r, sample_min);
}

std::int64_t sub_samples(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b < 0 ? sample_max : sample_min;
    }
    // sample_min - 1 is INT64_MIN without overflowing, so the result is raised to sample_min here.
    return std::max(r, sample_min);
}

std::optional<std::int64_t> rescale(std::int64_t ts, AVRational from, AVRational to) {
    if (ts == AV_NOPTS_VALUE) {
        return std::nullopt;
    }
    const std::int64_t r = av_rescale_q(ts, from, to);
    if (r == AV_NOPTS_VALUE) {
        return std::nullopt;
    }
    return r;
}

}  // namespace kavro::ffmpeg_decoder
