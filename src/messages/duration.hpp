// A time length or position: whole seconds plus nanoseconds below one second. Plain value type,
// used by every thread; the conversions never throw.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace kavro {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // always < 1'000'000'000

    static constexpr std::uint32_t nanos_per_sec = 1'000'000'000;

    static constexpr Duration from_nanos(std::uint64_t total) {
        return {total / nanos_per_sec, static_cast<std::uint32_t>(total % nanos_per_sec)};
    }
    // Seconds as a double; nullopt when negative, NaN or not below 2^64 seconds. The fraction is
    // rounded to the nearest nanosecond.
    static std::optional<Duration> from_secs_f64(double seconds);

    constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
    double as_secs_f64() const { return static_cast<double>(secs) + nanos / 1e9; }
    // Whole seconds converted to single precision plus the nanoseconds divided by 1e9 in single
    // precision: the form the player uses in its messages and position reports.
    float as_secs_f32() const {
        return static_cast<float>(secs) + static_cast<float>(nanos) / 1e9f;
    }

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// "2.5s", "250ms", "1.5µs", "0ns": seconds when at least one second, else the largest of
// ms/µs/ns that keeps a whole part, with up to nine decimals and no trailing zeros.
std::string to_text(Duration d);
// "Some(2.5s)" or "None".
std::string to_text(const std::optional<Duration>& d);

}  // namespace kavro
