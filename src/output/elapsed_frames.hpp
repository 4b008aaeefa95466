// How many frames a device playing at `rate` frames a second plays in `elapsed`: none in a span
// that is not positive, and counted in whole microseconds, as every clock reading of the output
// side is. Pure and cheap (no lock, no allocation): any thread calls it, the real-time output
// thread included.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kavro::output {

inline std::uint64_t frames_in(std::chrono::steady_clock::duration elapsed, std::uint64_t rate) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(elapsed, std::chrono::steady_clock::duration::zero()));
    return static_cast<std::uint64_t>(micros.count()) * rate / 1'000'000;
}

}  // namespace kavro::output
