// The text frame that carries one player event to every client: {"event": <the event's JSON>},
// printed compactly with the members of every object sorted by name.
//
// Called by the broadcast task once per event; any thread may call it. Fails only where the
// event itself cannot be serialised (a source path that is not UTF-8).
#pragma once

#include "messages/messages.hpp"

#include <expected>
#include <string>

namespace kavro::ws {

std::expected<std::string, MessageError> build_event_frame(const PlayerEvent& event);

}  // namespace kavro::ws
