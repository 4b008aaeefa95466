#include "output/output_controller.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "log/log.hpp"
#include "output/elapsed_frames.hpp"
#include "output/pcm_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace kavro::audio {
namespace {

// While a source has nothing decoded yet, the writer tops the device up with silence whenever
// less than this is queued, so that the device never runs dry and control points go on.
constexpr unsigned low_water_ms = 20;
// Silence written ahead of the first audio of a freshly prepared device. A sound server may
// let the first block of a new stream go unheard (on the test device one 5-ms block in five to
// ten starts); this is what it then loses instead of the start of a track. Not after a seek in
// a stream that was playing: there every seek would be heard that much later, for a block that
// is lost seldom, and then from a target that fades in.
constexpr unsigned priming_ms = 10;
// How long stop() waits for a writer stuck inside the device before leaving it behind.
constexpr auto stop_timeout = std::chrono::milliseconds(500);
// How long an emptied device waits for the first audio of a track or of a seek before it starts
// on silence. Silence queued ahead of that audio would be heard as delay; once this has passed
// the source is taken as stalled and the device plays on silence so that time goes on.
constexpr auto first_audio_wait = std::chrono::milliseconds(100);
// A playing device shows that it plays by taking frames (having room for a chunk again), about as
// often as its stream says (OutputAbilities::shows_progress_ms). Its clock is trusted that long
// and one chunk more past what it had played the last time it did: the position keeps up with
// the listener between two signs, and that of one that stops without failing (a sound server
// that hangs) runs on no further than that past what was heard.
constexpr auto trust_beyond_progress = std::chrono::milliseconds(5);
// A playing device that takes nothing for this long is lost, as one that fails is: a sound
// server that hangs instead of dying. Counted from the last time it took frames.
constexpr auto stall_limit = std::chrono::seconds(1);
// The longest wait for a playing device; a device that plays wakes the writer every period,
// well before it.
constexpr int device_wait_ms = 250;
// A lost device is reopened this often at first, then less often once it has stayed away a while.
constexpr auto fast_retry = std::chrono::milliseconds(500);
constexpr auto slow_retry = std::chrono::seconds(2);
constexpr auto slow_retry_after = std::chrono::seconds(10);
// A stalled device kept while lost plays again once it has had room for this long: a sound
// server that goes on may first play the time it lost at once, taking whatever it is given
// meanwhile as played.
constexpr auto settle_time = std::chrono::milliseconds(100);
// The old device of a move is closed this long after what it still holds should have been
// played (its fade-out last): a sound server reports its delay a little short at times.
constexpr auto retire_slack = std::chrono::milliseconds(50);
// What the old device of a move keeps of what it holds, beyond what it has played, before its
// fade-out. A sound server's sink takes its blocks ahead of what is heard, and the server takes
// a rewind's answer as the sink stood when it asked: a block taken meanwhile is played as it was,
// and a fade-out written behind it is never heard. Kept, it is heard on the old device before the
// fade, and the new one starts after it: it starts as much later (start_at_), so that both fade at
// about the same time, and is heard within about this long of the move.
constexpr unsigned move_keep_ms = 15;
// When the old device can take back no more than to leave this much before the fade-out, it is
// cut instead: otherwise it would go on for that long with what the new one plays already.
constexpr unsigned move_keep_limit_ms = 100;
// How often the writer sees to the old device of a move while it plays out.
constexpr int retire_poll_ms = 5;

// The gains of an equal-power crossfade of `length` frames at its frame `i`: the outgoing side
// at cos, the incoming at sin, so that the power of two uncorrelated devices stays level.
float fade_out_gain(std::uint64_t i, std::uint64_t length) {
    const double t = (static_cast<double>(i) + 0.5) / static_cast<double>(length);
    return static_cast<float>(std::cos(t * std::numbers::pi / 2));
}
float fade_in_gain(std::uint64_t i, std::uint64_t length) {
    const double t = (static_cast<double>(i) + 0.5) / static_cast<double>(length);
    return static_cast<float>(std::sin(t * std::numbers::pi / 2));
}

using Clock = std::chrono::steady_clock;
using State = PcmStream::State;
using StreamPtr = std::unique_ptr<PcmStream>;

// The row that opens `name` in place of a device of `current`: the row that claims the name,
// else `current` when it claims none (it opens any other name), else the first such row.
const OutputBackend* backend_for(const std::string& name, const OutputBackend& current) {
    const auto rows = output_backends();
    auto claimed =
        std::ranges::find_if(rows, [&](const OutputBackend& b) { return b.claims(name); });
    if (claimed != rows.end()) {
        return &*claimed;
    }
    if (current.prefix.empty()) {
        return &current;
    }
    auto open = std::ranges::find_if(rows, [](const OutputBackend& b) { return b.prefix.empty(); });
    return open == rows.end() ? nullptr : &*open;
}

struct Opened {
    const OutputBackend* backend = nullptr;
    StreamPtr stream;
};

// Opens the named device on `backend` to take over from one running at `format`: the renderer's
// rate and channel count cannot change under it. The error is the backend's text alone.
std::expected<Opened, OutputError> open_like(const std::string& name, const StreamFormat& format,
                                             const OutputBackend* backend) {
    if (backend == nullptr) {
        return std::unexpected(OutputError{"no output opens this name"});
    }
    auto opened = backend->open(name);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    if ((*opened)->format().sample_rate != format.sample_rate ||
        (*opened)->format().channels != format.channels) {
        return std::unexpected(OutputError{"the device runs at another rate"});
    }
    return Opened{backend, std::move(*opened)};
}

}  // namespace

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
    std::uint64_t estimate(State state, Clock::time_point now);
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
    std::size_t room(std::int64_t avail) const;
    std::uint64_t discard_queued(bool seek = false);
    void take_back_queued(Renderer& renderer);
    void rest(Renderer& renderer, bool paused);
    int resume(Renderer& renderer);
    int fill(Renderer& renderer);
    int write_frames(const float* samples, std::size_t frames);
    int prepare();
    void wait(int timeout_ms, bool with_device);
    void lose(Renderer& renderer, int code);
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
    // The next prepare follows a seek in a stream that was playing: no priming (see priming_ms).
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

void OutputController::Writer::run(Renderer& renderer) {
    staging_.assign(format.buffer_frames * format.channels, 0.0f);
    fading_.assign(staging_.size(), 0.0f);
    priming_.assign(format.sample_rate * priming_ms / 1000 * format.channels, 0.0f);
    Controls seen{};
    while (!stop_requested.load()) {
        if (retiring_) {
            retire_if_due(Clock::now());
        }
        const Controls c = renderer.controls();
        if (c.discard_epoch != seen.discard_epoch) {
            seen.discard_epoch = c.discard_epoch;
            const std::uint64_t heard = lost_ ? forget_held() : discard_queued(c.discard_was_seek);
            renderer.heard(heard, true, heard);
        }
        if (c.rerender_epoch != seen.rerender_epoch) {
            seen.rerender_epoch = c.rerender_epoch;
            // While lost, a stalled device kept meanwhile has it taken back once it plays again.
            if (!lost_ && written_ > heard_now()) {
                take_back_queued(renderer);
            }
        }
        if (move_ready.load()) {
            // After the controls were served on the old device: what it fades out is what the
            // renderer renders now.
            take_move(renderer, c);
        }
        if (lost_) {
            // The controls above go on being served; nothing is rendered until it is back.
            serve_lost(renderer);
            continue;
        }
        if (c.paused || !c.busy) {
            rest(renderer, c.paused);
            continue;
        }
        int rc = device_paused_ ? resume(renderer) : 0;
        if (rc == 0) {
            rc = fill(renderer);
        }
        if (rc < 0) {
            lose(renderer, rc);
        }
    }
}

// What the device has played by `now` as its delay says, never ahead of its clock.
std::uint64_t OutputController::Writer::estimate(State state, Clock::time_point now) {
    std::int64_t delay = 0;
    if (state != State::Underrun) {
        // Ran dry, or cannot say: everything written was played.
        delay = std::max<std::int64_t>(stream_->delay().value_or(0), 0);
    }
    const std::uint64_t unheard = written_ - heard_;
    const std::uint64_t queued =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(delay), unheard);
    lead_ = static_cast<std::uint64_t>(delay) - queued;
    std::uint64_t heard = written_ - queued;
    if (clock_running_) {
        // A sound server that has just started a stream may not know its latency yet and report
        // too small a delay: what is heard never runs ahead of the device's clock (5 % slack, so
        // that a measurement that was late catches up).
        const std::uint64_t limit =
            clock_frame_ + frames_in(now - clock_time_, format.sample_rate * 21 / 20);
        heard = std::min(heard, limit);
    }
    return heard;
}

std::uint64_t OutputController::Writer::heard_now() {
    const State state = stream_->state();
    const auto now = Clock::now();
    std::uint64_t heard = estimate(state, now);
    if (state != State::Underrun) {
        // A device that stopped without failing (a sound server that hangs) may say that it
        // played on, or say nothing new: only what it has shown that it plays counts. One
        // that ran dry played everything.
        heard = std::min(heard, trusted_until(now));
    }
    heard_ = std::max(heard_, heard);
    if (state == State::Running) {
        start_clock(now);
    }
    return heard_;
}

// The furthest the device can have played by `now`: at its rate from what was heard when it
// last took frames, for no longer than its clock is trusted.
std::uint64_t OutputController::Writer::trusted_until(Clock::time_point now) const {
    const auto since = std::min<Clock::duration>(now - progress_at_, trust());
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return progress_frame_ + static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)) *
                                 format.sample_rate / 1'000'000;
}

// How far the renderer may take the listener to have got before the writer reports again, from
// `heard`: as far as the device's clock is trusted while it plays, or nowhere while it is
// still or still plays something ahead of the renderer's frames (priming silence).
std::uint64_t OutputController::Writer::plays_to(std::uint64_t heard) {
    if (device_paused_ || lead_ > 0 || stream_->state() != State::Running) {
        return heard;
    }
    return std::max(heard, std::min(written_, trusted_until(progress_at_ + trust())));
}

// The device showed at `at` that it plays (`now` or before): what its delay says it played by
// then is what was heard.
void OutputController::Writer::progressed(Clock::time_point now, Clock::time_point at) {
    if (at <= progress_at_) {
        return;
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - at).count();
    const std::uint64_t since = static_cast<std::uint64_t>(us) * format.sample_rate / 1'000'000;
    const std::uint64_t played = estimate(stream_->state(), now);
    progress_frame_ = std::max(heard_, played > since ? played - since : 0);
    progress_at_ = at;
}

// Of what the device has room for, what the writer may give it: a reopened device may hold
// more than the renderer keeps for repeating, and never gets more.
std::size_t OutputController::Writer::room(std::int64_t avail) const {
    const std::size_t device_buffer = stream_->format().buffer_frames;
    const std::size_t queued =
        device_buffer - std::min<std::size_t>(static_cast<std::size_t>(avail), device_buffer);
    return queued < format.buffer_frames ? std::min<std::size_t>(static_cast<std::size_t>(avail),
                                                                 format.buffer_frames - queued)
                                         : 0;
}

void OutputController::Writer::start_clock(Clock::time_point now) {
    clock_running_ = true;
    clock_time_ = now;
    clock_frame_ = heard_;
}

// Throws away what the device holds and leaves it unprepared until new audio is there to write
// (fill() prepares it then); returns the frames heard.
//
// A prepared device is not necessarily a still one: a sound server's stream behind the device may
// be created by the prepare and start its clock at once, so everything written later would be
// placed as if written at the prepare, and the listener would miss the start of the next
// track by as long as the device sat idle. Unprepared, nothing runs until the first write.
// With `seek`, the new audio continues a track that was playing (see priming_ms).
std::uint64_t OutputController::Writer::discard_queued(bool seek) {
    const std::uint64_t heard = heard_now();
    skip_priming_ = seek && !device_paused_ && stream_->state() == State::Running;
    clock_running_ = false;
    first_audio_due_ = Clock::now() + first_audio_wait;
    device_paused_ = false;
    written_ = heard;
    if (stream_->state() != State::Unprepared) {
        stream_->drop();
    }
    return heard;
}

// Has the renderer render again what the device has not played yet: on a stream that can take
// it back, from the first frame it could not (the device plays on without a break); otherwise
// from the frame being heard, after a drop.
void OutputController::Writer::take_back_queued(Renderer& renderer) {
    const State state = stream_->state();
    if (!stream_->abilities().takes_back || state == State::Unprepared ||
        state == State::Underrun) {
        const std::uint64_t heard = discard_queued();
        renderer.heard(heard, false, heard);
        return;
    }
    const std::uint64_t heard = heard_now();
    const std::int64_t taken = stream_->rewind(static_cast<std::int64_t>(written_ - heard));
    assert(taken >= 0 && static_cast<std::uint64_t>(taken) <= written_ - heard);
    written_ -= static_cast<std::uint64_t>(taken);
    const std::uint64_t now_heard = heard_now();
    renderer.heard(now_heard, false, plays_to(now_heard));
}

void OutputController::Writer::rest(Renderer& renderer, bool paused) {
    // What plays after a rest starts afresh, a seek made before it or not.
    skip_priming_ = false;
    const State state = stream_->state();
    if (state != State::Unprepared && !device_paused_) {
        if (paused && stream_->abilities().holds_when_paused && state == State::Running) {
            const std::uint64_t heard = heard_now();
            // One that holds nothing unheard (a pause that faded out and was heard) is emptied
            // instead: paused, it would resume on whatever it played meanwhile, or behind it.
            if (written_ > heard && stream_->pause(true) == 0) {
                device_paused_ = true;
                clock_running_ = false;
                renderer.heard(heard, false, heard);
            }
        }
        if (!device_paused_) {
            // Paused: the renderer plays the unheard frames again on resume. Idle: nothing
            // audible is left, only silence.
            const std::uint64_t heard = discard_queued();
            renderer.heard(heard, !paused, heard);
        }
    }
    if (retiring_) {
        // Woken to see to the old device of a move until it has played out.
        wait(retire_poll_ms, false);
    } else {
        wait(-1, false);
    }
    // A device that was paused is full, and nothing was expected of it meanwhile.
    const auto now = Clock::now();
    progressed(now, now);
}

// Returns 0, or the error that lost the device.
int OutputController::Writer::resume(Renderer& renderer) {
    device_paused_ = false;
    if (stream_->pause(false) == 0) {
        start_clock(Clock::now());
        return 0;
    }
    // The frames it held are played again from the renderer's copy; fill() prepares it.
    stream_->drop();
    written_ = heard_;
    renderer.heard(heard_, false, heard_);
    return 0;
}

// Returns 0, or the error that lost the device.
int OutputController::Writer::fill(Renderer& renderer) {
    const std::size_t channels = format.channels;
    const std::size_t chunk = format.chunk_frames();
    // Unprepared (see discard_queued()): empty, and prepared only once there is audio to write.
    const bool unprepared = stream_->state() == State::Unprepared;
    const std::int64_t avail =
        unprepared ? static_cast<std::int64_t>(stream_->format().buffer_frames) : stream_->avail();
    if (avail < 0) {
        if (const int rc = stream_->recover(static_cast<int>(avail)); rc < 0) {
            return rc;  // what stands in the way now, not the error it could not get past
        }
        clock_running_ = false;
        const auto now = Clock::now();
        progressed(now, now);
        const std::uint64_t heard = heard_now();
        renderer.heard(heard, false, heard);
        return 0;
    }
    const std::size_t room = this->room(avail);
    const std::size_t device_buffer = stream_->format().buffer_frames;
    const std::size_t queued =
        device_buffer - std::min<std::size_t>(static_cast<std::size_t>(avail), device_buffer);
    const auto now = Clock::now();
    const bool running = stream_->state() == State::Running;
    if (!running) {
        progressed(now, now);
    } else if (room >= chunk) {
        progressed(now, std::min(now, stream_->took_frames_at().value_or(now)));
    }
    if (running && now - progress_at_ >= stall_limit) {
        return -ETIMEDOUT;
    }
    std::size_t n = 0;
    while (n + chunk <= room) {
        const std::size_t got = renderer.render(
            std::span(staging_).subspan(n * channels, chunk * channels), written_ + n, false);
        n += got;
        if (got < chunk) {
            break;
        }
    }
    const bool starving = n + chunk <= room;
    const std::size_t low_water = format.sample_rate * low_water_ms / 1000;
    if (first_audio_due_) {
        if (n == 0 && queued == 0 && now < *first_audio_due_) {
            // The decoder wakes this thread with the first block, a control with its change.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first_audio_due_ - now);
            wait(static_cast<int>(left.count()), false);
            return 0;
        }
        first_audio_due_.reset();
    }
    if (starving) {
        // Nothing decoded yet: keep the device from running dry with silence, a little at a
        // time, so that audio arriving soon is not queued behind much of it.
        while (queued + n < low_water && n + chunk <= room) {
            const std::size_t rest = chunk - n % chunk;
            const std::size_t got = renderer.render(
                std::span(staging_).subspan(n * channels, rest * channels), written_ + n, true);
            n += got;
            if (got < rest) {
                // A control changed since they were read: back to the loop, which reads them.
                break;
            }
        }
    }
    if (n > 0) {
        if (fade_in_frames_ > 0) {
            fade_in(n);
        }
        if (unprepared) {
            if (const int rc = prepare(); rc < 0) {
                return rc;
            }
        }
        const int rc = write_frames(staging_.data(), n);
        if (fade_in_frames_ > 0 && written_ >= fade_in_from_ + fade_in_frames_) {
            fade_in_frames_ = 0;
        }
        if (rc < 0) {
            return rc;
        }
    }
    if (stream_->state() == State::Prepared && written_ > heard_ && Clock::now() >= start_at_ &&
        stream_->start() == 0) {
        start_clock(Clock::now());
    }
    const std::uint64_t heard = heard_now();
    renderer.heard(heard, false, plays_to(heard));
    if (starving) {
        // Until the queue reaches the low-water mark, or decoded audio arrives (a wake).
        const std::uint64_t queued_now = written_ - heard;
        const std::uint64_t above = queued_now > low_water ? queued_now - low_water : 0;
        wait(std::max<int>(1, static_cast<int>(above * 1000 / format.sample_rate)), false);
    } else {
        // Woken in time to find it stalled, if it takes nothing until then, and to report how
        // far it got once what it plays ahead of the renderer's frames has been heard.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(progress_at_ + stall_limit - Clock::now());
        int limit = std::clamp<int>(static_cast<int>(left.count()), 1, device_wait_ms);
        if (lead_ > 0) {
            limit = std::min<int>(limit, static_cast<int>(lead_ * 1000 / format.sample_rate) + 1);
        }
        if (retiring_) {
            limit = std::min<int>(limit, retire_poll_ms);
        }
        wait(limit, true);
    }
    return 0;
}

// Prepares the device and primes it with silence, but after a seek in a stream that was playing
// (see priming_ms). The silence is none of the renderer's frames,
// so it is not counted as written: while it plays, the device's delay makes what is heard lag
// by at most its length, which is what the listener hears too. Returns 0, or the error that
// lost the device.
int OutputController::Writer::prepare() {
    if (const int rc = stream_->prepare(); rc < 0) {
        return rc;
    }
    if (std::exchange(skip_priming_, false)) {
        return 0;
    }
    const std::size_t frames = priming_.size() / format.channels;
    if (const std::int64_t n = stream_->write(priming_.data(), frames); n < 0) {
        return stream_->recover(static_cast<int>(n));
    }
    return 0;
}

// Returns 0, or the error that lost the device. Frames it did not take are rendered again from
// the renderer's copy.
int OutputController::Writer::write_frames(const float* samples, std::size_t frames) {
    std::size_t done = 0;
    int lost = 0;
    for (int attempts = 0; done < frames && attempts < 3; ++attempts) {
        const std::int64_t n = stream_->write(samples + done * format.channels, frames - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == -EAGAIN) {
            break;
        }
        if (const int rc = stream_->recover(static_cast<int>(n)); rc < 0) {
            lost = rc;
            break;
        }
    }
    written_ += done;
    return lost;
}

void OutputController::Writer::wait(int timeout_ms, bool with_device) {
    bool woken = false;
    if (with_device) {
        woken = stream_->wait(wake_fd, timeout_ms);
    } else {
        pollfd fd{wake_fd, POLLIN, 0};
        woken = ::poll(&fd, 1, timeout_ms) > 0 && (fd.revents & POLLIN) != 0;
    }
    if (woken) {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto taken = ::read(wake_fd, &value, sizeof value);
    }
}

// The device failed beyond recovery, or stalled. What it held but had not played goes back to
// the renderer, which renders it again once the device is back; until then nothing more is taken
// from it, so the position stands where the listener stopped hearing.
//
// A device that stalled is kept instead: a sound server that hung plays what it holds once it
// goes on, and only then can it say how far it got, while a new stream would be heard after
// whatever the old one still plays. Playback goes on on it from there (see plays_again()); what
// it held stays with the renderer meanwhile, should the device fail after all.
void OutputController::Writer::lose(Renderer& renderer, int code) {
    const auto now = Clock::now();
    const bool stalled = code == -ETIMEDOUT;
    if (clock_running_ && !stalled) {
        // The dead device cannot say what it played: its clock since the last reading can, as
        // it died a moment ago. One that stalled played nothing since it last had room.
        const std::uint64_t played =
            clock_frame_ + frames_in(now - clock_time_, format.sample_rate);
        heard_ = std::max(heard_, std::min(written_, played));
    }
    if (!stalled) {
        written_ = heard_;
    }
    clock_running_ = false;
    device_paused_ = false;
    lost_ = true;
    stale_ = false;
    answered_at_.reset();
    lost_at_ = now;
    next_attempt_ = now + fast_retry;
    renderer.heard(heard_, false, heard_);
    {
        std::lock_guard lock(lost_text_mutex);
        lost_text = stream_->describe(code);
    }
    losses.fetch_add(1);
    if (!stalled) {
        // Last: closing may wait for a sound server that hangs, and the owner learns of the
        // loss and the position stands still meanwhile.
        stream_.reset();
    }
}

// While lost: what the device still holds is no longer wanted (a control threw it away). A
// stalled device kept meanwhile drops it once it plays again. Returns the frame the renderer
// goes on from.
std::uint64_t OutputController::Writer::forget_held() {
    stale_ = stream_ != nullptr;
    written_ = heard_;
    return heard_;
}

// Waits for the next attempt at reopening the device, or for the controls to change; or, while a
// stalled device is kept, for it to play again.
void OutputController::Writer::serve_lost(Renderer& renderer) {
    auto now = Clock::now();
    if (stream_) {
        if (plays_again(renderer)) {
            return;
        }
        if (stream_ && answered_at_) {
            // Time passing is all it waits for now: a device with room ends its wait at once.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*answered_at_ + settle_time - now);
            wait(std::clamp<int>(static_cast<int>(left.count()), 1, device_wait_ms), false);
            return;
        }
        if (stream_ && now - lost_at_ < slow_retry_after) {
            wait(device_wait_ms, true);
            return;
        }
        // A device that no longer answers: reopened on the schedule instead.
        close_stalled();
        now = Clock::now();
    }
    if (now >= next_attempt_) {
        if (reopen()) {
            return;
        }
        now = Clock::now();
        const auto interval = now - lost_at_ < slow_retry_after ? fast_retry : slow_retry;
        while (next_attempt_ <= now) {
            next_attempt_ += interval;
        }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - now).count() + 1;
    wait(static_cast<int>(left), false);
}

// Whether the stalled device kept while lost takes frames again, and playback goes on on it;
// one that fails meanwhile is closed instead. Until it has room again, calls only what never
// waits for a device that hangs.
bool OutputController::Writer::plays_again(Renderer& renderer) {
    const std::int64_t avail = stream_->avail();
    if (avail >= 0 && room(avail) < format.chunk_frames()) {
        answered_at_.reset();
        return false;
    }
    // Ran dry (it went on and played everything), or failed.
    const bool ran_dry = avail == -EPIPE;
    if (avail < 0 && !ran_dry && stream_->recover(static_cast<int>(avail)) < 0) {
        close_stalled();
        return false;
    }
    const auto now = Clock::now();
    if (!answered_at_) {
        answered_at_ = now;
    }
    if (now - *answered_at_ < settle_time) {
        return false;
    }
    if (ran_dry && stream_->recover(static_cast<int>(avail)) < 0) {
        close_stalled();
        return false;
    }
    answered_at_.reset();
    lost_ = false;
    restores.fetch_add(1);
    if (stale_) {
        // The renderer renders afresh from the frame it was told.
        stale_ = false;
        (void)discard_queued();
        progressed(now, now);
        return true;
    }
    // What it played is what its delay says once it holds still (or once a stream that takes
    // back what it queued has asked its server); the rest is taken back, or dropped and
    // rendered again from the frame heard.
    const OutputAbilities can = stream_->abilities();
    if (!can.takes_back && can.holds_when_paused && stream_->state() == State::Running) {
        (void)stream_->pause(true);
    }
    progressed(now, now);
    take_back_queued(renderer);
    return true;
}

// Gives up on the stalled device kept while lost: it is reopened on the schedule, from the frame
// the listener last heard. Closing may wait for a sound server that hangs.
void OutputController::Writer::close_stalled() {
    written_ = heard_;
    stale_ = false;
    answered_at_.reset();
    stream_.reset();
    next_attempt_ = Clock::now();
}

bool OutputController::Writer::reopen() {
    // Lost devices come back on their own row.
    auto opened = open_like(name_, format, backend_);
    if (!opened) {
        log::player().debug("Output device {} is still lost: {}", name_, opened.error().to_text());
        return false;
    }
    stream_ = std::move(opened->stream);
    lost_ = false;
    skip_priming_ = false;
    // The frames from heard_ on are asked for again at the next fill.
    assert(written_ == heard_);
    restores.fetch_add(1);
    return true;
}

void OutputController::Writer::open_for_move(const std::string& device_name, std::uint64_t number) {
    const OutputBackend* tried = backend_for(device_name, backend());
    auto opened = open_like(device_name, format, tried);
    std::function<void()> done;
    {
        // Checked and settled in one go, so that a withdrawal is either seen here or finds the
        // outcome already there.
        std::lock_guard lock(move.mutex);
        if (!move.busy || move.number != number) {
            // Withdrawn meanwhile: a stream opened anyway is closed on return, on this thread.
            return;
        }
        if (opened) {
            move.opened = std::move(*opened);
            move.name = device_name;
        } else {
            move.outcome = std::unexpected(
                tried != nullptr ? cannot_open(*tried, device_name, opened.error())
                                 : OutputError{"Cannot open output device '" + device_name +
                                               "': " + opened.error().to_text()});
            done = move.done;
        }
    }
    if (!opened) {
        if (done) {
            done();
        }
        return;
    }
    move_ready.store(true);
    wake();
}

void OutputController::Writer::finish_move(std::expected<std::string, OutputError> outcome) {
    std::function<void()> done;
    {
        std::lock_guard lock(move.mutex);
        move.outcome = std::move(outcome);
        done = move.done;
    }
    if (done) {
        done();
    }
}

// Playing on a device that can take back what it queued, with fades on, the old device keeps
// what it can no longer take back, fades out the frames that follow it and plays out (closed by
// retire_if_due()), while the new one fades in those same frames: an equal-power crossfade of the
// fade length, with nothing lost or played twice beyond it. Otherwise the old device is closed
// here, on this thread, as at a loss, and the new one plays from the frame the listener last
// heard, fading in when playing: on a device that cannot take audio back (an ALSA PCM) the old
// one is cut, since what it holds plays on for as long as its buffer, up to half a second, while
// the new one already plays what follows. A paused device stays paused: the new one rests
// unprepared until playback resumes, and the resume fades in as ever.
void OutputController::Writer::take_move(Renderer& renderer, const Controls& controls) {
    move_ready.store(false);
    std::optional<Opened> opened;
    std::string new_name;
    {
        std::lock_guard lock(move.mutex);
        opened = std::exchange(move.opened, std::nullopt);
        new_name = move.name;
    }
    if (!opened) {
        return;
    }
    const bool was_lost = lost_;
    const bool playing = !was_lost && stream_ && !controls.paused && controls.busy &&
                         !device_paused_ && controls.fade_frames > 0;
    std::uint64_t faded = 0;
    if (stream_) {
        // The device in use, or a stalled one kept while lost.
        if (playing && stream_->abilities().takes_back && stream_->state() == State::Running) {
            faded = fade_out_old(renderer, controls.fade_frames);
        }
        if (faded == 0) {
            written_ = was_lost ? heard_ : heard_now();
            if (!was_lost) {
                // Emptied before it is closed: a paused stream behind a sound server's ALSA
                // plugin can otherwise play what it held as it goes.
                stream_->drop();
            }
            stream_.reset();
        }
    }
    if (faded > 0) {
        // A move before the last one played out: that one is cut, this one goes on fading.
        retiring_ = std::move(stream_);
        // What the old device keeps is heard there; the new one starts where its fade-out does.
        heard_ = written_;
    }
    stream_ = std::move(opened->stream);
    skip_priming_ = false;
    // The renderer reads this at its next control and fades accordingly.
    abilities.store(stream_->abilities());
    fade_in_from_ = heard_;
    fade_in_frames_ = faded > 0 ? faded : playing ? controls.fade_frames : 0;
    lost_ = false;
    stale_ = false;
    answered_at_.reset();
    clock_running_ = false;
    device_paused_ = false;
    const auto now = Clock::now();
    progressed(now, now);
    {
        std::lock_guard lock(lost_text_mutex);
        name_ = new_name;
        backend_ = opened->backend;
    }
    assert(written_ == heard_);
    renderer.heard(heard_, false, heard_);
    if (was_lost) {
        restores.fetch_add(1);
    }
    finish_move(std::move(new_name));
}

// Takes back what the old device queued beyond what it must still play (and a margin, see
// move_keep_ms) and writes it the renderer's
// next frames fading out, at most `fade_frames`. Leaves written_ at the first frame it fades out
// (what the new device starts with) and returns the frames faded out: 0 when it could fade nothing
// (nothing rendered, no room), and the caller closes it as before.
std::uint64_t OutputController::Writer::fade_out_old(Renderer& renderer,
                                                     std::uint64_t fade_frames) {
    const std::uint64_t heard = heard_now();
    const std::uint64_t keep = format.sample_rate * move_keep_ms / 1000;
    if (written_ - heard > keep) {
        const std::uint64_t asked = written_ - heard - keep;
        const std::int64_t taken = stream_->rewind(static_cast<std::int64_t>(asked));
        assert(taken >= 0 && static_cast<std::uint64_t>(taken) <= asked);
        written_ -= static_cast<std::uint64_t>(taken);
        renderer.heard(heard, false, written_);
    }
    if (written_ - heard > format.sample_rate * move_keep_limit_ms / 1000) {
        return 0;
    }
    const std::int64_t avail = stream_->avail();
    const std::size_t chunk = format.chunk_frames();
    const std::size_t channels = format.channels;
    // Whole chunks, as the renderer is always asked; the fade itself is cut to its length.
    const std::size_t most = std::min<std::size_t>((fade_frames + chunk - 1) / chunk * chunk,
                                                   fading_.size() / channels / chunk * chunk);
    std::size_t n = 0;
    while (n < most) {
        const std::size_t got = renderer.render(
            std::span(fading_).subspan(n * channels, chunk * channels), written_ + n, false);
        n += got;
        if (got < chunk) {
            break;
        }
    }
    const std::uint64_t length = std::min<std::uint64_t>(
        {fade_frames, n, avail > 0 ? static_cast<std::uint64_t>(avail) : 0});
    if (length == 0) {
        return 0;
    }
    for (std::uint64_t f = 0; f < length; ++f) {
        const float g = fade_out_gain(f, length);
        for (std::size_t ch = 0; ch < channels; ++ch) {
            fading_[f * channels + ch] *= g;
        }
    }
    const std::int64_t wrote = stream_->write(fading_.data(), length);
    if (wrote < static_cast<std::int64_t>(length)) {
        // Not taken whole: the fade would end on a step; the device is cut as before instead.
        return 0;
    }
    // Not less the new device's priming: behind a sound server's ALSA plugin a new stream may
    // not play its first block, and starting early would overlap the two on one sink.
    const auto lead = static_cast<std::int64_t>(written_ - heard);
    start_at_ =
        Clock::now() +
        std::chrono::microseconds(lead * 1'000'000 / static_cast<std::int64_t>(format.sample_rate));
    const auto held = stream_->delay().value_or(0);
    const auto held_us = std::max<std::int64_t>(held, 0) * 1'000'000 / format.sample_rate;
    retire_at_ = Clock::now() + std::chrono::microseconds(held_us) + retire_slack;
    return length;
}

// Applies the fade-in after a move to the `frames` in staging_, numbered from written_; frames
// past it are left as they are. Frames the device did not take are faded again when rendered
// again, so the fade is over only once the device has taken them all (fill()).
void OutputController::Writer::fade_in(std::size_t frames) {
    const std::size_t channels = format.channels;
    const std::uint64_t end = fade_in_from_ + fade_in_frames_;
    for (std::uint64_t f = std::max(written_, fade_in_from_); f < std::min(written_ + frames, end);
         ++f) {
        const float g = fade_in_gain(f - fade_in_from_, fade_in_frames_);
        for (std::size_t ch = 0; ch < channels; ++ch) {
            staging_[(f - written_) * channels + ch] *= g;
        }
    }
}

// Closes the old device of a move once it has played what it held. Until then it is asked for
// its delay, which has a sound server's client send on what it still has of the fade-out (the
// rewind before it can leave much of its silence unsent). Closing a sound server's stream talks
// to it, as closing at a move always did.
void OutputController::Writer::retire_if_due(Clock::time_point now) {
    if (now >= retire_at_) {
        retiring_.reset();
    } else {
        (void)retiring_->delay();
    }
}

OutputController::OutputController(Key, std::shared_ptr<Writer> writer)
    : writer_(std::move(writer)) {}

OutputController::~OutputController() {
    (void)stop();
}

StreamFormat OutputController::format() const {
    return writer_->format;
}

OutputAbilities OutputController::abilities() const {
    return writer_->abilities.load();
}

std::optional<OutputChange> OutputController::take_change() {
    const std::uint64_t losses = writer_->losses.load();
    const std::uint64_t restores = writer_->restores.load();
    if (seen_restores_ < seen_losses_ && restores > seen_restores_) {
        ++seen_restores_;
        return OutputChange{OutputChange::Kind::Restored, writer_->name()};
    }
    if (losses > seen_losses_) {
        ++seen_losses_;
        std::lock_guard lock(writer_->lost_text_mutex);
        return OutputChange{OutputChange::Kind::Lost, writer_->lost_text};
    }
    return std::nullopt;
}

std::string OutputController::name() const {
    return writer_->name();
}

bool OutputController::move_to(const std::string& name, std::function<void()> done) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(writer_->move.mutex);
        if (writer_->move.busy) {
            return false;
        }
        writer_->move.busy = true;
        ++writer_->move.opening;
        number = ++writer_->move.number;
        writer_->move.done = std::move(done);
        writer_->move.outcome.reset();
    }
    try {
        // Left to finish on its own: a sound server that never answers keeps only this thread,
        // which stop() waits for no longer than for the writer.
        std::thread([writer = writer_, name, number] {
            pthread_setname_np(pthread_self(), "kavro-open");
            writer->open_for_move(name, number);
            // Counted only now: a stream opened for a withdrawn move is closed by then.
            std::lock_guard lock(writer->move.mutex);
            --writer->move.opening;
            writer->move.opener_ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(writer_->move.mutex);
        writer_->move.busy = false;
        --writer_->move.opening;
        return false;
    }
    return true;
}

std::optional<std::expected<std::string, OutputError>> OutputController::take_move() {
    std::lock_guard lock(writer_->move.mutex);
    if (!writer_->move.outcome) {
        return std::nullopt;
    }
    writer_->move.busy = false;
    return std::exchange(writer_->move.outcome, std::nullopt);
}

bool OutputController::cancel_move() {
    std::lock_guard lock(writer_->move.mutex);
    Writer::Move& move = writer_->move;
    if (!move.busy || move.opened || move.outcome) {
        return false;
    }
    move.busy = false;
    move.done = nullptr;
    return true;
}

OutputError cannot_open(const OutputBackend& backend, const std::string& name,
                        const OutputError& why) {
    return OutputError{"Cannot open " + std::string(backend.label) + " " +
                       std::string(backend.device_word) + " '" + name + "': " + why.to_text()};
}

std::expected<std::unique_ptr<OutputController>, OutputError> OutputController::open(
    const OutputBackend& backend, const std::string& name) {
    auto opened = backend.open(name);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(OutputError{std::system_category().message(errno)});
    }
    auto writer = std::make_shared<Writer>(backend, std::move(*opened), name, fd);
    return std::make_unique<OutputController>(Key{}, std::move(writer));
}

std::expected<void, OutputError> OutputController::start(Renderer& renderer) {
    if (thread_.joinable()) {
        return std::unexpected(OutputError{"Output stream already started"});
    }
    writer_->stop_requested.store(false);
    try {
        thread_ = std::thread([writer = writer_, &renderer] {
            pthread_setname_np(pthread_self(), "kavro-audio");
            writer->run(renderer);
            // Closed here, not by the owner: a sound server that hangs keeps this thread, which
            // stop() can leave behind, and never the thread that is shutting down.
            writer->close();
            {
                std::lock_guard lock(writer->done_mutex);
                writer->done = true;
            }
            writer->done_cv.notify_all();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(OutputError{e.what()});
    }
    return {};
}

void OutputController::wake() noexcept {
    writer_->wake();
}

bool OutputController::Writer::end_moves(Clock::time_point deadline) {
    std::unique_lock lock(move.mutex);
    // A number no opening thread has: whatever one opens now it closes itself, unused.
    ++move.number;
    move.busy = false;
    move.done = nullptr;
    if (move.opener_ended.wait_until(lock, deadline, [&] { return move.opening == 0; })) {
        return true;
    }
    log::player().warn("Output: a device opened for a move has not answered; leaving it behind");
    return false;
}

bool OutputController::stop() {
    return stop_by(Clock::time_point::max());
}

bool OutputController::stop_by(Clock::time_point deadline) {
    if (!thread_.joinable()) {
        return true;
    }
    // The writer and a move still opening share one bound: each gets what the other left.
    const Clock::time_point bound = std::min(Clock::now() + stop_timeout, deadline);
    writer_->stop_requested.store(true);
    wake();
    std::unique_lock lock(writer_->done_mutex);
    const bool ended = writer_->done_cv.wait_until(lock, bound, [&] { return writer_->done; });
    lock.unlock();
    if (ended) {
        thread_.join();
    } else {
        log::player().error("{} output {} is stuck; leaving its writer behind",
                            writer_->backend().label, writer_->name());
        thread_.detach();
    }
    (void)writer_->end_moves(bound);
    return ended;
}

}  // namespace kavro::audio
