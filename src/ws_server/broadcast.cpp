#include "ws_server/broadcast.hpp"

#include "log/log.hpp"
#include "ws_server/event_frame.hpp"

namespace kavro::ws {

void broadcast_event(const PlayerEvent& event, SessionMap& sessions) {
    auto text = build_event_frame(event);
    if (!text) {
        log::ws_server().error("Failed to serialize event: {}", debug_text(text.error()));
        return;
    }
    // One frame shared by every session: nothing is built per session.
    const Frame frame = std::make_shared<const std::string>(std::move(*text));

    std::vector<std::string> failed;
    for (const auto& session : sessions.snapshot()) {
        switch (session->send_event(frame)) {
            case SendOutcome::Queued:
                break;
            case SendOutcome::Closed:
                log::ws_server().error("Failed to send event to client {}: Closed", session->id());
                failed.push_back(session->id());
                break;
            case SendOutcome::TooSlow:
                log::ws_server().warn(
                    "Closing WebSocket connection (id: {}): client too slow, its outgoing queue "
                    "is full",
                    session->id());
                failed.push_back(session->id());
                break;
        }
    }
    if (!failed.empty())
        sessions.remove_all(failed);
}

boost::asio::awaitable<void> handle_player_events(EventReceiver events,
                                                  std::shared_ptr<SessionMap> sessions) {
    const auto delivery = events.deliver_on_sender_thread(
        [sessions](const PlayerEvent& event) { broadcast_event(event, *sessions); });
    // Only the end of the stream comes this way while the delivery is set.
    while (auto event = co_await events.receive()) {
        broadcast_event(*event, *sessions);
    }
}

}  // namespace kavro::ws
