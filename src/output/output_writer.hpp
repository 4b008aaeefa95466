// The writer of an OutputController: the state its writer thread owns (the stream in use, what
// was written and heard, the played-position clock, a lost device's schedule, a move's old
// device) and what it shares with the owner (stop, health, a move's hand-over). Internal to
// src/output: the controller's public face is output_controller.hpp.
//
// Its work is in three files, one job each: output_writer.cpp the loop and the played clock,
// output_move.cpp moves, output_controller.cpp the health of the device (loss, reopen) beside
// the owner's API and the naming rules both the controller and a move open devices by.
//
// Threads: the private members are the writer thread's alone; the public ones say who uses them.
// Errors inside the writer are the stream's StreamError values (nothing, or the failure that lost
// the device); what reaches the owner is an OutputError value: a loss's text, a move's outcome.
#pragma once

#include <unistd.h>

#include "output/output_controller.hpp"
#include "output/pcm_stream.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavro::output {

// A playing device shows that it plays by taking frames (having room for a chunk again), about as
// often as its stream says (OutputAbilities::shows_progress_ms). Its clock is trusted that long
// and one chunk more past what it had played the last time it did: the position keeps up with
// the listener between two signs, and that of one that stops without failing (a sound server
// that hangs) runs on no further than that past what was heard.
constexpr auto trust_beyond_progress = std::chrono::milliseconds(5);
// The longest wait for a playing device; a device that plays wakes the writer every period,
// well before it.
constexpr int device_wait_ms = 250;

using Clock = std::chrono::steady_clock;
using Status = PcmStream::Status;
using StreamPtr = std::unique_ptr<PcmStream>;

struct Opened {
    const OutputBackend* backend = nullptr;
    StreamPtr stream;
};

// The row that opens `name` in place of a device of `current`: the row that claims the name,
// else `current` when it claims none (it opens any other name), else the first such row.
const OutputBackend* backend_for(const std::string& name, const OutputBackend& current);

// Opens the named device on `backend` to take over from one running at `format`: the renderer's
// rate and channel count cannot change under it. The error is the backend's text alone.
std::expected<Opened, OutputError> open_like(const std::string& name, const StreamFormat& format,
                                             const OutputBackend* backend);

struct OutputController::Writer {
    Writer(const OutputBackend& output_backend, StreamPtr opened, std::string device_name,
           int event_fd)
        : format(opened->format()),
          abilities(opened->abilities()),
          wake_fd(event_fd),
          stream_(std::move(opened)),
          name_(std::move(device_name)),
          backend_(&output_backend) {}
    ~Writer() { ::close(wake_fd); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void run(Renderer& renderer);
    void close() {
        retiring_.reset();
        stream_.reset();
    }
    void wake() noexcept {
        const std::uint64_t one = 1;
        // Refused only when the counter is near overflow, and then it is signalled already.
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }
    // The device in use. Any thread (the writer changes it at a move).
    std::string name() const {
        std::lock_guard lock(lost_text_mutex);
        return name_;
    }
    // The body of the thread that opens the device of move `number`.
    void open_for_move(const std::string& device_name, std::uint64_t number);
    // The row of the device in use. Any thread (the writer changes it at a move).
    const OutputBackend& backend() const {
        std::lock_guard lock(lost_text_mutex);
        return *backend_;
    }
    // Withdraws any move and waits until `deadline` for the opening threads to end, so that
    // none is still inside the backend while the process ends; true when none is left.
    bool end_moves(Clock::time_point deadline);
    // The format the renderer was given; a reopened or moved-to device must keep its rate and
    // channels, and never holds more than its buffer.
    const StreamFormat format;
    // What the stream in use can do; the writer changes it at a move, as the device may then be
    // another row's. The writer reads its own stream's; this copy is for the renderer's thread.
    std::atomic<OutputAbilities> abilities;
    const int wake_fd;

    std::atomic<bool> stop_requested{false};
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;

    // The device's health for the owner: losses and restores alternate, so restores <= losses
    // <= restores + 1. The text of the latest loss is under its own lock (written once a loss).
    std::atomic<std::uint64_t> losses{0};
    std::atomic<std::uint64_t> restores{0};
    mutable std::mutex lost_text_mutex;  // also guards name_
    std::string lost_text;

    // A move (see move_to()): `busy` from the call until the owner takes its outcome. The
    // opening thread leaves the open stream in `opened` and sets move_ready; the writer takes it
    // and leaves the outcome, or the opening thread leaves its failure. Either calls `done`.
    // Each move has a number of its own: an opening thread whose move was withdrawn finds
    // another number there, and closes what it opened instead.
    struct Move {
        std::mutex mutex;
        bool busy = false;
        std::uint64_t number = 0;
        std::function<void()> done;
        std::optional<Opened> opened;
        std::string name;
        std::optional<std::expected<std::string, OutputError>> outcome;
        // Opening threads still running (a withdrawn move's may go on opening), and their end.
        std::size_t opening = 0;
        std::condition_variable opener_ended;
    } move;
    std::atomic<bool> move_ready{false};

  private:
    std::uint64_t estimate(Status status, Clock::time_point now);
    std::uint64_t heard_now();
    std::uint64_t trusted_until(Clock::time_point now) const;
    // How long past its last sign of progress the stream's clock is trusted.
    Clock::duration trust() const {
        return std::chrono::milliseconds(stream_->abilities().shows_progress_ms) +
               trust_beyond_progress;
    }
    std::uint64_t plays_to(std::uint64_t heard);
    void progressed(Clock::time_point now, Clock::time_point at);
    void start_clock(Clock::time_point now);
    std::size_t room(std::size_t avail) const;
    std::uint64_t discard_queued(bool seek = false);
    void take_back_queued(Renderer& renderer);
    void rest(Renderer& renderer, bool paused);
    StreamResult<> resume(Renderer& renderer);
    StreamResult<> fill(Renderer& renderer);
    StreamResult<> write_frames(const float* samples, std::size_t frames);
    StreamResult<std::size_t> prime();
    void wait(int timeout_ms, bool with_device);
    void lose(Renderer& renderer, const StreamError& error);
    std::uint64_t forget_held();
    void serve_lost(Renderer& renderer);
    bool plays_again(Renderer& renderer);
    void close_stalled();
    bool reopen();
    void take_move(Renderer& renderer, const Controls& controls);
    std::uint64_t fade_out_old(Renderer& renderer, std::uint64_t fade_frames);
    void fade_in(std::size_t frames);
    void retire_if_due(Clock::time_point now);
    void finish_move(std::expected<std::string, OutputError> outcome);

    // The writer thread's own state. The stream is null while the device is lost.
    StreamPtr stream_;
    std::vector<float> staging_;
    std::vector<float> fading_;   // the old device's fade-out at a move, as long as staging_
    std::vector<float> priming_;  // silence, see priming_ms
    std::uint64_t written_ = 0;   // frames given to the device since it was opened
    std::uint64_t heard_ = 0;     // of those, the ones played
    bool device_paused_ = false;
    // The next start from idle follows a seek in a stream that was playing: no priming (see
    // priming_ms).
    bool skip_priming_ = false;
    // Set when the device was emptied for new audio (a track, a seek): until then it waits for
    // that audio instead of starting on silence.
    std::optional<Clock::time_point> first_audio_due_;
    // The device's clock since it last started playing: heard_ then was clock_frame_.
    bool clock_running_ = false;
    Clock::time_point clock_time_{};
    std::uint64_t clock_frame_ = 0;
    // What the device said at the last reading that it holds ahead of the frames not yet
    // heard: silence of its own (priming), or a delay longer than the writer thought.
    std::uint64_t lead_ = 0;
    // The room the device had left after the last write, and when a playing device last took
    // frames by it (had more room than that) or played some by its delay (heard_ then):
    // see plays_again_when_full().
    std::size_t room_left_ = 0;
    Clock::time_point took_at_{};
    std::uint64_t heard_when_took_ = 0;
    // When the playing device last had room for a chunk, and what was heard then.
    Clock::time_point progress_at_{};
    std::uint64_t progress_frame_ = 0;
    // Lost: since when, and when to try reopening it next. A device lost to a stall is kept
    // meanwhile (see lose()); `stale_` once what it holds is no longer wanted.
    bool lost_ = false;
    bool stale_ = false;
    // When the stalled device kept while lost was first found with room again.
    std::optional<Clock::time_point> answered_at_;
    Clock::time_point lost_at_{};
    Clock::time_point next_attempt_{};
    // The device playback moved away from, playing out what it holds (its fade-out last) until
    // `retire_at_`, when it is closed.
    StreamPtr retiring_;
    Clock::time_point retire_at_{};
    // The frames from `fade_in_from_` on that the device in use fades in over, after a move.
    std::uint64_t fade_in_from_ = 0;
    std::uint64_t fade_in_frames_ = 0;
    // The new device of a move starts no earlier than this: once the old one is about to fade
    // out, so that the two fade together.
    Clock::time_point start_at_{};
    // Written by the writer thread only, under lost_text_mutex.
    std::string name_;
    const OutputBackend* backend_;
};

}  // namespace kavro::output
