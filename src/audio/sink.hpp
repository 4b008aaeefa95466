// The sink: a queue of sources that the output device plays one after the other, with a pause
// flag, a volume factor, a speed factor (always 1.0), seeking and the position of
// what has been heard. Each queued source decodes ahead on a thread of its own (DecodeAhead); the
// sink is the device's Renderer, so on the device's writer thread, at every chunk (every 5 ms of
// audio, a control point) it applies the controls, copies decoded samples, applies the volume and
// keeps every sample within full scale.
//
// Positions count what the device reports as heard, not what was handed to it: the samples of
// the playing source heard since it was queued or last seeked, plus the last seek target. A
// source leaves the queue when its last sample has been heard, or at once when the sink is
// cleared or stopped; seeks, stops and cleared sources make the device drop what it still holds.
//
// Threads: every public method is called on the owning thread (the player thread). The owner
// never waits on the writer thread; only try_seek() waits, boundedly, for the source's decode
// thread. Sources are destroyed on their decode threads. No method throws.
//
// Lock discipline: one mutex guards the queue and the shared controls; helpers that need it take
// the held lock as a parameter. The writer holds it only to copy one chunk's samples; each
// DecodeAhead's own lock nests inside it, never the other way round.
#pragma once

#include "audio/output_device.hpp"
#include "audio/source.hpp"
#include "messages/duration.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace kavro::audio {

struct SinkOptions {
    // Upper bound of a seek's wait for the decode thread (a seek may decode a long way).
    std::chrono::milliseconds seek_timeout{10000};
    // How long the sink's end waits for decode threads still inside a source.
    std::chrono::milliseconds decoder_exit_timeout{100};
    // Called on a decode thread when a posted seek (seek(), or a start offset) has its answer,
    // to wake the owner for take_seek_answer(). Must not block.
    std::function<void()> seek_answered;
};

// What the listener hears now, reckoned from the device's last report and its clock since.
struct Heard {
    std::uint64_t id = 0;  // of the source being heard, as given to append(); 0: none is left
    Duration position{};   // where in it
    // Until its last frame has been heard, once all of it is rendered and the device plays.
    std::optional<std::chrono::nanoseconds> until_end;
};

// The answer to a posted seek of the source `id`.
struct SeekAnswer {
    std::uint64_t id = 0;
    Duration target{};
    bool start = false;  // the start offset given to append(), not a seek()
    std::expected<void, SeekError> result;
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

    // Queues the source behind any others; it starts decoding at once, from `start` (a seek
    // answered through take_seek_answer(), only when it fails). Volume, pause flag and speed
    // apply from its first sample. `id` names it in heard() and in seek answers.
    // `gain` is the source's own linear gain (its format's header gain and its normalisation),
    // applied from its first sample, so that it switches on the join's exact sample.
    void append(std::unique_ptr<Source> source, Duration start = {}, std::uint64_t id = 0,
                float gain = 1.0f);
    // Changes the gain of the queued or playing source `id`; unknown ids are ignored.
    void set_gain(std::uint64_t id, float gain);
    // Drops every source behind the one being heard. What the device already holds of them is
    // played again from the sink's copy without them, so the one being heard goes on unbroken.
    void drop_queued();
    // Drops every queued source (the device drops what it still holds of them), then sets the
    // pause flag. Never waits.
    void clear();
    // Drops every queued source at once (so a following append never waits for them, and never
    // plays behind them); the position returns to zero.
    void stop();
    void pause();
    void play();
    bool is_paused() const;
    void set_volume(float volume);
    float volume() const;
    float speed() const;
    // Number of queued sources (the playing one included, until its last sample was heard).
    std::size_t len() const;
    bool empty() const { return len() == 0; }
    // Seeks the playing source on its decode thread and returns its result; success at once
    // when nothing is queued. On success the position becomes the target, and the device drops
    // the old audio and plays from the target.
    std::expected<void, SeekError> try_seek(Duration position);
    // Seeks the source being heard on its decode thread, without waiting: the answer comes
    // through take_seek_answer(). A later seek replaces one not yet begun. False when nothing
    // is queued.
    bool seek(Duration position);
    // The next answer to a seek posted by seek() or append(), once each. On success the
    // position is the target from then on.
    std::optional<SeekAnswer> take_seek_answer();
    // Where the playing source stands in what has been heard.
    Duration position() const;
    Heard heard() const;
    // Waits until every queued source has decoded as far ahead as its buffer allows, or to its
    // end (tests and benchmarks).
    bool wait_decoded(std::chrono::milliseconds timeout) const;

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
