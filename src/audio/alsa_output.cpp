#include "audio/alsa_output.hpp"

#include <pthread.h>

#include "log/log.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace kavro::audio {
namespace {

// Twenty chunks of device buffer: enough to ride out a busy moment, short enough that a pause or
// a seek is heard within a tenth of a second. Two periods: a sound server behind the PCM wakes us
// (and itself) far less often than with 5 ms periods, at the same latency. Halving the buffer
// cost about a third more CPU in playback on the test device for no audible gain.
constexpr unsigned buffer_time_us = 100'000;
constexpr unsigned period_time_us = 50'000;
// Each wait for room in the buffer is bounded, so stop() is noticed even if the device hangs.
constexpr int wait_timeout_ms = 100;
// How often a resting device looks at its stop request; new work wakes it at once.
constexpr auto idle_poll = std::chrono::milliseconds(100);

void alsa_error_handler(const char* file, int line, const char* function, int err, const char* fmt,
                        ...) {
    auto& logger = log::player();
    if (!logger.should_log(spdlog::level::debug)) {
        return;
    }
    std::array<char, 512> text{};
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);
    if (err != 0) {
        logger.debug("alsa-lib {}:{} ({}) {}: {}", file ? file : "?", line,
                     function ? function : "?", text.data(), snd_strerror(err));
    } else {
        logger.debug("alsa-lib {}:{} ({}) {}", file ? file : "?", line, function ? function : "?",
                     text.data());
    }
}

OutputError error_from(int code) {
    return OutputError{snd_strerror(code)};
}

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const noexcept { snd_pcm_hw_params_free(p); }
};
struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* p) const noexcept { snd_pcm_sw_params_free(p); }
};

}  // namespace

std::expected<AlsaOutput::Setup, OutputError> AlsaOutput::configure(snd_pcm_t* pcm) {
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
    snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer_frames);
    snd_pcm_sw_params_t* raw_sw = nullptr;
    if (rc = snd_pcm_sw_params_malloc(&raw_sw); rc < 0) {
        return std::unexpected(error_from(rc));
    }
    std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree> sw(raw_sw);
    const auto chunk = static_cast<snd_pcm_uframes_t>(format.chunk_frames());
    const snd_pcm_uframes_t wake_frames = std::max(chunk, buffer_frames / 2);
    rc = snd_pcm_sw_params_current(pcm, sw.get());
    if (rc >= 0) {
        // Start once the buffer is nearly full, so the first chunks do not underrun at once.
        rc = snd_pcm_sw_params_set_start_threshold(
            pcm, sw.get(), buffer_frames > chunk ? buffer_frames - chunk : 1);
    }
    if (rc >= 0) {
        // Wake when half the buffer is free and render the chunks that fit in one go: each
        // chunk is still a control point of the audio, but an idle stream costs a few wake-ups
        // a second instead of one per chunk.
        rc = snd_pcm_sw_params_set_avail_min(pcm, sw.get(), wake_frames);
    }
    if (rc >= 0) {
        rc = snd_pcm_sw_params(pcm, sw.get());
    }
    if (rc < 0) {
        return std::unexpected(error_from(rc));
    }
    log::player().debug("ALSA output: {} Hz, buffer {} frames", rate, buffer_frames);
    return Setup{format, wake_frames, buffer_frames, snd_pcm_hw_params_can_pause(hw.get()) == 1};
}

void route_alsa_errors_to_log() {
    snd_lib_error_set_handler(&alsa_error_handler);
}

void AlsaOutput::PcmCloser::operator()(snd_pcm_t* pcm) const noexcept {
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
}

AlsaOutput::AlsaOutput(Key, PcmPtr pcm, std::string name, Setup setup)
    : pcm_(std::move(pcm)), name_(std::move(name)), format_(setup.format), setup_(setup) {}

AlsaOutput::~AlsaOutput() {
    stop();
}

std::expected<std::unique_ptr<AlsaOutput>, OutputError> AlsaOutput::open(const std::string& name) {
    route_alsa_errors_to_log();
    snd_pcm_t* raw = nullptr;
    // Non-blocking, so that every wait on the device goes through a bounded snd_pcm_wait.
    if (int rc = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        rc < 0) {
        return std::unexpected(error_from(rc));
    }
    PcmPtr pcm(raw);
    auto configured = configure(pcm.get());
    if (!configured) {
        return std::unexpected(configured.error());
    }
    return std::make_unique<AlsaOutput>(Key{}, std::move(pcm), name, *configured);
}

std::expected<void, OutputError> AlsaOutput::start(Renderer& renderer) {
    if (writer_.joinable()) {
        return std::unexpected(OutputError{"Output stream already started"});
    }
    stop_requested_.store(false);
    try {
        writer_ = std::thread([this, &renderer] {
            pthread_setname_np(pthread_self(), "kavro-audio");
            run(renderer);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(OutputError{e.what()});
    }
    return {};
}

void AlsaOutput::stop() {
    stop_requested_.store(true);
    if (writer_.joinable()) {
        writer_.join();
    }
}

void AlsaOutput::run(Renderer& renderer) {
    const std::size_t chunk_frames = format_.chunk_frames();
    const std::size_t chunk_samples = format_.chunk_samples();
    // The chunks rendered between two wake-ups go to the device in one write: every chunk is a
    // control point, but the device (and a sound server behind it) sees few large writes.
    const std::size_t max_chunks = std::max<std::size_t>(1, setup_.wake_frames / chunk_frames);
    std::vector<float> staging(max_chunks * chunk_samples);
    const auto chunk_time =
        std::chrono::microseconds(1'000'000 * chunk_frames / format_.sample_rate);
    bool device_ok = true;
    auto next = std::chrono::steady_clock::now();
    // Silence rendered since the renderer went idle; once it fills the device buffer twice over
    // the last sound has played out and the device can rest.
    std::size_t idle_frames = 0;
    const std::size_t idle_after_frames = 2 * setup_.buffer_frames;
    while (!stop_requested_.load()) {
        if (!device_ok) {
            // With the device gone, keep rendering at the audio's own pace: the sink's control
            // points go on, so its owner never waits on a device that will not come back.
            renderer.render(std::span(staging).first(chunk_samples));
            next += chunk_time;
            std::this_thread::sleep_until(next);
            continue;
        }
        if (idle_frames >= idle_after_frames) {
            idle_frames = 0;
            if (!rest(renderer)) {
                device_ok = false;
                log::player().warn("ALSA output {} failed; discarding audio from now on", name_);
                next = std::chrono::steady_clock::now();
            }
            continue;
        }
        auto chunks = writable_chunks(max_chunks);
        if (!chunks) {
            device_ok = false;
            log::player().warn("ALSA output {} failed; discarding audio from now on", name_);
            next = std::chrono::steady_clock::now();
            continue;
        }
        const bool was_idle = renderer.idle();
        for (std::size_t i = 0; i < *chunks; ++i) {
            renderer.render(std::span(staging).subspan(i * chunk_samples, chunk_samples));
        }
        idle_frames = was_idle && renderer.idle() ? idle_frames + *chunks * chunk_frames : 0;
        if (*chunks > 0 && !write_frames(staging.data(), *chunks * chunk_frames)) {
            device_ok = false;
            log::player().warn("ALSA output {} failed; discarding audio from now on", name_);
            next = std::chrono::steady_clock::now();
        }
    }
}

bool AlsaOutput::rest(Renderer& renderer) {
    // Pausing keeps the buffered silence and, behind a sound server, the stream itself; a
    // device that cannot pause is stopped and prepared again.
    const bool paused = setup_.can_pause && snd_pcm_pause(pcm_.get(), 1) == 0;
    if (!paused) {
        snd_pcm_drop(pcm_.get());
    }
    while (!stop_requested_.load() && !renderer.wait_busy(idle_poll)) {
    }
    if (paused && snd_pcm_pause(pcm_.get(), 0) == 0) {
        return true;
    }
    snd_pcm_drop(pcm_.get());
    return snd_pcm_prepare(pcm_.get()) == 0;
}

std::optional<std::size_t> AlsaOutput::writable_chunks(std::size_t max_chunks) {
    const std::size_t chunk_frames = format_.chunk_frames();
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
    if (avail < 0) {
        if (snd_pcm_recover(pcm_.get(), static_cast<int>(avail), 1) < 0) {
            return std::nullopt;
        }
        return 0;
    }
    if (static_cast<std::size_t>(avail) >= chunk_frames) {
        return std::min(max_chunks, static_cast<std::size_t>(avail) / chunk_frames);
    }
    // A time-out returns to the loop, which looks at stop_requested_.
    if (int rc = snd_pcm_wait(pcm_.get(), wait_timeout_ms); rc < 0) {
        if (snd_pcm_recover(pcm_.get(), rc, 1) < 0) {
            return std::nullopt;
        }
    }
    return 0;
}

bool AlsaOutput::write_frames(const float* samples, std::size_t frames) {
    std::size_t written = 0;
    while (written < frames) {
        if (stop_requested_.load()) {
            return true;
        }
        snd_pcm_sframes_t n = snd_pcm_writei(pcm_.get(), samples + written * format_.channels,
                                             static_cast<snd_pcm_uframes_t>(frames - written));
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        int rc = static_cast<int>(n);
        if (n == 0 || n == -EAGAIN) {
            rc = snd_pcm_wait(pcm_.get(), wait_timeout_ms);
            if (rc >= 0) {
                continue;  // room in the buffer, or a time-out to look at stop_requested_
            }
        }
        // Underrun or suspend: prepare the device again and go on with the rest.
        if (snd_pcm_recover(pcm_.get(), rc, 1) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace kavro::audio
