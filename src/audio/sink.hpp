// The sink: a queue of sources that the output device plays one after the other, with a pause
// flag, a volume factor, a playback speed (the pitch kept), seeking and the position of what has
// been heard. Each queued source decodes ahead on a thread of its own (DecodeAhead); the
// sink is the device's Renderer, so on the device's writer thread, at every chunk (every 5 ms of
// audio, a control point) it applies the controls, copies decoded samples, and passes them
// through its one gain stage, which keeps every sample within full scale.
//
// The gain stage multiplies each frame by volume x normalisation gain (the source's own, from its
// first sample, so it switches at the exact join of two sources) x fade. Every change of them is
// a ramp of the fade length (SinkOptions::fade) on the device's frame timeline, from the gain
// reached where it starts, so that none is a step. Pause, play, seek and stop start where the
// listener is when they arrive (the device drops what it holds and renders it again); a volume
// or gain change of the source being heard starts at the first frame not given to the device
// yet, since a drop would cut what is heard and leave a gap on devices that restart a stream
// for it (the change is then heard as late as the device buffer is long). With a fade,
// pause fades out and then pauses the device, play fades in, a seek crossfades the old position
// into the target (equal power, over one fade, from about where the listener is; on a device
// that cannot render again without a break the old position is cut and the target fades in),
// and stop or clear fade out what was playing (a source appended after them starts unfaded at
// its first sample). A fade of zero keeps the hard cuts.
//
// The speed: each source decodes at it on its decode thread (DecodeAhead, stretched there away
// from 1.0, so the writer only ever copies samples and at 1.0 nothing changes at all). A change
// while playing is decoded again from a point not heard yet, and the writer goes over to it
// with a crossfade over the fade length (SpeedSwitch): on a device that renders again without
// a break, from about where the listener is; on any other, after what it holds, as a volume
// change. While paused it is decoded again from where the listener is, as a seek.
//
// Positions count what the device reports as heard, not what was handed to it: the samples of
// the playing source heard since it was queued or last seeked, in track time (each one `speed`
// samples of the track, less what the stretcher trails by), plus the last seek target. A
// source leaves the queue when its last sample has been heard, or at once when the sink is
// cleared or stopped; seeks, stops and cleared sources make the device drop what it still holds.
// Faded samples are heard samples and count.
//
// Threads: every public method is called on the owning thread (the player thread). The owner
// never waits on the writer thread (the waits tests need are in sink_test_access.hpp, which
// block). Sources are destroyed on their decode threads. No method throws.
//
// Lock discipline: one mutex guards the queue and the shared controls; helpers that need it take
// the held lock as a parameter. The writer holds it only to copy one chunk's samples and work out
// their gains; each DecodeAhead's own lock nests inside it, never the other way round.
#pragma once

#include "audio/source.hpp"
#include "messages/duration.hpp"
#include "output/output_device.hpp"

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
    // and as audio at a new speed comes in, to wake the owner for take_seek_answer(). Must not
    // block. Without it a speed change is gone over to where the device renders, not earlier.
    std::function<void()> seek_answered;
    // Length of every fade and gain ramp; zero cuts hard (pause, seek and stop as steps).
    std::chrono::milliseconds fade{0};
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
    // Ownership at the end: the destructor first detaches the device from the decode threads
    // (which may outlive the sink, and then wake nobody), then stops the writer. A writer stuck
    // in the device keeps the sink's implementation alive for good (it is left behind, not
    // destroyed), since that writer may still render from it once the device lets it go; the
    // device object itself may then be destroyed by its owner, as the writer's own state is
    // shared with its thread.
    static std::expected<std::unique_ptr<Sink>, output::OutputError> create(
        output::OutputDevice& device, SinkOptions options = {});
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    // What the destructor does, each wait given up at `deadline` when that comes first (a
    // shutdown whose stages share one bound): the writer is stopped (left behind when stuck), then
    // the sources are let go (decode threads still inside one left behind). Nothing else may be
    // called afterwards but the destructor, which then does nothing.
    void close(std::chrono::steady_clock::time_point deadline);

    // Queues the source behind any others; it starts decoding at once, from `start` (a seek
    // answered through take_seek_answer(), only when it fails), at the speed. Volume, pause flag
    // and speed apply from its first sample, and so does `gain`, its linear normalisation gain
    // (never ramped in, so it switches at the join). `id` names it in heard(), seek answers and
    // set_gain().
    void append(std::unique_ptr<Source> source, Duration start = {}, std::uint64_t id = 0,
                float gain = 1.0f);
    // Changes the normalisation gain of the queued source `id`: the one being heard ramps to it,
    // one not heard yet has it from its first sample. No source `id`: nothing happens.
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
    // Plays every source at `speed` (0.25 to 4; 1 is normal), those queued from their next
    // frames not heard yet.
    void set_speed(float speed);
    // Number of queued sources (the playing one included, until its last sample was heard).
    std::size_t len() const;
    bool empty() const { return len() == 0; }
    // Seeks the source being heard on its decode thread, without waiting: the answer comes
    // through take_seek_answer(). A later seek replaces one not yet begun. False when nothing
    // is queued.
    bool seek(Duration position);
    // The next answer to a seek posted by seek() or append(), once each. On success the
    // position is the target from then on. Also has the device render again from where the
    // listener is once audio at a new speed is there to go over to (set_speed()).
    std::optional<SeekAnswer> take_seek_answer();
    // Where the playing source stands in what has been heard.
    Duration position() const;
    Heard heard() const;
    class Impl;
    // The waits of tests and benchmarks (sink_test_access.hpp).
    friend struct SinkTestAccess;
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
