// Reads a source in the device's format: samples pass through when rate and channels already
// match, and go through a Resampler otherwise (its filter's tail is flushed at the source's end).
//
// Threads: one decode thread owns it, with its source. Errors: init() is false, with an error
// logged, for a source that cannot be converted; a failed conversion ends the source early.
#pragma once

#include "audio/resampler.hpp"
#include "audio/source.hpp"
#include "output/output_device.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kavro::audio {

class FormatConverter {
  public:
    FormatConverter(Source& source, output::StreamFormat device)
        : source_(source), device_(device) {}

    // False when the source cannot be played at all (logged).
    bool init();
    // Writes up to out.size() samples (whole device frames) and returns how many; 0 at the end.
    std::size_t produce(std::span<float> out);
    // After a seek of the source: forgets the filter's state and the end.
    void reset();

  private:
    Source& source_;
    output::StreamFormat device_;
    std::optional<Resampler> resampler_;
    std::vector<float> in_block_;
    bool source_ended_ = false;
};

}  // namespace kavro::audio
