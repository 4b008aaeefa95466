#include "ws_server/event_frame.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kavro::ws {

namespace {

// The two events sent ten times a second (position reports) or on every control (states) are
// printed directly; the text is the one the general path gives, member order included.
std::optional<std::string> direct_frame(const PlayerEvent& event) {
    if (const auto* report = std::get_if<event::PlaybackPosition>(&event)) {
        if (!report->position)
            return R"({"event":{"position":null,"type":"PlaybackPosition"}})";
        return R"({"event":{"position":{"nanos":)" + std::to_string(report->position->nanos) +
               R"(,"secs":)" + std::to_string(report->position->secs) +
               R"(},"type":"PlaybackPosition"}})";
    }
    if (const auto* change = std::get_if<event::PlaybackStateChanged>(&event)) {
        return R"({"event":{"state":")" + std::string(to_text(change->state)) +
               R"(","type":"PlaybackStateChanged"}})";
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::string, MessageError> build_general_event_frame(const PlayerEvent& event) {
    auto text = to_json_text(event);
    if (!text)
        return std::unexpected(text.error());
    // Reading the text back into a default (sorted) JSON value is what puts the members of the
    // event and of every nested object in name order.
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    nlohmann::json frame = nlohmann::json::object();
    frame["event"] = std::move(parsed);
    return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, MessageError> build_event_frame(const PlayerEvent& event) {
    if (auto text = direct_frame(event))
        return std::move(*text);
    return build_general_event_frame(event);
}

}  // namespace kavro::ws
