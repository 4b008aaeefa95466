// The sink: a queue of sources that the output device plays one after the other, with a pause
// flag, a stopped mark, a volume factor, a speed factor (always 1.0), one pending seek request and
// the current position. It is the device's Renderer: on the writer thread, at every chunk (every
// 5 ms of audio, a control point) it applies the controls to the playing source and pulls the
// next block of samples from it, converting rate and channel count where they differ from the
// device.
//
// Threads: every public method is called on the owning thread (the player thread). The controls
// are shared with the writer thread; the owner blocks on it only in clear(), append() after
// stop(), and try_seek(), each wait bounded so that a dead device cannot hang the owner. No
// method throws.
#pragma once

#include "audio/output_device.hpp"
#include "audio/source.hpp"
#include "messages/duration.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>

namespace kavro::audio {

struct SinkOptions {
    // Upper bound of each wait on the writer thread (clear, append after stop). A seek may
    // decode a long way, so it gets its own, larger bound.
    std::chrono::milliseconds control_timeout{2000};
    std::chrono::milliseconds seek_timeout{60000};
};

class Sink {
  public:
    // Creates the sink on `device` and starts the device's writer thread with it. The device
    // must outlive the sink; the sink's destructor stops the device's writer thread.
    static std::expected<std::unique_ptr<Sink>, OutputError> create(OutputDevice& device,
                                                                    SinkOptions options = {});
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // If the stopped mark is set, waits until no source is queued, then clears the mark. Queues
    // the source behind any others; volume, pause flag and speed apply from its first sample.
    void append(std::unique_ptr<Source> source);
    // Marks every queued source for skipping and waits until the writer thread has dropped them
    // all, then sets the pause flag. Returns at once (after setting the flag) when empty.
    void clear();
    // Sets the stopped mark: the writer thread ends the playing source at its next control point
    // and sets the position to zero.
    void stop();
    void pause();
    void play();
    bool is_paused() const;
    void set_volume(float volume);
    float volume() const;
    float speed() const;
    // Number of queued sources (the playing one included).
    std::size_t len() const;
    bool empty() const { return len() == 0; }
    // Posts a seek and waits until the playing source has carried it out at its next control
    // point (also while paused); returns its result. Success at once when nothing is queued. On
    // success the position becomes the target.
    std::expected<void, SeekError> try_seek(Duration position);
    // Where the playing source stands: samples taken since it was queued or last seeked,
    // divided by rate × channels, plus the last seek target.
    Duration position() const;

    class Impl;
    // Only create() can make a key; the constructor is public for std::make_unique.
    class Key {
        friend class Sink;
        Key() = default;
    };
    Sink(Key, std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::audio
