// The JSON form of the player's events, as the clients receive it: compact, with the members of
// every object sorted by name. Each event lists its members once, in `add_members` below, in any
// order; the writer sorts them, so a new event is a struct in messages.hpp, its place in
// PlayerEvent and one overload here.
#include "messages/messages.hpp"

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace kavro {

namespace {

bool needs_escape(char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// A JSON string literal, escaped as the JSON library escapes it (so the bytes the clients see
// have not changed): the two-character escapes where JSON has them, \u00XX for the other control
// characters, everything else as is. `text` is valid UTF-8 by the time it gets here.
void append_string(std::string& out, std::string_view text) {
    out += '"';
    while (!text.empty()) {
        const auto plain = static_cast<std::size_t>(
            std::find_if(text.begin(), text.end(), needs_escape) - text.begin());
        out.append(text.substr(0, plain));
        if (plain == text.size())
            break;
        const char c = text[plain];
        text.remove_prefix(plain + 1);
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
    out += '"';
}

// The members of one JSON object, added in any order: their values are written one after the
// other into one buffer, and `append_to` copies them out in name order. No object of ours has
// more than a handful of members.
class JsonObject {
  public:
    JsonObject& string(std::string_view key, std::string_view value) {
        return add(key, [value](std::string& out) { append_string(out, value); });
    }
    // Paths are sent as the play command carried them, so one that is not UTF-8 cannot be sent.
    JsonObject& path(std::string_view key, std::string_view value) {
        valid_ = valid_ && is_valid_utf8(value);
        return string(key, value);
    }
    JsonObject& number(std::string_view key, std::uint64_t value) {
        return add(key, [value](std::string& out) {
            std::array<char, 24> digits{};
            auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
            out.append(digits.data(), end);
        });
    }
    template <typename T>
    JsonObject& number(std::string_view key, const std::optional<T>& value) {
        return value ? number(key, *value) : null(key);
    }
    JsonObject& object(std::string_view key, JsonObject& value) {
        valid_ = valid_ && value.valid_;
        return add(key, [&value](std::string& out) { value.append_to(out); });
    }
    JsonObject& null(std::string_view key) { return raw(key, "null"); }
    // `json` is a complete JSON value.
    JsonObject& raw(std::string_view key, std::string_view json) {
        return add(key, [json](std::string& out) { out += json; });
    }

    bool valid() const { return valid_; }

    void append_to(std::string& out) {
        std::sort(members_.begin(), members_.end(),
                  [](const Member& a, const Member& b) { return a.key < b.key; });
        out += '{';
        for (const Member& m : members_) {
            if (&m != &members_.front())
                out += ',';
            append_string(out, m.key);
            out += ':';
            out.append(values_, m.begin, m.end - m.begin);
        }
        out += '}';
    }

  private:
    struct Member {
        std::string_view key;
        std::size_t begin;  // of its value in values_
        std::size_t end;
    };

    template <typename Write>
    JsonObject& add(std::string_view key, Write write) {
        const std::size_t begin = values_.size();
        write(values_);
        members_.push_back(Member{key, begin, values_.size()});
        return *this;
    }

    std::string values_;
    boost::container::small_vector<Member, 4> members_;
    bool valid_ = true;
};

JsonObject& duration_member(JsonObject& o, std::string_view key, const std::optional<Duration>& d) {
    if (!d)
        return o.null(key);
    JsonObject duration;
    duration.number("secs", d->secs).number("nanos", d->nanos);
    return o.object(key, duration);
}

// A float as the double that prints as its shortest single-precision text, so 0.3f is written
// 0.3 and not 0.30000001192092896; null when not finite. The library prints that double, as it
// always has: its number form (1.0, 1e+20) is part of what the clients read.
std::string float_json(float value) {
    if (!std::isfinite(value))
        return "null";
    std::array<char, 64> text{};
    auto [end, ec] =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    double as_double = 0.0;
    std::from_chars(text.data(), end, as_double);
    return nlohmann::json(as_double).dump();
}

// Each event's members, "type" included, and the request that caused it when one did.

template <typename Event>
JsonObject& with_cause(JsonObject& o, const Event& e) {
    if (e.cause)
        o.string("cause", *e.cause);
    return o;
}

void add_members(JsonObject& o, const event::PlaybackError& e) {
    with_cause(o, e);
    // Error texts may quote a path that is not UTF-8; the message stays readable.
    o.string("type", "PlaybackError").string("message", lossy_utf8(e.message));
}

void add_members(JsonObject& o, const event::PlaybackPosition& e) {
    with_cause(o, e);
    duration_member(o.string("type", "PlaybackPosition"), "position", e.position);
}

void add_members(JsonObject& o, const event::PlaybackStateChanged& e) {
    with_cause(o, e);
    o.string("type", "PlaybackStateChanged").string("state", to_text(e.state));
}

void add_members(JsonObject& o, const event::PlaybackVolumeChanged& e) {
    with_cause(o, e);
    o.string("type", "PlaybackVolumeChanged").raw("volume", float_json(e.volume));
}

void source_members(JsonObject& source, const SourceInfo& info) {
    source.path("path", info.path)
        .number("channels", info.channels)
        .number("sample_rate", info.sample_rate);
    duration_member(source, "duration", info.duration);
}

void add_members(JsonObject& o, const event::SourceInfoChanged& e) {
    with_cause(o, e);
    JsonObject source;
    source_members(source, e.source);
    o.string("type", "SourceInfoChanged").object("source", source);
}

void add_members(JsonObject& o, const event::PlaybackSpeedChanged& e) {
    with_cause(o, e);
    o.string("type", "PlaybackSpeedChanged").raw("speed", float_json(e.speed));
}

void add_members(JsonObject& o, const event::TrackChanged& e) {
    o.string("type", "TrackChanged").path("path", e.path);
}

void add_members(JsonObject& o, const event::OutputDeviceChanged& e) {
    with_cause(o, e);
    o.string("type", "OutputDeviceChanged").string("name", lossy_utf8(e.name));
}

void add_members(JsonObject& o, const event::GainApplied& e) {
    with_cause(o, e);
    o.string("type", "GainApplied")
        .raw("gain_db", float_json(e.gain_db))
        .string("source", to_text(e.source));
}

}  // namespace

std::expected<void, MessageError> append_json_text(std::string& out, const PlayerEvent& event) {
    JsonObject o;
    std::visit([&o](const auto& e) { add_members(o, e); }, event);
    if (!o.valid())
        return std::unexpected(MessageError::InvalidUtf8Path);
    o.append_to(out);
    return {};
}

std::expected<std::string, MessageError> to_json_text(const PlayerEvent& event) {
    std::string out;
    if (auto written = append_json_text(out, event); !written)
        return std::unexpected(written.error());
    return out;
}

void append_json_text(std::string& out, const PlayerState& state) {
    JsonObject o;
    // Every value is written as it is added, so a temporary text is fine.
    const auto text_or_null = [&o](std::string_view key, const std::optional<std::string>& text) {
        if (text) {
            o.string(key, lossy_utf8(*text));
        } else {
            o.null(key);
        }
    };
    JsonObject source;
    if (state.source) {
        SourceInfo shown = *state.source;
        shown.path = lossy_utf8(shown.path);
        source_members(source, shown);
        o.object("source", source);
    } else {
        o.null("source");
    }
    text_or_null("queued", state.queued);
    text_or_null("device", state.device);
    o.string("playback", to_text(state.playback))
        .raw("volume", float_json(state.volume))
        .raw("speed", float_json(state.speed));
    duration_member(o, "position", state.position);
    o.append_to(out);
}

}  // namespace kavro
