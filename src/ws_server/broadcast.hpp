// The broadcast of player events to every WebSocket session.
//
// handle_player_events is the broadcast task: it has every event broadcast on the thread that
// sends it (the player's), in channel order, so an event reaches the sockets without waking the
// server. With many clients, a burst of events is paced (see BroadcastPacer): its events gather
// for a moment and go out together, from a thread of the task's own ("kavro-events") when the
// pause ends, so the server's threads go on answering meanwhile. The task
// returns when the event channel is closed and drained, or when the server cancels it at
// shut-down; what is still gathered then goes out, and from then on events are no longer
// broadcast.
//
// write_to_sessions is one pass: it hands the same frames to every session registered when the
// pass begins and never waits on a client, so a client that stops reading stalls neither the
// other clients nor the player; it returns how many sessions it wrote to. broadcast_event
// serialises one event once and makes it a pass.
// Failures are logged and end nothing.
#pragma once

#include "messages/event_channel.hpp"
#include "messages/messages.hpp"
#include "ws_server/session_map.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>

namespace kavro::ws {

std::size_t write_to_sessions(std::span<const Frame> frames, SessionMap& sessions);
void broadcast_event(const PlayerEvent& event, SessionMap& sessions);

boost::asio::awaitable<void> handle_player_events(EventReceiver events,
                                                  std::shared_ptr<SessionMap> sessions);

}  // namespace kavro::ws
