// The sink's implementation (Sink::Impl), internal to the sink: the queue of SinkEntry, the
// shared controls, and the device's Renderer over them. Only the sink's own files include it
// (sink.cpp and the sink_*.cpp beside it); everything else goes through sink.hpp.
//
// Its members are defined in a file a job:
// - sink.cpp: construction and the end, the queue's lookups, and Sink's forwarding to here.
// - sink_writer.cpp: the Renderer, on the device's writer thread: controls(), render(), the
//   device's heard() report, and the gain changes and speed switch they start.
// - sink_controls.cpp: the owner's controls (append, drop, stop, pause, play, volume, gain,
//   speed) and the requests they leave for the writer.
// - sink_seeks.cpp: seeks and their answers, the adoption of a decoder's new generation, and the
//   arming of a speed switch by re-render.
// - sink_position.cpp: the position: the heard snapshot the writer updates from the device's
//   reports, and what the owner reads of it between them.
//
// Threads: the Renderer members run on the device's writer thread, and so do the helpers only
// they call (caught_up_with_heard_locked, switch_speed_locked, anchor_locked,
// start_crossfade_locked, mix_crossfade_locked, anchor_gains_locked, frames_until_pause_locked,
// update_heard_locked). Every other public
// member runs on the owning thread (the player thread, or a test's), as do the helpers only it
// calls. current_locked, current_writing_locked, adopt_generation_locked, may_rerender_locked
// and estimated_frame_locked run on both. Errors come back as values (seek answers); nothing
// throws.
//
// Lock discipline: mutex_ guards the queue and everything the writer shares with the owner;
// every ..._locked helper is given the held lock and asserts or relies on it. The writer holds
// it only to copy one chunk's samples and work out their gains (apply_gains() runs after it is
// let go). Each DecodeAhead's own lock nests inside it, never the other way round; the waits on
// a decoder (try_seek(), wait_decoded()) let go of mutex_ first. paused_, volume_, speed_ and
// count_ are atomics so that the owner's getters read them without the lock; they are written only
// under it.
#pragma once

#include "audio/decode_ahead.hpp"
#include "audio/decode_threads.hpp"
#include "audio/gain_stage.hpp"
#include "audio/heard_clock.hpp"
#include "audio/render_history.hpp"
#include "audio/sink.hpp"
#include "audio/sink_entry.hpp"
#include "audio/sink_fades.hpp"
#include "audio/speed_switch.hpp"
#include "output/output_device.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace kavro::audio {

class Sink::Impl final : public output::Renderer {
    using Clock = std::chrono::steady_clock;
    using Lock = std::unique_lock<std::mutex>;
    using Tail = SinkFades::Tail;

  public:
    // On the owning thread (Sink::create()); the destructor once the writer has stopped.
    Impl(output::OutputDevice& device, SinkOptions options);
    ~Impl() override;

    // --- writer thread (sink_writer.cpp) ---

    output::Controls controls() noexcept override;
    std::size_t render(std::span<float> chunk, std::uint64_t first_frame,
                       bool pad) noexcept override;
    void heard(std::uint64_t frame, bool discarded, std::uint64_t plays_to) noexcept override;
    void caught_up_with_heard_locked(const Lock& lock, std::uint64_t frame);

    // --- owning thread: controls (sink_controls.cpp) ---

    void append(std::unique_ptr<Source> source, Duration start, std::uint64_t id, float gain);
    void clear() { drop_all(true); }
    void drop_queued();
    void stop() { drop_all(false); }
    void pause();
    void play();
    bool is_paused() const { return paused_.load(); }
    void set_volume(float volume);
    float volume() const { return volume_.load(); }
    void set_gain(std::uint64_t id, float gain);
    std::size_t len() const { return count_.load(); }
    float speed() const { return speed_.load(); }
    void set_speed(float speed);

    // --- owning thread: position (sink_position.cpp) ---

    Duration position() const { return heard().position; }
    Heard heard() const;

    // --- owning thread: seeks (sink_seeks.cpp); try_seek() and wait_decoded() block, for tests
    // only (sink_test_access.hpp) ---

    bool seek(Duration target);
    std::optional<SeekAnswer> take_seek_answer();
    std::expected<void, SeekError> try_seek(Duration target);
    bool wait_decoded(std::chrono::milliseconds timeout) const;

  private:
    // sink_seeks.cpp
    bool may_rerender_locked(const Lock& lock, const SinkEntry& e);
    void arm_speed_switch_locked(const Lock& lock);
    void adopt_generation_locked(const Lock& lock, SinkEntry& e);
    void restart_rendered_after_locked(const Lock& lock, const SinkEntry& e);

    // sink_writer.cpp
    void switch_speed_locked(const Lock& lock, std::uint64_t at);
    void anchor_locked(const Lock& lock, std::uint64_t frame);
    void start_crossfade_locked(const Lock& lock, std::uint64_t frame);
    void mix_crossfade_locked(const Lock& lock, std::span<float> chunk, std::uint64_t first);
    void anchor_gains_locked(const Lock& lock, std::uint64_t frame);
    std::uint64_t frames_until_pause_locked(const Lock& lock, std::uint64_t frame) const;

    // sink_controls.cpp
    bool set_paused_locked(const Lock& lock, bool paused);
    bool audible_locked(const Lock& lock);
    void request_anchor_locked(const Lock& lock, bool& what, bool rerender = true);
    void drop_all(bool pause);
    void reap_locked(const Lock& lock, std::list<SinkEntry>& reaped);

    // sink_position.cpp
    void update_heard_locked(const Lock& lock, Clock::time_point now, std::uint64_t plays_to);
    std::uint64_t extrapolated_locked(const Lock& lock, Clock::time_point now) const;
    std::uint64_t estimated_frame_locked(const Lock& lock, Clock::time_point now) const;

    // sink.cpp
    SinkEntry* current_locked(const Lock& lock);
    SinkEntry* current_writing_locked(const Lock& lock);

    template <typename Pred>
    SinkEntry* first_locked([[maybe_unused]] const Lock& lock, Pred pred) {
        assert(lock.owns_lock());
        auto it = std::ranges::find_if(entries_, pred);
        return it == entries_.end() ? nullptr : &*it;
    }

    const output::StreamFormat format_;
    const SinkOptions options_;
    output::OutputDevice& device_;
    const std::shared_ptr<WakeTarget> wake_;
    const std::shared_ptr<DecodeThreads> threads_;

    // Readable without the lock (is_paused(), volume()); written only under mutex_, paused_ by
    // set_paused_locked(), so that the writer sees them consistent with the rest.
    std::atomic<bool> paused_{false};
    std::atomic<float> volume_{1.0f};  // the target; volume_ramp_ is what is rendered
    // Pause, stop and the old position of a seek fade out of what the device held where it
    // renders again without a break; else they cut, and only what follows fades in. Asked at
    // every control, since a move may go to another output's device.
    bool fade_out_on_drop() const { return device_.abilities().takes_back; }
    const std::uint64_t fade_frames_;
    std::atomic<std::size_t> count_{0};

    // The playback speed: of every source queued from now on, and of those queued already
    // from their next frames (set_speed()). Written under mutex_.
    std::atomic<float> speed_{1.0f};

    mutable std::mutex mutex_;
    // Guarded by mutex_. Grows only by append(), one per play command; the player clears the
    // sink before each, and finished entries are reaped at the next append.
    std::list<SinkEntry> entries_;
    std::uint64_t discard_epoch_ = 0;
    std::uint64_t writer_discard_epoch_ = 0;  // the epoch the writer last saw
    bool discard_was_seek_ = false;           // see output::Controls::discard_was_seek
    std::uint64_t rerender_epoch_ = 0;
    std::uint64_t writer_rerender_epoch_ = 0;  // the epoch the writer last saw
    HeardSnapshot snapshot_;
    // The gain stage (see the header), on the device timeline. Changes asked for by the owner
    // wait in the *_pending_ flags for the writer's next render after the device dropped what
    // it held (anchor_pending_: any of them).
    Ramp volume_ramp_;
    bool anchor_pending_ = false;
    bool volume_pending_ = false;
    bool gains_pending_ = false;
    SinkFades fades_;
    // Device frame numbers: everything before heard_frame_ was heard; next_frame_ is the next
    // one to render. The samples from heard_frame_ on are kept in history_ (pre-volume), whose
    // size is the device buffer, for the device to ask again.
    std::uint64_t heard_frame_ = 0;
    std::uint64_t next_frame_ = 0;
    // One past the last frame the device was given; only a discard takes it back.
    std::uint64_t rendered_end_ = 0;
    DeviceClock clock_;
    RenderHistory history_;
    std::vector<float> gains_;  // the writer's scratch: one chunk's gains
    // The going over to audio at a new speed; switch_epoch_: the re-render asked for it.
    SpeedSwitch switch_;
    std::optional<std::uint64_t> switch_epoch_;
    // A seek's crossfade (start_crossfade_locked()): asked for, then the old position's frames
    // from device frame crossfade_start_ on, crossfade_frames_ of them (0: none under way).
    // Sized once to a fade's length.
    bool crossfade_pending_ = false;
    std::vector<float> crossfade_old_;
    std::uint64_t crossfade_start_ = 0;
    std::size_t crossfade_frames_ = 0;

    friend class Sink;
    bool device_started_ = false;
    // When the end's waits give up at the latest (see Sink::close()).
    Clock::time_point end_by_ = Clock::time_point::max();
};
}  // namespace kavro::audio
