// Where playback stands and how the player tells it: the reported position (through single
// precision, never beyond a known length), the state derived from the sink, the periodic position
// report with the end of a track, and the two queries. Everything here runs on the player thread
// and cannot fail; event sends to a closed channel are ignored.
#pragma once

#include "audio/sink.hpp"
#include "messages/event_channel.hpp"
#include "messages/messages.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kavro::player {

// The sink position as the player reports it: converted to seconds in single precision and back
// to the nearest nanosecond (ties to even). So 12.3456789 s becomes 12.345679283 s. The sink
// counts in track time already, whatever the speed.
Duration reported_position(Duration sink_position);

// The length of the track the sink knows as `id`, when its file tells it.
struct TrackLength {
    std::uint64_t id = 0;
    Duration length{};
};

// What is heard, as reported: reported_position, but never beyond the length of the track
// being heard, when it is known.
Duration reported_position(const audio::Heard& heard, const std::optional<TrackLength>& length);

// Stopped with nothing queued, else Paused or Playing after the pause flag. Never End.
PlaybackState current_state(const audio::Sink& sink);

// The report timer and the periodic step that the player loop runs first in every turn. It
// decides what to send; the player sends it.
class PositionReporter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds interval{70};
    // When the loop, left alone, runs its next step: reports then go out every 100 ms.
    static constexpr std::chrono::milliseconds period{100};

    explicit PositionReporter(Clock::time_point now = Clock::now()) : last_report_(now) {}

    // Where the sink stands at the step.
    struct Input {
        audio::Heard heard;
        PlaybackState state = PlaybackState::Stopped;
        bool loading = false;  // a file is still opening: its track has not begun
        // The current track's length, when known; none once the host has stopped it.
        std::optional<TrackLength> length;
    };
    struct Output {
        std::optional<Duration> position;  // a PlaybackPosition to send
        bool end = false;                  // then End
    };

    // A position when a track is being heard and at least `interval` has passed; then the
    // end-of-track check: with `track_active` set, no file loading and nothing left to hear,
    // End (clearing `track_active`). A track of known length that ends so reports its length
    // first, unless that was the last position reported: so its last position is its length.
    Output step(const Input& input, bool& track_active, Clock::time_point now = Clock::now());

    // A position sent outside the periodic report (a seek's answer), for the end check.
    void reported(std::uint64_t id, Duration position) { last_ = Last{id, position}; }
    // The periodic report has been sent (it may have waited on a full channel).
    void sent(Clock::time_point at) { last_report_ = std::max(last_report_, at); }

    Clock::time_point next_due() const { return last_report_ + period; }

  private:
    struct Last {
        std::uint64_t id = 0;
        Duration position{};
        friend bool operator==(const Last&, const Last&) = default;
    };
    Clock::time_point last_report_;
    std::optional<Last> last_;
};

// "Current position: ..." in the log and a PlaybackPosition event.
void position_query(Duration position, const EventSender& events);
// "Player status: PlayerStatus { ... }" in the log; no event.
void status_query(const audio::Sink& sink, Duration position);

}  // namespace kavro::player
