/*
 * Implements the conversions of the message types: durations, floats and enums to text, the UTF-8
 * checks, and access to the optional parts of the command and event variants. The UTF-8 functions
 * all rest on `first_utf8_sequence`, which judges one sequence at a time while its callers choose
 * how far to move on. The cause functions visit a variant and find the member at compile time by
 * its name, so alternatives without one are passed over.
 */
#include "messages/messages.hpp"

#include <fmt/format.h>
#include <charconv>
#include <cmath>

namespace kavro {

namespace {

// Whole part and up to nine decimals without trailing zeros: 2.5, 12, 1.000000001.
std::string scaled(std::uint64_t whole, std::uint64_t frac, int frac_digits) {
    std::string out = std::to_string(whole);
    if (frac == 0)
        return out;
    // The zero padding keeps each digit's place: 1'005'000 ns arrives as whole 1 and frac 5'000,
    // becomes 005000, is trimmed to 005 and gives 1.005.
    std::string digits = fmt::format("{:0{}}", frac, frac_digits);
    while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
    out += '.';
    out += digits;
    return out;
}

// Without a precision, to_chars writes the fewest digits that read back as the same float.
std::string shortest(float value, std::chars_format format) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
    return ec == std::errc{} ? std::string(buf, end) : std::string{};
}

}  // namespace

// The range tests are negated comparisons so that NaN, for which every comparison is false, is
// refused along with negative and too large values.
std::optional<Duration> Duration::from_secs_f64(double seconds) {
    // 18446744073709551616.0 is 2^64; everything below it fits the whole-seconds field.
    if (!(seconds >= 0.0) || !(seconds < 18446744073709551616.0))
        return std::nullopt;
    double whole = std::floor(seconds);
    auto secs = static_cast<std::uint64_t>(whole);
    double frac_ns = std::round((seconds - whole) * 1e9);
    // Rounding can fill up a whole second: 1.9999999999 leaves a fraction that rounds to 1e9 ns,
    // which must carry and give 2 s and 0 ns, as nanos has to stay below one second.
    if (frac_ns >= 1e9) {
        // Without this test, secs + 1 would wrap round to 0.
        if (secs == UINT64_MAX)
            return Duration{secs, nanos_per_sec - 1};
        return Duration{secs + 1, 0};
    }
    return Duration{secs, static_cast<std::uint32_t>(frac_ns)};
}

// Picks the largest unit whose whole part is not zero: 1'500 ns is 1.5µs, 999 ns stays 999ns, and
// a zero duration is 0ns.
std::string to_text(Duration d) {
    if (d.secs > 0)
        return scaled(d.secs, d.nanos, 9) + "s";
    if (d.nanos >= 1'000'000)
        return scaled(d.nanos / 1'000'000, d.nanos % 1'000'000, 6) + "ms";
    if (d.nanos >= 1'000)
        return scaled(d.nanos / 1'000, d.nanos % 1'000, 3) + "µs";
    return std::to_string(d.nanos) + "ns";
}

std::string to_text(const std::optional<Duration>& d) {
    return d ? "Some(" + to_text(*d) + ")" : std::string("None");
}

std::string_view to_text(ReplayGainMode mode) {
    switch (mode) {
        case ReplayGainMode::Off:
            return "off";
        case ReplayGainMode::Track:
            return "track";
        case ReplayGainMode::Album:
            return "album";
    }
    return "off";
}

std::string_view to_text(GainSource source) {
    switch (source) {
        case GainSource::Off:
            return "off";
        case GainSource::Track:
            return "track";
        case GainSource::Album:
            return "album";
        case GainSource::Missing:
            return "missing";
    }
    return "off";
}

std::optional<ReplayGainMode> replaygain_mode_from_text(std::string_view text) {
    // Comparing against `to_text` keeps the words in one place, but a new mode must also join this
    // list or its word is not recognised.
    for (auto mode : {ReplayGainMode::Off, ReplayGainMode::Track, ReplayGainMode::Album}) {
        if (text == to_text(mode))
            return mode;
    }
    return std::nullopt;
}

std::string_view to_text(PlaybackState state) {
    switch (state) {
        case PlaybackState::Stopped:
            return "Stopped";
        case PlaybackState::Playing:
            return "Playing";
        case PlaybackState::Paused:
            return "Paused";
        case PlaybackState::End:
            return "End";
    }
    return "Stopped";
}

std::string float_debug_text(float value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    float mag = std::fabs(value);
    // Magnitudes from 1e-4 up to, but not including, 1e16 are written without an exponent. Zero is
    // named apart because it lies below that range; negative zero keeps its sign and gives -0.0.
    if (mag == 0.0f || (mag >= 1e-4f && mag < 1e16f)) {
        std::string s = shortest(value, std::chars_format::fixed);
        if (s.find('.') == std::string::npos)
            s += ".0";
        return s;
    }
    // "1e+20" becomes "1e20", "1.5e-07" becomes "1.5e-7".
    std::string s = shortest(value, std::chars_format::scientific);
    auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    // to_chars writes a sign in front of every exponent, plus included, so the first character can
    // be removed unconditionally. The loop then leaves at least one digit.
    bool negative = exponent.front() == '-';
    exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent.front() == '0')
        exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string float_plain_text(float value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // Expand the shortest round-trip digits by hand: to_chars' fixed form would print the exact
    // binary value (1e20f as 100000002004087734272).
    std::string sci = shortest(value, std::chars_format::scientific);
    auto e = sci.find('e');
    int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    bool negative = sci.front() == '-';
    for (char c : sci.substr(0, e)) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    // With the digits stripped of their point, this says where it belongs. 1.5e-07 has digits 15
    // and point -6, so six zeros go between "0." and 15; 1e+20 has digit 1 and point 21, so twenty
    // zeros follow; 1.25e+01 has point 2 and splits into 12.5.
    int point = exponent + 1;  // digits before the decimal point
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, point) + "." + digits.substr(point);
    }
    // Negative zero is written as plain 0, unlike in `float_debug_text`.
    if (out == "0")
        negative = false;
    return negative ? "-" + out : out;
}

std::string to_text(const PlayerStatus& status) {
    return fmt::format("PlayerStatus {{ state: {}, volume: {}, position: {} }}",
                       to_text(status.state), float_debug_text(status.volume),
                       to_text(status.position));
}

Response Response::success(std::string_view message, std::optional<std::string> id) {
    return Response{std::move(id), ResponseStatus::Success, ResponseMessage{std::string(message)}};
}

Response Response::error(std::string_view message, std::optional<std::string> id) {
    return Response{std::move(id), ResponseStatus::Error, ResponseMessage{std::string(message)}};
}

std::string_view to_text(MessageError) {
    return "path contains invalid UTF-8 characters";
}

std::string debug_text(MessageError error) {
    return fmt::format("Error(\"{}\", line: 0, column: 0)", to_text(error));
}

// `text` must not be empty, since the first byte is read unchecked. For an ill-formed sequence the
// length counts the bytes that were still acceptable: E2 82 before an 'A' gives 2, and ED A0 gives
// 1 because A0 is above the limit after ED.
Utf8Sequence first_utf8_sequence(std::string_view text) {
    const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {1, true};
    // The bytes that may follow the lead: the second one's range rules out overlong forms,
    // surrogates and values beyond U+10FFFF.
    std::size_t follow;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        follow = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        follow = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // A continuation byte with no lead, C0 and C1 (which could only start overlong forms), or
        // F5 and above.
        return {1, false};
    }
    for (std::size_t i = 1; i <= follow; ++i) {
        if (i >= text.size() || byte(i) < low || byte(i) > high)
            return {i, false};
        // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
        low = 0x80;
        high = 0xBF;
    }
    return {follow + 1, true};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8Sequence sequence = first_utf8_sequence(text);
        if (!sequence.valid)
            return false;
        text.remove_prefix(sequence.length);
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One U+FFFD a bad byte, not a bad sequence: the form the logs and messages have always had.
    while (!text.empty()) {
        const Utf8Sequence sequence = first_utf8_sequence(text);
        std::size_t n = sequence.length;
        if (!sequence.valid) {
            out += "\xEF\xBF\xBD";
            // Stepping over one byte makes the rest of the bad sequence be judged afresh, so E2 82
            // before an 'A' yields two U+FFFD and then the 'A'.
            n = 1;
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

// The pointer leads into `command` itself and holds only while that command lives and keeps the
// same alternative. A new command with a Reply needs its own test here, or its caller gets null.
Reply* reply_of(PlayerCommand& command) {
    if (auto* c = std::get_if<command::ListDevices>(&command))
        return &c->reply;
    if (auto* c = std::get_if<command::SetDevice>(&command))
        return &c->reply;
    return nullptr;
}

}  // namespace kavro

namespace kavro {

void set_cause(PlayerCommand& command, std::string cause) {
    std::visit(
        [&cause](auto& c) {
            // A new command takes part simply by having a member called `cause`; under another
            // name it still compiles and is silently skipped. The move is sound because visit
            // calls the lambda for one alternative only.
            if constexpr (requires { c.cause; })
                c.cause = std::move(cause);
        },
        command);
}

namespace {
template <typename Variant>
std::optional<std::string> cause_in(const Variant& value) {
    // The return type is spelled out because visit needs the same one for every alternative, and
    // nullopt alone would give another.
    return std::visit(
        [](const auto& v) -> std::optional<std::string> {
            if constexpr (requires { v.cause; })
                return v.cause;
            else
                return std::nullopt;
        },
        value);
}
}  // namespace

std::optional<std::string> cause_of(const PlayerCommand& command) {
    return cause_in(command);
}

std::optional<std::string> cause_of(const PlayerEvent& event) {
    return cause_in(event);
}

void set_cause(PlayerEvent& event, const std::optional<std::string>& cause) {
    std::visit(
        [&cause](auto& e) {
            // Copies the value as it is, so nullopt clears a cause set earlier.
            if constexpr (requires { e.cause; })
                e.cause = cause;
        },
        event);
}

}  // namespace kavro
