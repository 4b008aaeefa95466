// Where playback stands and how the player tells it: the reported position (through single
// precision), the state derived from the sink, the periodic position report and the two queries.
// Everything here runs on the player thread and cannot fail; event sends to a closed channel are
// ignored.
#pragma once

#include "audio/sink.hpp"
#include "messages/event_channel.hpp"
#include "messages/messages.hpp"

#include <chrono>

namespace kavro::player {

// The sink position as the player reports it: converted to seconds in single precision,
// multiplied by the speed factor, and back to the nearest nanosecond (ties to even). So
// 12.3456789 s becomes 12.345679283 s.
Duration reported_position(Duration sink_position, float speed);

Duration get_position(const audio::Sink& sink);

// Stopped with nothing queued, else Paused or Playing after the pause flag. Never End.
PlaybackState current_state(const audio::Sink& sink);

// The report timer and the periodic step that the player loop runs first in every turn.
class PositionReporter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds interval{70};
    // When the loop, left alone, runs its next step: reports then go out every 100 ms.
    static constexpr std::chrono::milliseconds period{100};

    explicit PositionReporter(Clock::time_point now = Clock::now()) : last_report_(now) {}

    // Reports the position when a track is being heard and at least `interval` has passed,
    // then runs the end-of-track check: with `track_active` set, no file `loading` and nothing
    // left to hear, sends End and clears it.
    void step(const audio::Sink& sink, const EventSender& events, bool& track_active, bool loading,
              Clock::time_point now = Clock::now());

    Clock::time_point next_due() const { return last_report_ + period; }

  private:
    Clock::time_point last_report_;
};

// "Current position: ..." in the log and a PlaybackPosition event.
void position_query(const audio::Sink& sink, const EventSender& events);
// "Player status: PlayerStatus { ... }" in the log; no event.
void status_query(const audio::Sink& sink);

}  // namespace kavro::player
