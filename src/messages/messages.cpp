/*
 * Turns the player's values into text and JSON, and checks or repairs UTF-8. Durations and floats
 * go through small helpers that produce the digits, which the public functions then trim,
 * rearrange or give a unit. The two UTF-8 functions share one decoder and walk the text sequence
 * by sequence. The last part reads or sets the cause on whichever alternative a command or event
 * variant holds. No state is kept between calls, so the functions can be called in any order.
 */
#include "messages/messages.hpp"

#include <nlohmann/json.hpp>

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
    // The padding keeps the leading zeros of the fraction: 1 of 9 digits becomes 000000001, not 1.
    // `frac` must be below ten to the power `frac_digits`, or the decimals would run too long.
    std::string digits = fmt::format("{:0{}}", frac, frac_digits);
    while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
    out += '.';
    out += digits;
    return out;
}

// With no precision given, to_chars writes the fewest digits that read back as the same float.
std::string shortest(float value, std::chars_format format) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
    return ec == std::errc{} ? std::string(buf, end) : std::string{};
}

}  // namespace

// The range tests are negated because NaN fails every comparison and so is refused too. They must
// come before the cast below, which is undefined for a value that does not fit.
std::optional<Duration> Duration::from_secs_f64(double seconds) {
    // 18446744073709551616.0 is 2^64; everything below it fits the whole-seconds field.
    if (!(seconds >= 0.0) || !(seconds < 18446744073709551616.0))
        return std::nullopt;
    double whole = std::floor(seconds);
    auto secs = static_cast<std::uint64_t>(whole);
    double frac_ns = std::round((seconds - whole) * 1e9);
    // Rounding can fill up the second: 1.9999999999 gives 1e9 nanoseconds, which becomes 2 s and 0
    // ns so that `nanos` stays below one second. At the largest second count the carry would wrap
    // to zero, so the result stops at the largest Duration instead.
    if (frac_ns >= 1e9) {
        if (secs == UINT64_MAX)
            return Duration{secs, nanos_per_sec - 1};
        return Duration{secs + 1, 0};
    }
    return Duration{secs, static_cast<std::uint32_t>(frac_ns)};
}

// Tests run from the largest unit down, and the digit count matches the divisor: 1'500 ns splits
// into 1 and 500 with three digits, giving 1.5µs.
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

// These words are sent to clients as the "source" of a GainApplied event, so changing one changes
// the JSON.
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

// Compares against to_text, so reading and writing share one spelling. The match is exact, case
// included: "Track" gives nullopt. A new mode must be added to this list as well.
std::optional<ReplayGainMode> replaygain_mode_from_text(std::string_view text) {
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
    // Zero needs its own test because it lies below the fixed range. A whole number gets ".0", so
    // 1 prints as 1.0 and negative zero as -0.0.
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
    bool negative = exponent.front() == '-';
    exponent.erase(0, 1);
    // Stops at one digit, so an exponent never becomes empty.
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
    // stoi accepts the sign and leading zeros that to_chars writes, as in +20 or -07.
    int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    bool negative = sci.front() == '-';
    for (char c : sci.substr(0, e)) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    // Places the point among the bare digits. 1.5e-03 has digits 15 and point -2, giving 0.0015;
    // 1.25e+01 has point 2, giving 12.5; 2.5e+02 has point 3, one more than its digits, so a zero
    // is added: 250.
    int point = exponent + 1;  // digits before the decimal point
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, point) + "." + digits.substr(point);
    }
    // Negative zero prints as plain 0 here, while float_debug_text keeps its sign.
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

// Line and column are fixed zeros; only the quoted text comes from the error.
std::string debug_text(MessageError error) {
    return fmt::format("Error(\"{}\", line: 0, column: 0)", to_text(error));
}

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text) {
    // `text` must not be empty, since the first byte is read unchecked; both callers loop only
    // while bytes remain. Unsigned bytes keep the comparisons and shifts free of sign extension.
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char c = p[0];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        // A continuation byte, or a byte from 0xF8 up, cannot start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is refused before the loop reads past it.
    if (text.size() < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        // For example, C0 AF decodes to 0x2F, which fits in one byte, so the two-byte form is
        // refused.
        return 0;
    }
    return len;
}

}  // namespace

// Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        std::size_t n = utf8_sequence_length(text);
        if (n == 0)
            return false;
        text.remove_prefix(n);
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t n = utf8_sequence_length(text);
        if (n == 0) {
            // Writes U+FFFD and skips a single byte, so decoding resumes at the very next one. A
            // text ending in E2 82 therefore yields two replacement characters, and the result can
            // outgrow the reserved size.
            out += "\xEF\xBF\xBD";
            n = 1;
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

nlohmann::json to_json(const Response& response) {
    nlohmann::json j;
    // The "id" member is present even without an id, as null.
    j["id"] = response.id ? nlohmann::json(*response.id) : nlohmann::json(nullptr);
    j["status"] = response.status == ResponseStatus::Success ? "SUCCESS" : "ERROR";
    j["message"] = response.message.text;
    return j;
}

// The pointer refers into `command`, so it is usable only while that command lives and holds the
// same alternative. Other commands give null, which callers must check.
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
            // Decided at compile time for each alternative; a command without a `cause` member is
            // left unchanged.
            if constexpr (requires { c.cause; })
                c.cause = std::move(cause);
        },
        command);
}

namespace {
template <typename Variant>
std::optional<std::string> cause_in(const Variant& value) {
    // std::visit needs one return type for all alternatives, hence the explicit optional on the
    // lambda.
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

// Unlike the command overload, this takes an optional, so passing nullopt clears a cause set
// earlier.
void set_cause(PlayerEvent& event, const std::optional<std::string>& cause) {
    std::visit(
        [&cause](auto& e) {
            if constexpr (requires { e.cause; })
                e.cause = cause;
        },
        event);
}

}  // namespace kavro
