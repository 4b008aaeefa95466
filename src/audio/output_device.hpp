// An audio output device with a writer thread of its own. The device asks a Renderer for one
// chunk at a time (5 ms of audio at the device's format) and writes it to the hardware, so every
// chunk boundary is a control point for whoever renders.
//
// Threads: open/start/stop/destruction on the owning thread (the player thread); render() is
// called on the device's writer thread only. Errors come back as OutputError values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>

namespace kavro::audio {

struct StreamFormat {
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    // Frames per chunk: 5 ms at the rate.
    std::size_t chunk_frames() const { return sample_rate / 200; }
    std::size_t chunk_samples() const { return chunk_frames() * channels; }
};

struct OutputError {
    std::string message;  // the backend's own description
    const std::string& to_text() const { return message; }
};

class Renderer {
  public:
    virtual ~Renderer() = default;
    // Fills the whole chunk with interleaved samples at the device format. Called on the writer
    // thread; must not block for long, allocate in steady state, or throw.
    virtual void render(std::span<float> chunk) noexcept = 0;
    // True while there is nothing to play and nobody waits for a control point. A device may
    // then stop its hardware after the last sound has played out, and look back every few
    // milliseconds instead of rendering silence. Called on the writer thread.
    virtual bool idle() const noexcept { return false; }
    // Waits up to `timeout` for the renderer to stop being idle; true when it has. Called on the
    // writer thread while the device rests, so an idle player costs no periodic wake-ups.
    virtual bool wait_busy(std::chrono::milliseconds timeout) noexcept {
        std::this_thread::sleep_for(timeout);
        return !idle();
    }
};

class OutputDevice {
  public:
    virtual ~OutputDevice() = default;
    virtual StreamFormat format() const = 0;
    // Starts the writer thread, which calls renderer.render() until stop(). The renderer must
    // outlive the running thread.
    virtual std::expected<void, OutputError> start(Renderer& renderer) = 0;
    // Stops and joins the writer thread; safe to call twice. Bounded: never waits on a dead
    // device for longer than its write time-out.
    virtual void stop() = 0;
};

// Opens the system's default playback device, falling back to the other playback PCMs listed by
// ALSA's device hints. 48000 Hz, 2 channels, 32-bit float.
std::expected<std::unique_ptr<OutputDevice>, OutputError> open_default_output();
// Opens the named playback device (any ALSA PCM name), without fall-backs; the error text names
// the device.
std::expected<std::unique_ptr<OutputDevice>, OutputError> open_output(const std::string& name);

}  // namespace kavro::audio
