/*
 * Wraps an event's JSON as the sole member of an object, appending in place; a failed append
 * returns only the error.
 */
#include "ws_server/event_frame.hpp"

#include <string>
#include <string_view>

namespace kavro::ws {

std::expected<std::string, MessageError> build_event_frame(const PlayerEvent& event) {
    constexpr std::string_view head = R"({"event":)";
    std::string frame(head);
    if (auto written = append_json_text(frame, event); !written)
        return std::unexpected(written.error());
    frame += '}';
    return frame;
}

}  // namespace kavro::ws
