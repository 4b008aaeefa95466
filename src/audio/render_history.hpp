// The sink's copy of what it gave the device: the samples of the last `capacity()` device
// frames before any gain, and the normalisation gain of each. The device may throw away what
// it holds, or the sink may ask it to (a gain change, a dropped source): those frames are then
// rendered again from here, with the gains they have by then.
//
// A ring indexed by device frame number, sized to the device buffer, so a frame the device
// still holds is always in it. Not thread-safe: the sink uses it under its lock. Nothing here
// fails.
#pragma once

#include "audio/gain_stage.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavro::audio {

class RenderHistory {
  public:
    // Room for `frames` frames (at least one) of `channels` interleaved samples.
    RenderHistory(std::size_t frames, std::size_t channels);

    std::size_t capacity() const { return gains_.size(); }

    // Keeps interleaved `samples` rendered from device frame `first_frame` on, with the gain
    // of `level` at each frame (1 with none: silence).
    void store(std::span<const float> samples, std::uint64_t first_frame, const Ramp* level);
    // Fills interleaved `out` with what was kept from `first_frame` on, none of it older than
    // capacity() frames.
    void copy(std::span<float> out, std::uint64_t first_frame) const;

    float gain(std::uint64_t frame) const { return gains_[frame % capacity()]; }
    // Multiplies each of `gains` by the normalisation gain kept for its frame, from
    // `first_frame` on.
    void multiply_gains(std::span<float> gains, std::uint64_t first_frame) const;
    void set_gain(std::uint64_t frame, float gain) { gains_[frame % capacity()] = gain; }

  private:
    // Calls `part(offset, slot, frames)` for the pieces the ring splits `frames` frames from
    // `first_frame` into (two at most while `frames` fits in it), `offset` counting from the first
    // frame and `slot` the ring's.
    template <class Part>
    void for_each_part(std::uint64_t first_frame, std::size_t frames, Part part) const;

    std::size_t channels_;
    std::vector<float> samples_;
    std::vector<float> gains_;  // per frame of samples_: its normalisation gain
};

}  // namespace kavro::audio
