// The writer loop and the played-position clock: what the writer thread does between two
// wake-ups (serves the renderer's controls, rests, resumes, fills and starts the device) and how
// far the listener has got by what the device says and shows. Called on the writer thread only,
// which alone uses the stream; the owner's thread only starts and stops it. A device failure
// comes back as the stream's StreamError from fill() and resume(), which run() hands to lose().
#include <poll.h>
#include <unistd.h>

#include "output/elapsed_frames.hpp"
#include "output/output_writer.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

namespace kavro::output {
namespace {

// While a source has nothing decoded yet, the writer tops the device up with silence whenever
// less than this is queued, so that the device never runs dry and control points go on.
constexpr unsigned low_water_ms = 20;
// Silence written ahead of the first audio of a device started afresh (from idle). A sound server
// may let the first block of a new stream go unheard (on the test device one 5-ms block in five to
// ten starts); this is what it then loses instead of the start of a track. Not after a seek in
// a stream that was playing: there every seek would be heard that much later, for a block that
// is lost seldom, and then from a target that fades in.
constexpr unsigned priming_ms = 10;
// How long an emptied device waits for the first audio of a track or of a seek before it starts
// on silence. Silence queued ahead of that audio would be heard as delay; once this has passed
// the source is taken as stalled and the device plays on silence so that time goes on.
constexpr auto first_audio_wait = std::chrono::milliseconds(100);
// A playing device that takes nothing for this long is lost, as one that fails is: a sound
// server that hangs instead of dying. Counted from the last time it took frames.
constexpr auto stall_limit = std::chrono::seconds(1);
// A playing device that may hold what it has until it is full (PcmStream::plays_again_when_full())
// and neither took frames nor played any by its delay for this many of its intervals of showing
// progress, while the renderer had nothing more than silence for it, is taken to hold them: one
// interval may pass without a sign from a device that plays.
constexpr int held_after_intervals = 2;
// How often the writer sees to the old device of a move while it plays out.
constexpr int retire_poll_ms = 5;

}  // namespace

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
        StreamResult<> done = device_paused_ ? resume(renderer) : StreamResult<>{};
        if (done) {
            done = fill(renderer);
        }
        if (!done) {
            lose(renderer, done.error());
        }
    }
}

// What the device has played by `now` as its delay says, never ahead of its clock.
std::uint64_t OutputController::Writer::estimate(Status status, Clock::time_point now) {
    std::int64_t delay = 0;
    if (status != Status::RanDry) {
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
    const Status status = stream_->status();
    const auto now = Clock::now();
    std::uint64_t heard = estimate(status, now);
    if (status != Status::RanDry) {
        // A device that stopped without failing (a sound server that hangs) may say that it
        // played on, or say nothing new: only what it has shown that it plays counts. One
        // that ran dry played everything.
        heard = std::min(heard, trusted_until(now));
    }
    heard_ = std::max(heard_, heard);
    if (status == Status::Playing) {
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
    if (device_paused_ || lead_ > 0 || stream_->status() != Status::Playing) {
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
    const std::uint64_t played = estimate(stream_->status(), now);
    progress_frame_ = std::max(heard_, played > since ? played - since : 0);
    progress_at_ = at;
}

// Of what the device has room for, what the writer may give it: a reopened device may hold
// more than the renderer keeps for repeating, and never gets more.
std::size_t OutputController::Writer::room(std::size_t avail) const {
    const std::size_t device_buffer = stream_->format().buffer_frames;
    const std::size_t queued = device_buffer - std::min(avail, device_buffer);
    return queued < format.buffer_frames ? std::min(avail, format.buffer_frames - queued) : 0;
}

void OutputController::Writer::start_clock(Clock::time_point now) {
    clock_running_ = true;
    clock_time_ = now;
    clock_frame_ = heard_;
}

// Throws away what the device holds and leaves it idle until new audio is there to write (the
// first play() readies it then); returns the frames heard.
//
// A ready device is not necessarily a still one: a sound server's stream behind the device may
// be created as it is readied and start its clock at once, so everything written later would be
// placed as if written then, and the listener would miss the start of the next track by as long
// as the device sat ready. Idle, nothing runs until the first write.
// With `seek`, the new audio continues a track that was playing (see priming_ms).
std::uint64_t OutputController::Writer::discard_queued(bool seek) {
    const std::uint64_t heard = heard_now();
    skip_priming_ = seek && !device_paused_ && stream_->status() == Status::Playing;
    clock_running_ = false;
    first_audio_due_ = Clock::now() + first_audio_wait;
    device_paused_ = false;
    written_ = heard;
    if (stream_->status() != Status::Idle) {
        stream_->cancel();
    }
    return heard;
}

// Has the renderer render again what the device has not played yet: on a stream that can take
// it back, from the first frame it could not (the device plays on without a break); otherwise
// from the frame being heard, after a cancel.
void OutputController::Writer::take_back_queued(Renderer& renderer) {
    const Status status = stream_->status();
    if (!stream_->abilities().takes_back || status == Status::Idle || status == Status::RanDry) {
        const std::uint64_t heard = discard_queued();
        renderer.heard(heard, false, heard);
        return;
    }
    const std::uint64_t heard = heard_now();
    const std::int64_t taken = stream_->take_back(static_cast<std::int64_t>(written_ - heard));
    assert(taken >= 0 && static_cast<std::uint64_t>(taken) <= written_ - heard);
    written_ -= static_cast<std::uint64_t>(taken);
    const std::uint64_t now_heard = heard_now();
    renderer.heard(now_heard, false, plays_to(now_heard));
}

void OutputController::Writer::rest(Renderer& renderer, bool paused) {
    // What plays after a rest starts afresh, a seek made before it or not.
    skip_priming_ = false;
    const Status status = stream_->status();
    if (status != Status::Idle && !device_paused_) {
        if (paused && stream_->abilities().holds_when_paused && status == Status::Playing) {
            const std::uint64_t heard = heard_now();
            // One that holds nothing unheard (a pause that faded out and was heard) is emptied
            // instead: paused, it would resume on whatever it played meanwhile, or behind it.
            if (written_ > heard && stream_->pause(true)) {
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

// Returns nothing, or the failure that lost the device.
StreamResult<> OutputController::Writer::resume(Renderer& renderer) {
    device_paused_ = false;
    // Nothing was expected of it while paused.
    took_at_ = Clock::now();
    if (stream_->pause(false)) {
        start_clock(Clock::now());
        return {};
    }
    // The frames it held are played again from the renderer's copy, on the stream left idle.
    stream_->cancel();
    written_ = heard_;
    renderer.heard(heard_, false, heard_);
    return {};
}

// Returns nothing, or the failure that lost the device.
StreamResult<> OutputController::Writer::fill(Renderer& renderer) {
    const std::size_t channels = format.channels;
    const std::size_t chunk = format.chunk_frames();
    // Idle (see discard_queued()): empty, and readied only once there is audio to write.
    const bool idle = stream_->status() == Status::Idle;
    const StreamResult<std::size_t> avail =
        idle ? StreamResult<std::size_t>{stream_->format().buffer_frames} : stream_->room();
    if (!avail) {
        if (auto recovered = stream_->recover(avail.error()); !recovered) {
            return recovered;  // what stands in the way now, not the failure it could not get past
        }
        clock_running_ = false;
        const auto now = Clock::now();
        progressed(now, now);
        const std::uint64_t heard = heard_now();
        renderer.heard(heard, false, heard);
        return {};
    }
    const std::size_t room = this->room(*avail);
    const std::size_t device_buffer = stream_->format().buffer_frames;
    const std::size_t queued = device_buffer - std::min(*avail, device_buffer);
    const auto now = Clock::now();
    const bool running = stream_->status() == Status::Playing;
    if (!running) {
        progressed(now, now);
    } else if (room >= chunk) {
        progressed(now, std::min(now, stream_->took_frames_at().value_or(now)));
    }
    if (running && now - progress_at_ >= stall_limit) {
        return std::unexpected(StreamError{StreamFault::Stalled});
    }
    // Read afresh, once progress is read: the writer may have slept for longer than the device may
    // stay quiet.
    const std::uint64_t heard_before = running ? heard_now() : heard_;
    if (!running || *avail > room_left_ || heard_before != heard_when_took_) {
        took_at_ = now;
        heard_when_took_ = heard_before;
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
            return {};
        }
        first_audio_due_.reset();
    }
    // A device that holds the last frames it was given without playing them (a sound server
    // that ran its stream dry and waits for it to be full again; the room it leaves does not
    // show that) is filled up with silence behind them, to the last frame it has room for:
    // silence to the low-water mark alone would never have those frames played, the end of a
    // track never heard. Only once the renderer has nothing but silence to give, so that no
    // audio is queued behind it.
    const auto held_limit = held_after_intervals * std::chrono::milliseconds(std::max<int>(
                                                       stream_->abilities().shows_progress_ms, 5));
    const bool fill_up = starving && running && stream_->plays_again_when_full() &&
                         written_ > heard_ && now - took_at_ >= held_limit;
    if (starving) {
        // Nothing decoded yet: keep the device from running dry with silence, a little at a
        // time, so that audio arriving soon is not queued behind much of it. One that would
        // then hold what follows counts what its delay says it holds: the room it leaves may lag
        // (a sound server's plugin shows room a period at a time), and running dry costs more.
        std::size_t holds = queued;
        if (running && stream_->plays_again_when_full()) {
            const std::int64_t delay = stream_->delay().value_or(static_cast<std::int64_t>(queued));
            holds = std::min(queued, static_cast<std::size_t>(std::max<std::int64_t>(delay, 0)));
        }
        while (fill_up ? n < room : holds + n < low_water && n + chunk <= room) {
            const std::size_t rest = std::min(chunk - n % chunk, room - n);
            const std::size_t got = renderer.render(
                std::span(staging_).subspan(n * channels, rest * channels), written_ + n, true);
            n += got;
            if (got < rest) {
                // A control changed since they were read: back to the loop, which reads them.
                break;
            }
        }
    }
    std::size_t given = 0;
    if (n > 0) {
        if (fade_in_frames_ > 0) {
            fade_in(n);
        }
        if (idle) {
            auto primed = prime();
            if (!primed) {
                return std::unexpected(primed.error());
            }
            given = *primed;
        }
        const std::uint64_t before = written_;
        auto wrote = write_frames(staging_.data(), n);
        given += static_cast<std::size_t>(written_ - before);
        if (fade_in_frames_ > 0 && written_ >= fade_in_from_ + fade_in_frames_) {
            fade_in_frames_ = 0;
        }
        if (!wrote) {
            return wrote;
        }
    }
    room_left_ = *avail - std::min(given, *avail);
    if (stream_->status() == Status::Ready && written_ > heard_ && Clock::now() >= start_at_ &&
        stream_->start()) {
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
    return {};
}

// Primes an idle device with silence, which readies it, but after a seek in a stream that was
// playing (see priming_ms): there the first frames played ready it. The silence is none of the
// renderer's frames, so it is not counted as written: while it plays, the device's delay makes
// what is heard lag by at most its length, which is what the listener hears too. Returns the
// frames of silence the device took, or the failure that lost the device.
StreamResult<std::size_t> OutputController::Writer::prime() {
    if (std::exchange(skip_priming_, false)) {
        return 0;
    }
    const std::size_t frames = priming_.size() / format.channels;
    auto n = stream_->play(priming_.data(), frames);
    if (!n) {
        if (auto recovered = stream_->recover(n.error()); !recovered) {
            return std::unexpected(recovered.error());
        }
        return 0;
    }
    return *n;
}

// Returns nothing, or the failure that lost the device. Frames it did not take are rendered
// again from the renderer's copy.
StreamResult<> OutputController::Writer::write_frames(const float* samples, std::size_t frames) {
    std::size_t done = 0;
    StreamResult<> outcome;
    for (int attempts = 0; done < frames && attempts < 3; ++attempts) {
        const auto n = stream_->play(samples + done * format.channels, frames - done);
        if (n) {
            done += *n;
            continue;
        }
        if (n.error().fault == StreamFault::NoRoom) {
            break;
        }
        if (outcome = stream_->recover(n.error()); !outcome) {
            break;
        }
    }
    written_ += done;
    return outcome;
}

void OutputController::Writer::wait(int timeout_ms, bool with_device) {
    bool woken = false;
    if (with_device) {
        woken = stream_->wait_for_room(wake_fd, timeout_ms);
    } else {
        pollfd fd{wake_fd, POLLIN, 0};
        woken = ::poll(&fd, 1, timeout_ms) > 0 && (fd.revents & POLLIN) != 0;
    }
    if (woken) {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto taken = ::read(wake_fd, &value, sizeof value);
    }
}

}  // namespace kavro::output
