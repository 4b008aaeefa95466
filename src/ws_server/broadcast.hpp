// The broadcast of player events to every WebSocket session.
//
// handle_player_events is the broadcast task: it has every event broadcast on the thread that
// sends it (the player's), in channel order, so an event reaches the sockets without waking the
// server; it returns when the event channel is closed and drained, or when the server cancels
// it at shut-down, and from then on events are no longer broadcast. broadcast_event delivers one
// event: it serialises it once, hands the same frame to every session registered when the pass
// begins and never waits on a client, so a client that stops reading stalls neither the other
// clients nor the player. Failures are logged and end nothing.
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
