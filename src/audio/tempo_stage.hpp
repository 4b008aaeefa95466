// The decode side's audio at the playback speed: what the FormatConverter gives, time-stretched
// by a Stretcher away from 1.0 and passed through untouched at 1.0, so normal speed costs
// nothing and plays exactly what it played before there was a speed.
//
// A speed applies from a restart: after a seek of the input (restart()), or where the input
// stands without one (end_segment(), then continue_at()), for a source that cannot seek.
//
// Threads: the decode thread that owns the converter. Nothing fails; the stretcher is made the
// first time it is needed.
#pragma once

#include "audio/format_converter.hpp"
#include "audio/stretcher.hpp"
#include "output/output_device.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavro::audio {

class TempoStage {
  public:
    TempoStage(FormatConverter& input, output::StreamFormat device)
        : input_(input), device_(device) {}

    // The input has just been seeked: from its new position on at `speed`; what the stretcher
    // held is forgotten.
    void restart(float speed);
    // Ends what was stretched so far where the input stands: what the stretcher holds comes out
    // first, then produce() returns 0 with segment_ended() set.
    void end_segment();
    bool segment_ended() const { return segment_ended_; }
    // The input itself has ended: nothing follows a segment that ends with it.
    bool input_ended() const { return input_ended_; }
    // After end_segment(): goes on from where the input stands, at `speed`.
    void continue_at(float speed);

    // Fills `out` from the start with up to out.size() samples (whole device frames); 0 at the
    // end of the input (and of a segment).
    std::size_t produce(std::span<float> out);

    float speed() const { return speed_; }
    // Zero at 1.0.
    StretchTiming timing() const;
    // Input frames (at the device rate: track frames) taken since the last restart.
    std::uint64_t consumed() const { return consumed_; }

  private:
    void start(float speed);

    FormatConverter& input_;
    output::StreamFormat device_;
    std::optional<Stretcher> stretcher_;
    std::vector<float> in_block_;
    float speed_ = 1.0f;
    std::uint64_t consumed_ = 0;
    bool input_ended_ = false;
    bool finishing_ = false;  // end_segment() asked for the stretcher's rest
    bool finished_ = false;   // it was told: no more input
    bool segment_ended_ = false;
};

}  // namespace kavro::audio
