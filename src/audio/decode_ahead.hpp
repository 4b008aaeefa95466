// Decodes one source ahead of the output, on a thread of its own, into a bounded buffer of
// samples already converted to the device's format. The output's writer thread only copies
// samples out of it; reading the file, decoding, converting and seeking all happen here.
//
// The buffer holds `buffer_time` of audio at the device format (one second: 384 KiB at 48 kHz
// stereo float), enough to ride out a slow read or a busy machine. The decode thread refills it
// once it is half empty, so it wakes about twice a second in steady playback.
//
// The audio is decoded at the playback speed (TempoStage: stretched away from 1.0), so the
// buffer holds what the device plays. Each generation of samples (from a start, a seek or a
// speed change) has one speed. A speed change while playing decodes the source again from a
// position not heard yet into a second buffer, next(), while the consumer goes on with the
// first, so that it can take over without a break where it likes; only then is the old audio
// dropped. A source that cannot seek goes on at the new speed after what it has decoded.
//
// A source that blocks in a read (a stalled pipe) blocks only its decode thread. Abandoning a
// DecodeAhead (destroying it) never waits: the thread is asked to stop (the source's interrupt()
// included) and ends on its own whenever its current call returns, destroying the source
// itself. Everything it touches afterwards is shared state it co-owns.
//
// Threads: start(), seek(), set_speed(), wait_full() and destruction on the owning thread (the
// player thread); take(), skip(), current(), next() and adopt_next() on one consumer thread (the
// writer), which never waits long: the buffer lock is held only to copy samples. Errors: seek()
// returns a SeekError; a source that cannot be converted to the device format ends at once, with an
// error logged.
#pragma once

#include "audio/decode_threads.hpp"
#include "audio/source.hpp"
#include "audio/stretcher.hpp"
#include "messages/duration.hpp"
#include "output/output_device.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace kavro::audio {

class DecodeAhead {
  public:
    static constexpr std::chrono::milliseconds buffer_time{1000};

    // Starts decoding `source` on a new thread. `wake` is woken when audio arrives for a
    // consumer that found the buffer empty. A nonzero `start_at` is a seek posted before the
    // first sample is decoded (see post_seek); `answered` is called on the decode thread whenever
    // a posted seek has its answer, and must not block. `speed` is the playback speed.
    static std::unique_ptr<DecodeAhead> start(
        std::unique_ptr<Source> source, output::StreamFormat device,
        std::shared_ptr<WakeTarget> wake, std::shared_ptr<DecodeThreads> threads,
        Duration start_at = {}, std::function<void()> answered = {}, float speed = 1.0f);
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // Each successful seek or speed change starts a new generation of samples, counted from
    // `base`: its frame k holds the track about base + k x speed (see StretchTiming).
    struct Generation {
        std::uint64_t id = 0;
        Duration base{};
        float speed = 1.0f;
        StretchTiming timing;
    };
    Generation current() const noexcept;

    // A generation decoded at a new speed, waiting to take over from current().
    struct Next {
        Generation generation;
        std::size_t frames = 0;  // decoded so far
        bool ended = false;      // there are no more to come
        // It starts where current() ends (the source could not seek): it takes over once all
        // of current() has been taken.
        bool follows = false;
        bool current_drained = false;  // all of current() has been decoded and taken
        std::size_t current_left = 0;  // frames of current() not taken yet
        bool full = false;             // its buffer is full: no more comes until some is taken
    };
    std::optional<Next> next() const noexcept;

    struct Taken {
        std::size_t frames = 0;  // copied into the front of `out`
        bool stale = false;      // `generation` is neither current() nor next(): nothing taken
        // The generation has ended and everything of it was taken (with nothing to follow).
        bool at_end = false;
    };
    // Copies up to out.size() decoded samples of `generation` (whole frames), which may be the
    // current one or next()'s. Never blocks.
    Taken take(std::span<float> out, std::uint64_t generation) noexcept;
    // Drops up to `frames` decoded frames of `generation` unplayed; returns how many.
    std::size_t skip(std::uint64_t generation, std::size_t frames) noexcept;
    // The consumer has gone over to next(): it is current() from now on, and what was left of
    // the old one is gone.
    void adopt_next() noexcept;

    // Decodes at `speed` from now on; what was decoded before keeps its own. Unless a seek
    // posted and not yet begun takes the speed with it, the decode thread decodes `generation`
    // (as current() or next() name it) again from `at`, a track position not heard yet: with
    // `seamless` into next(), else as a new current generation at once, as a seek does, but
    // unanswered. A source that cannot seek goes on from where it is decoded, into next(). While
    // next() waits to take over, `answered` (see start()) is called as its audio comes in.
    void set_speed(float speed, std::uint64_t generation, Duration at, bool seamless);
    // next() starts too far back for the consumer to reach it where it is: it is decoded again
    // from `at`, as set_speed() would. Any thread; never blocks.
    void decode_next_again(Duration at) noexcept;

    // Seeks on the decode thread and waits up to `timeout` for the result. On success the
    // samples buffered so far are dropped and a new generation starts at `target`. A seek that
    // times out is withdrawn if the thread has not begun it; one in progress still completes
    // later, unanswered.
    std::expected<void, SeekError> seek(Duration target, std::chrono::milliseconds timeout);

    // Posts a seek without waiting and returns its number; a later post replaces one the
    // thread has not begun. The answer is collected with take_answer().
    std::uint64_t post_seek(Duration target);
    struct Answer {
        std::uint64_t seek = 0;  // the number post_seek returned
        Duration target{};
        std::expected<void, SeekError> result;
    };
    // The answer to the latest posted seek, once, when it has come.
    std::optional<Answer> take_answer();

    // Waits until the decode thread has decoded as far ahead as it goes for now (the buffer is
    // full, or waits to be half empty before the next burst) or the source has ended (tests).
    bool wait_full(std::chrono::milliseconds timeout);

    struct Shared;
    // Only start() can make a key; the constructor is public for std::make_unique.
    class Key {
        friend class DecodeAhead;
        Key() = default;
    };
    DecodeAhead(Key, std::shared_ptr<Shared> shared);

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kavro::audio
