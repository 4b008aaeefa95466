#include "ws_server/broadcast.hpp"

#include "log/log.hpp"
#include "ws_server/broadcast_pacer.hpp"
#include "ws_server/deadline_thread.hpp"
#include "ws_server/event_frame.hpp"

#include <optional>

namespace kavro::ws {

namespace {

// One frame shared by every session: nothing is built per session.
std::optional<Frame> frame_of(const PlayerEvent& event) {
    auto text = build_event_frame(event);
    if (!text) {
        log::ws_server().error("Failed to serialize event: {}", debug_text(text.error()));
        return std::nullopt;
    }
    return std::make_shared<const std::string>(std::move(*text));
}

}  // namespace

std::size_t write_to_sessions(std::span<const Frame> frames, SessionMap& sessions) {
    std::vector<std::string> failed;
    const auto all = sessions.snapshot();
    const EventRun run{frames, frames.size() > 1 ? OutgoingQueue::frame_together(frames) : nullptr};
    for (const auto& session : all) {
        switch (session->send_events(run)) {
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
    return all.size();
}

void broadcast_event(const PlayerEvent& event, SessionMap& sessions) {
    if (auto frame = frame_of(event))
        write_to_sessions(std::span(&*frame, 1), sessions);
}

boost::asio::awaitable<void> handle_player_events(EventReceiver events,
                                                  std::shared_ptr<SessionMap> sessions) {
    // Held passes are written from a thread of their own, not the server's: a burst to many
    // clients must not hold up the answers to requests.
    std::shared_ptr<BroadcastPacer> pacer;
    DeadlineThread held_passes("kavro-events", [&pacer] { pacer->on_timer(); });
    pacer = std::make_shared<BroadcastPacer>(
        [sessions](std::span<const Frame> frames) { return write_to_sessions(frames, *sessions); },
        [&held_passes](BroadcastPacer::Clock::time_point at) { held_passes.schedule(at); });

    // Declared after the thread and before the delivery, so it runs after the delivery has
    // ended and before the thread is stopped: the events still gathered go out.
    struct Finish {
        BroadcastPacer& pacer;
        ~Finish() { pacer.finish(); }
    } finish{*pacer};

    const auto delivery = events.deliver_on_sender_thread([pacer](const PlayerEvent& event) {
        if (auto frame = frame_of(event))
            pacer->add(std::move(*frame));
    });
    // Only the end of the stream comes this way while the delivery is set.
    while (auto event = co_await events.receive()) {
        if (auto frame = frame_of(*event))
            pacer->add(std::move(*frame));
    }
}

}  // namespace kavro::ws
