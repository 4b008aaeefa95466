// The ALSA playback backend of OutputDevice: one PCM opened for interleaved 32-bit float
// read/write access (the plug layer converts to whatever the hardware takes), a short device
// buffer so that pause and seek are heard quickly, and a writer thread of our own. Whenever the
// buffer has room the thread renders the 5 ms chunks that fit, one control point each, and
// writes them in one go; while the renderer is idle it pauses the device and rests. Every wait
// on the device is bounded, so stop() returns even when the device hangs.
//
// Threads: open/start/stop/destruction on the owning thread; the writer thread calls the
// renderer. Errors come back as OutputError values carrying alsa-lib's snd_strerror() text.
#pragma once

#include "audio/output_device.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using snd_pcm_t = struct _snd_pcm;

namespace kavro::audio {

class AlsaOutput final : public OutputDevice {
  public:
    // Opens the named PCM for playback and configures it (48000 Hz, 2 channels, float).
    static std::expected<std::unique_ptr<AlsaOutput>, OutputError> open(const std::string& name);

    ~AlsaOutput() override;
    AlsaOutput(const AlsaOutput&) = delete;
    AlsaOutput& operator=(const AlsaOutput&) = delete;

    StreamFormat format() const override { return format_; }
    std::expected<void, OutputError> start(Renderer& renderer) override;
    void stop() override;

    const std::string& name() const { return name_; }

    struct PcmCloser {
        void operator()(snd_pcm_t* pcm) const noexcept;
    };
    using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

    struct Setup {
        StreamFormat format;
        std::size_t wake_frames = 0;    // room in the buffer that wakes the writer
        std::size_t buffer_frames = 0;  // the device buffer
        bool can_pause = false;
    };
    // Only open() can make a key; the constructor is public for std::make_unique.
    class Key {
        friend class AlsaOutput;
        Key() = default;
    };
    AlsaOutput(Key, PcmPtr pcm, std::string name, Setup setup);

  private:
    static std::expected<Setup, OutputError> configure(snd_pcm_t* pcm);
    void run(Renderer& renderer);
    // Holds the device while the renderer is idle; false once the device is gone.
    bool rest(Renderer& renderer);
    // How many chunks fit in the device buffer now (at most max_chunks); 0 after a bounded
    // wait for room; nullopt once the device is gone.
    std::optional<std::size_t> writable_chunks(std::size_t max_chunks);
    // Writes all frames unless stop() is asked for; false once the device is gone.
    bool write_frames(const float* samples, std::size_t frames);

    PcmPtr pcm_;
    std::string name_;
    StreamFormat format_;
    Setup setup_;
    std::atomic<bool> stop_requested_{false};
    std::thread writer_;
};

// Routes alsa-lib's own error printing into the player's log at debug level; standard error is
// kept for our log lines alone. Idempotent.
void route_alsa_errors_to_log();

}  // namespace kavro::audio
