#include "ws_server/event_frame.hpp"

#include <nlohmann/json.hpp>

namespace kavro::ws {

std::expected<std::string, MessageError> build_event_frame(const PlayerEvent& event) {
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

}  // namespace kavro::ws
