/*
 * Turns keys and values into JSON text in two stages. Each adding method serialises its value at
 * once into the object's buffer and records the key with the byte range it filled; `append_to`
 * then sorts those records and copies the ranges out. A nested object or array element is written
 * out in full while the parent adds it, so it must be complete by then: later changes to it do not
 * reach the parent.
 */
#include "messages/json_writer.hpp"

#include "messages/messages.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kavro {

namespace {

// Bytes from 0x80 up end a plain run too, since the sequence they start has to be checked. The
// cast matters where char is signed: 0xC3 would be negative and pass for a control character.
bool needs_care(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || byte < 0x20 || byte >= 0x80;
}

void append_escaped(std::string& out, char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            std::array<char, 7> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\u%04x", static_cast<unsigned>(c));
            out += escaped.data();
        }
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    while (!text.empty()) {
        const auto plain = static_cast<std::size_t>(
            std::find_if(text.begin(), text.end(), needs_care) - text.begin());
        out.append(text.substr(0, plain));
        text.remove_prefix(plain);
        if (text.empty())
            break;
        if (static_cast<unsigned char>(text.front()) < 0x80) {
            append_escaped(out, text.front());
            text.remove_prefix(1);
            continue;
        }
        // The text is not empty here, as this call requires, and the length it returns is at least
        // one, so the loop always advances.
        const Utf8Sequence sequence = first_utf8_sequence(text);
        if (sequence.valid) {
            out.append(text.substr(0, sequence.length));
        } else {
            // One replacement for the whole ill-formed part: E2 82 before an 'A' gives one U+FFFD,
            // where `lossy_utf8` gives two.
            out += "\xEF\xBF\xBD";
        }
        text.remove_prefix(sequence.length);
    }
    out += '"';
}

JsonObject& JsonObject::string(std::string_view key, std::string_view value) {
    return add(key, [value](std::string& out) { append_json_string(out, value); });
}

JsonObject& JsonObject::string_or_null(std::string_view key,
                                       const std::optional<std::string>& value) {
    return value ? string(key, *value) : null(key);
}

JsonObject& JsonObject::path(std::string_view key, std::string_view value) {
    valid_ = valid_ && is_valid_utf8(value);
    return string(key, value);
}

JsonObject& JsonObject::number(std::string_view key, std::uint64_t value) {
    return add(key, [value](std::string& out) {
        // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
        std::array<char, 24> digits{};
        auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
        out.append(digits.data(), end);
    });
}

JsonObject& JsonObject::real(std::string_view key, float value) {
    if (!std::isfinite(value))
        return null(key);
    return add(key, [value](std::string& out) {
        std::array<char, 64> text{};
        auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value,
                                       std::chars_format::general);
        double as_double = 0.0;
        std::from_chars(text.data(), end, as_double);
        // The library prints that double, as it always has: its number form is part of what
        // the clients read.
        out += nlohmann::json(as_double).dump();
    });
}

JsonObject& JsonObject::object(std::string_view key, JsonObject& value) {
    valid_ = valid_ && value.valid_;
    // `add` runs the lambda before it returns, so the reference to `value` is not kept. Writing
    // sorts the child's members in place, hence the non-const parameter.
    return add(key, [&value](std::string& out) { value.append_to(out); });
}

JsonObject& JsonObject::objects(std::string_view key, std::span<JsonObject> values) {
    return add(key, [this, values](std::string& out) {
        out += '[';
        for (JsonObject& value : values) {
            if (&value != &values.front())
                out += ',';
            valid_ = valid_ && value.valid_;
            value.append_to(out);
        }
        out += ']';
    });
}

JsonObject& JsonObject::null(std::string_view key) {
    return add(key, [](std::string& out) { out += "null"; });
}

void JsonObject::append_to(std::string& out) {
    // Only the records move; the ranges into `values_` stay right, so the object can be written
    // again.
    std::sort(members_.begin(), members_.end(),
              [](const Member& a, const Member& b) { return a.key < b.key; });
    out += '{';
    for (const Member& m : members_) {
        if (&m != &members_.front())
            out += ',';
        append_json_string(out, m.key);
        out += ':';
        out.append(values_, m.begin, m.end - m.begin);
    }
    out += '}';
}

std::string JsonObject::text() {
    std::string out;
    append_to(out);
    return out;
}

}  // namespace kavro
