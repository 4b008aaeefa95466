// Plays audio faster or slower with its pitch kept: a time-stretcher over SoundTouch's WSOLA
// (it cuts the input into sequences and overlaps each at the offset where it best matches the
// output so far), for interleaved float frames at one rate and channel count.
//
// Why SoundTouch and not FFmpeg's atempo filter, measured on a 440 Hz tone and a 200-2000 Hz
// chirp from 0.25x to 4x: both keep the pitch within 0.1 Hz and put no step into the signal,
// and both cost well under 1% of a core; but atempo's output comes up 24 ms short at 0.5x and
// 69 ms at 0.25x (the end of the input is lost), it takes two instances chained below 0.5x, and
// it goes through a filter graph with a frame allocated for every block; SoundTouch takes and
// gives plain interleaved floats over the whole range in one instance, and its output length
// is exactly the input's divided by the speed. SoundTouch is LGPL 2.1, linked as the system's
// shared library (Debian's libavfilter, for that matter, comes from a build with GPL parts).
//
// Timing: within one sequence (and its overlap into the next) the output follows the input one
// to one, so against the nominal mapping (output frame k holds track frame k x speed) it drifts
// by (1 - speed) x that length, reset at each sequence, plus up to half the seek window either
// way where a sequence is placed. The lengths are set here, as SoundTouch would choose them for
// the speed, so that they are known. timing() says how far, for the positions (never ahead of what
// is heard) and for a switch from one speed to another (which meets the old audio where it really
// is).
//
// At the end, SoundTouch's own flush feeds silence, and at slow speeds the last 10 to 15 ms
// came out silent; finish() reflects the last input instead and cuts the output to its length.
//
// Threads: one decode thread owns it. Allocates as its buffers grow. Nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace soundtouch {
class SoundTouch;
}

namespace kavro::audio {

// In track frames at the stream's rate.
struct StretchTiming {
    // The mean of what the output holds minus the nominal mapping: positive at speeds below 1.
    double offset = 0.0;
    // How far the output may trail the nominal mapping.
    std::uint64_t lag = 0;
};

class Stretcher {
  public:
    Stretcher(std::uint32_t rate, std::uint16_t channels);
    ~Stretcher();
    Stretcher(const Stretcher&) = delete;
    Stretcher& operator=(const Stretcher&) = delete;

    // Forgets everything put so far and stretches by `speed` (0.25 to 4) from here on.
    void restart(float speed);
    float speed() const { return speed_; }
    StretchTiming timing() const;

    // Takes interleaved whole frames.
    void put(std::span<const float> samples);
    // No more input: everything put comes out, input frames / speed of them in all.
    void finish();
    // Output frames ready.
    std::size_t ready() const;
    // Moves up to out.size() samples (whole frames) of output into `out`; returns how many.
    std::size_t receive(std::span<float> out);

  private:
    std::unique_ptr<soundtouch::SoundTouch> touch_;
    std::uint32_t rate_;
    std::uint16_t channels_;
    float speed_ = 1.0f;
    std::uint64_t frames_in_ = 0;
    std::uint64_t frames_out_ = 0;
    // Output frames the input owes once finished: none come out beyond them.
    std::uint64_t owed_ = ~std::uint64_t{0};
    // The last input frames (up to its capacity), which finish() reflects.
    std::vector<float> tail_;
    std::size_t tail_frames_ = 0;
};

}  // namespace kavro::audio
