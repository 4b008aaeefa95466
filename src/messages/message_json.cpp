// The JSON form of the player's events, of STATE and of the answers, as the clients receive it,
// all through the one writer (json_writer.hpp). Each event lists its members once, in
// `add_members` below, in any order; the writer sorts them, so a new event is a struct in
// messages.hpp, its place in PlayerEvent and one overload here.
#include "messages/json_writer.hpp"
#include "messages/messages.hpp"

#include <string>
#include <string_view>

namespace kavro {

namespace {

JsonObject& duration_member(JsonObject& o, std::string_view key, const std::optional<Duration>& d) {
    if (!d)
        return o.null(key);
    JsonObject duration;
    duration.number("secs", d->secs).number("nanos", d->nanos);
    return o.object(key, duration);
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
    o.string("type", "PlaybackVolumeChanged").real("volume", e.volume);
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
    o.string("type", "PlaybackSpeedChanged").real("speed", e.speed);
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
    o.string("type", "GainApplied").real("gain_db", e.gain_db).string("source", to_text(e.source));
}

}  // namespace

void add_members(JsonObject& o, const PlayerEvent& event) {
    std::visit([&o](const auto& e) { add_members(o, e); }, event);
}

std::expected<std::string, MessageError> to_json_text(const PlayerEvent& event) {
    JsonObject o;
    add_members(o, event);
    if (!o.valid())
        return std::unexpected(MessageError::InvalidUtf8Path);
    return o.text();
}

void add_members(JsonObject& o, const PlayerState& state) {
    // Every value is written as it is added, so a temporary text is fine.
    const auto text_or_null = [&o](std::string_view key, const std::optional<std::string>& text) {
        o.string_or_null(key, text ? std::optional(lossy_utf8(*text)) : std::nullopt);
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
        .real("volume", state.volume)
        .real("speed", state.speed);
    duration_member(o, "position", state.position);
}

void add_members(JsonObject& o, const Response& response) {
    o.string_or_null("id", response.id)
        .string("status", response.status == ResponseStatus::Success ? "SUCCESS" : "ERROR")
        .string("message", response.message.text);
}

std::string to_json_text(const Response& response) {
    JsonObject o;
    add_members(o, response);
    return o.text();
}

}  // namespace kavro
