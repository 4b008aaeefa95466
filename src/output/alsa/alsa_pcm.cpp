// The ALSA row's stream: configuring the PCM at open, and alsa-lib's states and negative errno
// codes mapped onto PcmStream's neutral ones (SETUP is idle, PREPARED ready, XRUN ran dry, a
// suspend and -EAGAIN their own faults, anything else lost with snd_strerror()'s text).
// open_alsa_pcm() runs on the thread that opens a device (the player thread at start, a move's
// opening thread, the writer thread reopening a lost one); the stream itself on the controller's
// writer thread alone.
#include "output/alsa/alsa_pcm.hpp"

#include <poll.h>

#include "log/log.hpp"
#include "output/alsa/alsa_log.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kavro::output {
namespace {

// Half a second of device buffer in three periods (the fewest ALSA's PulseAudio plugin allows).
// No control waits for the buffer any more (a seek or stop drops it, a pause pauses it, a volume
// change renders it again), so its period only sets how often the writer, and the sound
// server's plugin thread behind the PCM, wake: six times a second, with a third of a second
// still queued at each wake. A wake-up costs much the same whatever it writes, so fewer and
// longer periods cost less: four 125-ms ones had the two threads wake 25 times a second rather
// than 19 (and 20-ms ones cost 1.7 times the CPU of those). The period also sets how often the
// device shows that it plays (a sound server's plugin moves its pointer a period at a time),
// and so how far past a server that hangs the position can run (output_writer.cpp).
constexpr unsigned buffer_time_us = 500'000;
constexpr unsigned period_time_us = buffer_time_us / 3;

OutputError error_from(int code) {
    return OutputError{snd_strerror(code)};
}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const noexcept {
        snd_pcm_drop(pcm);
        snd_pcm_close(pcm);
    }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const noexcept { snd_pcm_hw_params_free(p); }
};
struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* p) const noexcept { snd_pcm_sw_params_free(p); }
};

struct Setup {
    StreamFormat format;
    std::size_t period_frames = 0;
    bool can_pause = false;
};

std::expected<Setup, OutputError> configure(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* raw_hw = nullptr;
    if (int rc = snd_pcm_hw_params_malloc(&raw_hw); rc < 0) {
        return std::unexpected(error_from(rc));
    }
    std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(raw_hw);
    StreamFormat format;
    unsigned rate = format.sample_rate;
    unsigned buffer_time = buffer_time_us;
    unsigned period_time = period_time_us;
    int rc = snd_pcm_hw_params_any(pcm, hw.get());
    if (rc >= 0) {
        rc = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    if (rc >= 0) {
        rc = snd_pcm_hw_params_set_format(pcm, hw.get(), SND_PCM_FORMAT_FLOAT_LE);
    }
    if (rc >= 0) {
        rc = snd_pcm_hw_params_set_channels(pcm, hw.get(), format.channels);
    }
    if (rc >= 0) {
        rc = snd_pcm_hw_params_set_rate_resample(pcm, hw.get(), 1);
    }
    if (rc >= 0) {
        rc = snd_pcm_hw_params_set_rate_near(pcm, hw.get(), &rate, nullptr);
    }
    if (rc >= 0) {
        rc = snd_pcm_hw_params_set_buffer_time_near(pcm, hw.get(), &buffer_time, nullptr);
    }
    if (rc >= 0) {
        rc = snd_pcm_hw_params_set_period_time_near(pcm, hw.get(), &period_time, nullptr);
    }
    if (rc >= 0) {
        rc = snd_pcm_hw_params(pcm, hw.get());
    }
    if (rc < 0) {
        return std::unexpected(error_from(rc));
    }
    format.sample_rate = rate;

    snd_pcm_uframes_t buffer_frames = 0;
    snd_pcm_uframes_t period_frames = 0;
    snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer_frames);
    snd_pcm_hw_params_get_period_size(hw.get(), &period_frames, nullptr);
    format.buffer_frames = buffer_frames;
    snd_pcm_sw_params_t* raw_sw = nullptr;
    if (rc = snd_pcm_sw_params_malloc(&raw_sw); rc < 0) {
        return std::unexpected(error_from(rc));
    }
    std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree> sw(raw_sw);
    rc = snd_pcm_sw_params_current(pcm, sw.get());
    if (rc >= 0) {
        // Started explicitly by the writer, as soon as the first audio is in: a refill after a
        // seek is heard without waiting for a full buffer. The buffer, not the boundary, which
        // would never start it on its own either: a sound server's ALSA plugin takes the
        // threshold as its stream's prebuffer, in bytes, where the boundary wraps to nothing,
        // and the server's stream then runs from the prepare on, so that a first block arriving
        // after the server's block was due is lost. The price: a server stream that ran dry
        // plays again only once full; the writer fills it up when it finds it held
        // (PcmStream::plays_again_when_full()).
        rc = snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), buffer_frames);
    }
    if (rc >= 0) {
        // Wake the writer once a period is free; it then renders the chunks that fit in one go.
        rc = snd_pcm_sw_params_set_avail_min(pcm, sw.get(),
                                             std::max<snd_pcm_uframes_t>(period_frames, 1));
    }
    if (rc >= 0) {
        rc = snd_pcm_sw_params(pcm, sw.get());
    }
    if (rc < 0) {
        return std::unexpected(error_from(rc));
    }
    log::player().debug("ALSA output: {} Hz, buffer {} frames, period {} frames", rate,
                        buffer_frames, period_frames);
    return Setup{format, period_frames, snd_pcm_hw_params_can_pause(hw.get()) == 1};
}

// alsa-lib's negative errno codes as the writer tells failures apart; the code itself goes
// with them for snd_strerror() and snd_pcm_recover().
StreamError fault_from(int code) noexcept {
    switch (code) {
        case -EAGAIN:
        case -EINTR:
            return StreamError{StreamFault::NoRoom, code};
        case -EPIPE:
            return StreamError{StreamFault::RanDry, code};
        case -ESTRPIPE:
            return StreamError{StreamFault::Suspended, code};
        default:
            return StreamError{StreamFault::Lost, code};
    }
}

StreamResult<> done_or_fault(int code) noexcept {
    if (code < 0) {
        return std::unexpected(fault_from(code));
    }
    return {};
}

class AlsaPcm final : public PcmStream {
  public:
    AlsaPcm(PcmPtr pcm, const Setup& setup) : pcm_(std::move(pcm)), setup_(setup) {}

    const StreamFormat& format() const noexcept override { return setup_.format; }
    OutputAbilities abilities() const noexcept override {
        // Nothing queued is taken back through ALSA (no take_back() here).
        return OutputAbilities{
            .holds_when_paused = setup_.can_pause,
            .takes_back = false,
            .shows_progress_ms = static_cast<std::uint16_t>(std::min<std::size_t>(
                setup_.period_frames * 1000 / setup_.format.sample_rate, 1000))};
    }
    // The start threshold is the buffer (configure()).
    bool plays_again_when_full() const noexcept override { return true; }
    Status status() noexcept override {
        switch (snd_pcm_state(pcm_.get())) {
            case SND_PCM_STATE_SETUP:
                return Status::Idle;
            case SND_PCM_STATE_PREPARED:
                return Status::Ready;
            case SND_PCM_STATE_RUNNING:
                return Status::Playing;
            case SND_PCM_STATE_PAUSED:
                return Status::Paused;
            case SND_PCM_STATE_XRUN:
                return Status::RanDry;
            default:
                return Status::Halted;
        }
    }
    std::optional<std::int64_t> delay() noexcept override {
        snd_pcm_sframes_t frames = 0;
        if (snd_pcm_delay(pcm_.get(), &frames) < 0) {
            return std::nullopt;
        }
        return frames;
    }
    StreamResult<std::size_t> room() noexcept override {
        const snd_pcm_sframes_t frames = snd_pcm_avail_update(pcm_.get());
        if (frames < 0) {
            return std::unexpected(fault_from(static_cast<int>(frames)));
        }
        return static_cast<std::size_t>(frames);
    }
    StreamResult<std::size_t> play(const float* samples, std::size_t frames) noexcept override {
        if (idle_) {
            // SETUP takes no frames: prepared first. Kept as a flag, so that a write asks the
            // PCM for nothing more.
            if (auto prepared = done_or_fault(snd_pcm_prepare(pcm_.get())); !prepared) {
                return std::unexpected(prepared.error());
            }
            idle_ = false;
        }
        const snd_pcm_sframes_t n =
            snd_pcm_writei(pcm_.get(), samples, static_cast<snd_pcm_uframes_t>(frames));
        if (n < 0) {
            return std::unexpected(fault_from(static_cast<int>(n)));
        }
        return static_cast<std::size_t>(n);
    }
    StreamResult<> start() noexcept override { return done_or_fault(snd_pcm_start(pcm_.get())); }
    StreamResult<> pause(bool on) noexcept override {
        return done_or_fault(snd_pcm_pause(pcm_.get(), on ? 1 : 0));
    }
    void cancel() noexcept override {
        snd_pcm_drop(pcm_.get());
        idle_ = true;
    }
    StreamResult<> recover(const StreamError& error) noexcept override {
        // Silent: a loss is logged once, by the owner, and not from this thread. Prepares it
        // after an underrun, resumes (or prepares) it after a suspend, and returns any other
        // code as it is.
        return done_or_fault(snd_pcm_recover(pcm_.get(), error.code, 1));
    }
    bool wait_for_room(int wake_fd, int timeout_ms) noexcept override {
        fds_[0] = pollfd{wake_fd, POLLIN, 0};
        const int n = snd_pcm_poll_descriptors(pcm_.get(), fds_.data() + 1,
                                               static_cast<unsigned>(fds_.size() - 1));
        const auto count = static_cast<nfds_t>(1 + std::max(n, 0));
        if (::poll(fds_.data(), count, timeout_ms) <= 0) {
            return false;
        }
        if (count > 1) {
            unsigned short revents = 0;
            snd_pcm_poll_descriptors_revents(pcm_.get(), fds_.data() + 1,
                                             static_cast<unsigned>(count - 1), &revents);
        }
        return (fds_[0].revents & POLLIN) != 0;
    }
    std::string describe(const StreamError& error) const override {
        return error.code < 0 ? snd_strerror(error.code) : std::string(fault_text(error.fault));
    }

  private:
    PcmPtr pcm_;
    Setup setup_;
    // In SETUP, where opening and cancel() leave it: the next play() prepares it.
    bool idle_ = true;
    std::array<pollfd, 16> fds_{};
};

}  // namespace

std::expected<std::unique_ptr<PcmStream>, OutputError> open_alsa_pcm(const std::string& name) {
    route_alsa_errors_to_log();
    snd_pcm_t* raw = nullptr;
    // Non-blocking: the writer waits in its own poll(), together with its wake-up eventfd.
    if (int rc = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        rc < 0) {
        return std::unexpected(error_from(rc));
    }
    PcmPtr pcm(raw);
    auto configured = configure(pcm.get());
    if (!configured) {
        return std::unexpected(configured.error());
    }
    // Configuring leaves it prepared; it rests unprepared until there is audio.
    snd_pcm_drop(pcm.get());
    return std::make_unique<AlsaPcm>(std::move(pcm), *configured);
}

}  // namespace kavro::output
