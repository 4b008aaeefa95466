// The writer's side of a speed change: when the sink goes over from the generation of a source
// being played to the one its decoder made at the new speed (DecodeAhead::next()), where in the
// track the two meet, and the crossfade between them.
//
// The new generation was decoded from a position not heard yet, so it starts at or before the
// point where they meet: what lies before that is skipped, and the old audio's own frames from
// there on (which the device may still hold, or the old buffer) fade out as the new ones fade
// in, over the fade length. Where exactly the new audio begins is found as the stretcher itself
// joins its sequences: at the offset, within a few milliseconds of the meeting point, where it
// best matches the old audio it fades over, so that the two do not cancel out in between.
// Nothing is heard twice or left out, to within the stretcher's own placement of its sequences
// (see StretchTiming); the old generation's frames the device holds keep their positions
// (SinkEntry's priors). A generation that follows where the old one ends (a source that cannot
// seek) takes over once all of that has been played, without a fade.
//
// Threads: the sink's writer, under the sink's lock. Nothing here allocates after construction
// or fails.
#pragma once

#include "audio/decode_ahead.hpp"
#include "audio/sink_entry.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavro::audio {

class SpeedSwitch {
  public:
    // `fade_frames`: the crossfade's length (0: none).
    SpeedSwitch(std::size_t fade_frames, std::size_t channels, std::uint32_t rate);

    enum class Step {
        Wait,      // go on with the old generation for now
        Rerender,  // have the device render again from where the listener is, and go over there
        Now,       // go over at the frame being rendered
        Again,     // the new one starts too far back to reach this far: decode it from here
    };
    // For the entry being rendered, whose next frame to render is device frame `at`. With
    // `may_rerender`, the device could take back what it holds from `at` on.
    Step plan(const SinkEntry& e, const DecodeAhead::Next& next, std::uint64_t at,
              bool may_rerender) const;
    // The old generation is about to run out before the device could be made to go over where
    // the listener is: it must be gone over to where it is rendered.
    bool running_out(const DecodeAhead::Next& next) const {
        return next.current_left < 2 * fade_frames_ + search_frames_;
    }

    // Whether to have the decoder make `next` again (Step::Again): once for each.
    bool ask_again(const DecodeAhead::Next& next) {
        const bool first = asked_again_ != next.generation.id;
        asked_again_ = next.generation.id;
        return first;
    }

    // Where the sink puts the old generation's frames from the meeting point on (at most the
    // fade's length), for the crossfade.
    std::span<float> old_audio() { return old_; }
    // Goes over at device frame `at`: the first `held` frames of old_audio() are the old
    // generation's from there on. The entry counts the new generation from its first frame.
    void go_over(SinkEntry& e, const DecodeAhead::Next& next, std::uint64_t at, std::size_t held);
    // The new generation's first frames, which go_over() took from the decoder (the crossfade
    // among them), into the front of `out` for `e`; returns the frames. They come before any more
    // of its decoder's.
    std::size_t take(std::span<float> out, const SinkEntry& e);
    // What the device held was thrown away: nothing of the new frames is left.
    void cancel() { next_ = end_ = 0; }
    // The entry is dropped, or decoded from elsewhere (a seek).
    void forget(const SinkEntry& e) {
        if (&e == entry_) {
            cancel();
            entry_ = nullptr;
        }
    }

  private:
    // Frames of the new generation to skip for it to meet the old one at `at`.
    std::uint64_t frames_to_meet(const SinkEntry& e, const DecodeAhead::Next& next,
                                 std::uint64_t at) const;
    // How well new_ from frame `k` on matches the first `held` old frames.
    double match(std::size_t held, std::size_t k) const;
    // Where in new_, from 0 to `last`, the new audio best continues the first `held` old
    // frames; `nominal` is where the positions meet.
    std::size_t best_match(std::size_t held, std::size_t last, std::size_t nominal) const;

    const std::size_t fade_frames_;
    const std::size_t search_frames_;  // either way of the meeting point
    const std::size_t channels_;
    const std::uint32_t rate_;
    std::vector<float> old_;
    std::vector<float> new_;
    const SinkEntry* entry_ = nullptr;  // whose frames new_ holds
    std::size_t next_ = 0;              // new_[next_, end_) are still to be rendered
    std::size_t end_ = 0;
    std::size_t start_ = 0;  // the crossfade: over new_[start_, start_ + fade_)
    std::size_t fade_ = 0;
    std::uint64_t asked_again_ = ~std::uint64_t{0};
};

}  // namespace kavro::audio
