// The ALSA playback backend of OutputDevice: one PCM opened non-blocking for interleaved 32-bit
// float read/write access (the plug layer converts to whatever the hardware takes) and a writer
// thread of our own.
//
// The writer sleeps in poll() on the PCM's descriptors and an eventfd, so it wakes when the
// device has room for a period, or at once when the renderer's controls change (wake()). Since
// every control acts on the device at once (a seek or stop drops what it holds, a pause pauses
// it, a volume change has it rendered again), the device buffer no longer delays what is heard,
// and it is sized for low CPU instead: see alsa_output.cpp. While paused, or with nothing to
// play, the device rests (paused or stopped) and the writer sleeps until woken.
//
// A PCM that fails beyond snd_pcm_recover(), or that takes nothing for a second while playing, is
// lost: the writer closes it, keeps serving the controls without rendering, and reopens the same
// name every 500 ms (every 2 s once it has been gone for 10 s). Once it opens at the same rate and
// channel count, the frames that had not been heard are played again and playback goes on.
//
// move_to() opens another PCM on a short-lived thread of its own (a sound server that is slow to
// answer keeps that thread, never the owner's or the writer's) and hands it to the writer, which
// closes the old one at its next control point and goes on as after a loss: the frames the old
// PCM had not played are played on the new one. The lost-device handling then follows the new
// name.
//
// Threads: open/start/stop/move_to/take_move/destruction on the owning thread; the writer thread
// calls the renderer; wake() from any thread. Errors come back as OutputError values carrying
// alsa-lib's snd_strerror() text.
#pragma once

#include "audio/output_device.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using snd_pcm_t = struct _snd_pcm;

namespace kavro::audio {

class AlsaOutput final : public OutputDevice {
  public:
    // Opens the named PCM for playback and configures it (48000 Hz, 2 channels, float).
    static std::expected<std::unique_ptr<AlsaOutput>, OutputError> open(const std::string& name);

    ~AlsaOutput() override;
    AlsaOutput(const AlsaOutput&) = delete;
    AlsaOutput& operator=(const AlsaOutput&) = delete;

    StreamFormat format() const override;
    std::expected<void, OutputError> start(Renderer& renderer) override;
    void wake() noexcept override;
    bool stop() override;
    std::optional<OutputChange> take_change() override;
    std::string name() const override;
    bool move_to(const std::string& name, std::function<void()> done) override;
    std::optional<std::expected<std::string, OutputError>> take_move() override;
    // No: a prepared PCM starts with priming silence, and one behind a sound server is a new
    // stream, heard 30 to 50 ms after the old one was cut off.
    bool rerenders_seamlessly() const override { return false; }

    struct PcmCloser {
        void operator()(snd_pcm_t* pcm) const noexcept;
    };
    using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

    // The PCM, the eventfd and everything the writer thread uses, shared with that thread so
    // that a writer stuck inside the device can be left behind without touching freed memory.
    struct Writer;
    // Only open() can make a key; the constructor is public for std::make_unique.
    class Key {
        friend class AlsaOutput;
        Key() = default;
    };
    AlsaOutput(Key, std::shared_ptr<Writer> writer);

  private:
    std::shared_ptr<Writer> writer_;
    std::thread thread_;
    // The writer's health changes handed to the owner so far.
    std::uint64_t seen_losses_ = 0;
    std::uint64_t seen_restores_ = 0;
};

// Routes alsa-lib's own error printing into the player's log at debug level; standard error is
// kept for our log lines alone. Idempotent.
void route_alsa_errors_to_log();

}  // namespace kavro::audio
