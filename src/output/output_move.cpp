// Moves: the thread that opens the device a move goes to, the writer taking it over from the old
// one (a crossfade where the old device can take back what it queued, a cut otherwise), the old
// device playing out, and withdrawing the moves still opening when the controller stops.
// open_for_move() runs on a short-lived opening thread, take_move(), fade_out_old(), fade_in()
// and retire_if_due() on the writer thread, end_moves() on the owner's. A move's outcome (the
// new name, or an OutputError with the backend's text) is left in Writer::move for the owner.
#include "log/log.hpp"
#include "output/output_writer.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <span>
#include <utility>

namespace kavro::output {
namespace {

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

}  // namespace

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
// idle until playback resumes, and the resume fades in as ever.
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
        if (playing && stream_->abilities().takes_back && stream_->status() == Status::Playing) {
            faded = fade_out_old(renderer, controls.fade_frames);
        }
        if (faded == 0) {
            written_ = was_lost ? heard_ : heard_now();
            if (!was_lost) {
                // Emptied before it is closed: a paused stream behind a sound server's ALSA
                // plugin can otherwise play what it held as it goes.
                stream_->cancel();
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
        const std::int64_t taken = stream_->take_back(static_cast<std::int64_t>(asked));
        assert(taken >= 0 && static_cast<std::uint64_t>(taken) <= asked);
        written_ -= static_cast<std::uint64_t>(taken);
        renderer.heard(heard, false, written_);
    }
    if (written_ - heard > format.sample_rate * move_keep_limit_ms / 1000) {
        return 0;
    }
    const StreamResult<std::size_t> avail = stream_->room();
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
    const std::uint64_t length =
        std::min<std::uint64_t>({fade_frames, n, avail ? static_cast<std::uint64_t>(*avail) : 0});
    if (length == 0) {
        return 0;
    }
    for (std::uint64_t f = 0; f < length; ++f) {
        const float g = fade_out_gain(f, length);
        for (std::size_t ch = 0; ch < channels; ++ch) {
            fading_[f * channels + ch] *= g;
        }
    }
    const auto wrote = stream_->play(fading_.data(), length);
    if (!wrote || *wrote < length) {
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

}  // namespace kavro::output
