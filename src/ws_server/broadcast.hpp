// The broadcast of player events to every WebSocket session.
//
// handle_player_events is the broadcast task: it runs on the server's own strand, takes the
// events one at a time in channel order and returns when the event channel is closed and
// drained (or when the server cancels it at shut-down). broadcast_event delivers one event: it
// serialises it once, hands the same frame to every session registered when the pass begins and
// never waits on a client, so a client that stops reading stalls neither the other clients nor
// the player. Failures are logged and end nothing.
#pragma once

#include "messages/event_channel.hpp"
#include "messages/messages.hpp"
#include "ws_server/session_map.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kavro::ws {

void broadcast_event(const PlayerEvent& event, SessionMap& sessions);

boost::asio::awaitable<void> handle_player_events(EventReceiver events,
                                                  std::shared_ptr<SessionMap> sessions);

}  // namespace kavro::ws
