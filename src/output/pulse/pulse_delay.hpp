// The PulseAudio stream's delay estimate: how much of what was written is not yet heard, and how
// much of it the server still holds (what room is left from), between two of the server's timing
// reports. It counts from the last report: the server's queue and the sink's latency then, the
// writes since, the time played since (corked time left out, and no more than it is trusted), and
// the frames a rewind took back, which the next write replaces.
//
// A plain value: no libpulse call is made here; the stream hands in a report's numbers and says
// when it writes, rewinds, corks or empties. Used on the writer thread only, inside the stream's
// calls (libpulse's callbacks run there too). Nothing here fails: a report libpulse marks corrupt
// is never handed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kavro::output {

class PulseDelay {
  public:
    using Clock = std::chrono::steady_clock;

    // `trust`: how long past a report the time played counts, at most.
    PulseDelay(std::size_t frame_bytes, std::uint32_t sample_rate, Clock::duration trust) noexcept
        : frame_bytes_(static_cast<std::int64_t>(frame_bytes)),
          sample_rate_(sample_rate),
          trust_(trust) {}

    // Frames written and not yet heard by `now`: the last report, plus what was written since,
    // less what played since; less what a rewind took back and the next write replaces. Never
    // below 0.
    std::int64_t delay(Clock::time_point now) const noexcept;
    // Frames the server holds of those written, as of its last report and the writes since.
    std::int64_t held() const noexcept;
    // Frames a rewind took back, which the next write seeks back over.
    std::uint64_t pending() const noexcept { return pending_; }
    bool corked() const noexcept { return corked_; }
    // When the last report came in (or the stream was emptied).
    Clock::time_point report_at() const noexcept { return report_at_; }
    // When a report last found the sink further on in the server's queue.
    std::optional<Clock::time_point> took_at() const noexcept { return took_at_; }

    // A timing report arrived at `now`: the server's read and write indices (bytes) and the
    // sink's latency.
    void report(std::int64_t read_index, std::int64_t write_index, std::uint64_t sink_usec,
                Clock::time_point now) noexcept;
    // `frames` were written over what a rewind took back.
    void wrote(std::size_t frames) noexcept;
    // The write index moved by `bytes` (a rewind's silence, written at an offset).
    void moved(std::int64_t bytes) noexcept { write_index_ += bytes; }
    // A rewind took back `frames`: the next write starts that far back.
    void rewound(std::uint64_t frames) noexcept { pending_ = frames; }
    void set_corked(bool on, Clock::time_point now) noexcept;
    // Everything queued was thrown away at `now`: empty until the next report says how long what
    // follows takes to be heard.
    void emptied(Clock::time_point now) noexcept;

  private:
    // How long the stream played since the last report (or emptying), as far as it is trusted.
    Clock::duration played_since_report(Clock::time_point now) const noexcept;

    const std::int64_t frame_bytes_;
    const std::uint32_t sample_rate_;
    const Clock::duration trust_;
    bool corked_ = true;
    std::uint64_t pending_ = 0;
    // The stream's write index as this side moved it, in bytes (the server's moves at a flush
    // are not counted: it is only ever compared with itself).
    std::int64_t write_index_ = 0;
    // The server's last report: frames not yet heard then, and of those the ones it held (not
    // yet taken by the sink), at write_index_ = reported_index_; and the time played since
    // (corked time left out).
    std::int64_t reported_queued_ = 0;
    std::int64_t reported_held_ = 0;
    std::int64_t reported_index_ = 0;
    Clock::duration played_before_{};
    Clock::time_point uncorked_at_{};
    Clock::time_point report_at_{};
    // Where the sink had got in the server's queue at the last report.
    std::int64_t read_index_ = 0;
    std::optional<Clock::time_point> took_at_;
};

}  // namespace kavro::output
