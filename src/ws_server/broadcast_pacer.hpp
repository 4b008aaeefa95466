// Paces the writing of event frames to the sessions, so that a burst of events to many clients
// cannot take the sending thread (the player's) for itself.
//
// A write pass hands every frame gathered so far to every session, one socket write per session
// and pass. An event is written at once, on the thread that adds it, unless it comes in a burst
// (within `quiet_gap` of the end of the last pass) and the last pass was long and reached many
// sessions: then the next pass waits until `share` times the last pass's length (at most
// `max_pause`) has gone by since it began, and the events of the burst gather meanwhile and go out
// together in that pass. Events to one client or a few, and events apart from each other, are never
// held. The wait is kept by a timer the owner runs: `schedule(at)` asks for `on_timer()` to be
// called at `at`, later and from another call (schedule is called with the pacer's lock held). Only
// one call is asked for at a time, until finish(), after which none is.
//
// Threads: add() and finish() from the sending thread(s), on_timer() from the owner's timer;
// one pass runs at a time, and passes write frames in the order they were added. Nothing here
// waits on a pass in progress: a frame added meanwhile joins the next pass.
//
// Bounded: at most `max_pending` frames gather between passes; the frame that reaches the bound
// is written at once, pacing or not. While a pass runs, frames gather behind it unchecked, but a
// pass never waits on a socket, so that is what a sender adds in the time of one pass.
#pragma once

#include "ws_server/outgoing_queue.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace kavro::ws {

struct PacerSettings {
    // A pass that took at least this long and reached at least `paced_sessions` sessions is
    // followed by a pause; other ones are not. A long pass to a few sessions tells of the
    // scheduler (the thread was preempted), not of the clients: holding their events would
    // only make them late and wake a second thread.
    std::chrono::steady_clock::duration paced_pass = std::chrono::microseconds(50);
    std::size_t paced_sessions = 16;
    // Passes are at least `share` times the last pass's length apart, start to start, but never
    // more than `max_pause`. The time writing takes is not all: every pass wakes each client
    // that waits for data, so fewer, larger passes cost the clients' host less too. A flood of
    // events to 100 clients is written about every 50 ms.
    unsigned share = 32;
    std::chrono::steady_clock::duration max_pause = std::chrono::milliseconds(50);
    // An event this long after the last pass ended is not part of its burst: it goes at once.
    std::chrono::steady_clock::duration quiet_gap = std::chrono::microseconds(100);
    std::size_t max_pending = 1024;
};

class BroadcastPacer {
  public:
    using Clock = std::chrono::steady_clock;
    using Settings = PacerSettings;

    // `write_pass` writes the frames to every session and returns how many sessions it wrote to.
    BroadcastPacer(std::function<std::size_t(std::span<const Frame>)> write_pass,
                   std::function<void(Clock::time_point)> schedule,
                   std::function<Clock::time_point()> now = Clock::now, Settings settings = {});

    void add(Frame frame);
    void on_timer();
    // Writes whatever is still gathered, whatever the pacing; later frames are written at once.
    void finish();

  private:
    // Runs passes until nothing is gathered or the next pass must wait (never once finished);
    // `lock` is released during each pass.
    void write_passes(std::unique_lock<std::mutex>& lock);

    const std::function<std::size_t(std::span<const Frame>)> write_pass_;
    const std::function<void(Clock::time_point)> schedule_;
    const std::function<Clock::time_point()> now_;
    const Settings settings_;

    std::mutex mutex_;
    std::vector<Frame> pending_;
    std::vector<Frame> passing_;     // the frames of the running pass: only its thread uses it
    Clock::time_point next_pass_{};  // no pass before this within a burst
    Clock::time_point last_end_{};   // when the last pass ended
    bool writing_ = false;           // a pass is running, on some thread
    bool timer_armed_ = false;       // on_timer() is due
    bool finished_ = false;
};

}  // namespace kavro::ws
