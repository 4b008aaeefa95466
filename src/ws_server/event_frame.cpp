/*
 * The event's members are gathered in a payload of their own, and its validity is checked before
 * it is nested under "event".
 */
#include "ws_server/event_frame.hpp"

#include "messages/json_writer.hpp"

#include <string>
#include <string_view>

namespace kavro::ws {

std::expected<std::string, MessageError> build_event_frame(const PlayerEvent& event) {
    JsonObject payload;
    add_members(payload, event);
    if (!payload.valid())
        return std::unexpected(MessageError::InvalidUtf8Path);
    JsonObject frame;
    return frame.object("event", payload).text();
}

}  // namespace kavro::ws
