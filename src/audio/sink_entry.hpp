// One source queued in the sink, with the accounting that turns device frame numbers into a
// position in it: where its rendered frames start on the device's timeline, how many there are,
// and the silence rendered inside it while it had nothing decoded (its gaps).
//
// A generation played at a speed other than 1.0 holds about `speed` track frames in each device
// frame, and its audio may trail that by up to its stretcher's lag, which the position takes
// off so that it never runs ahead of what is heard. A speed change ends one generation and
// starts the next without a break; the frames of the old one that the device still holds keep
// their own reckoning (its priors) until they have been heard.
//
// A plain value: the sink's owner (the player thread) creates and destroys entries, its writer
// thread (kavro-audio) updates the counters, both under the sink's lock. Nothing here fails; gaps
// beyond the few it keeps count from the start, so the position then lags rather than jumps.
#pragma once

#include "audio/decode_ahead.hpp"
#include "audio/gain_stage.hpp"
#include "audio/stretcher.hpp"
#include "messages/duration.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kavro::audio {

struct SinkEntry {
    std::unique_ptr<DecodeAhead> decoder;
    std::uint64_t id = 0;       // the owner's name for it
    bool start_posted = false;  // a start offset was posted as the decoder's first seek
    // Its normalisation gain on the device timeline, and one set by the owner that the writer
    // has not taken up yet.
    Ramp level;
    float gain_target = 1.0f;
    bool gain_pending = false;
    // What was rendered of it was thrown away: its decoder goes back to `base`, and nothing of
    // the generation it had is taken meanwhile.
    bool restarting = false;
    // The generation of decoded samples being played, where it starts in the source, and its
    // speed.
    std::uint64_t generation = ~std::uint64_t{0};
    Duration base{};
    float speed = 1.0f;
    StretchTiming timing;
    // Device frame number of the generation's first rendered frame, valid once started.
    bool started = false;
    std::uint64_t device_start = 0;
    std::uint64_t frames = 0;  // frames of the generation rendered so far
    bool ended = false;        // all of them rendered
    bool finished = false;     // all of them heard: no longer queued

    // Silence rendered inside the generation while it had nothing decoded: device frames
    // [at, at + length) that are none of its own. Only gaps not yet heard to their end are
    // kept, oldest first; once heard they are folded into device_start. Without them the
    // position of a stalled source would move back by every top-up of silence.
    struct Gap {
        std::uint64_t at = 0;
        std::uint64_t length = 0;
    };
    std::array<Gap, 8> gaps{};
    std::size_t gap_count = 0;

    // A generation left at a speed change: its last frame rendered was device frame end - 1,
    // and there it had played the track to `position` (nominally: before its lag). Oldest first;
    // dropped once heard to their end. Should more changes come before the device has played
    // the oldest, it goes, and its frames are reckoned with the next one (a little behind).
    struct Prior {
        std::uint64_t end = 0;
        Duration position{};
        float speed = 1.0f;
        std::uint64_t lag = 0;
        Duration floor{};  // its base: the position never goes back beyond it
    };
    std::array<Prior, 4> priors{};
    std::size_t prior_count = 0;
    // What the last prior reported at its end: a generation that begins a little before it
    // (where its audio matched the old best) does not take the position back.
    Duration least{};

    // Silence of `length` frames rendered at device frame `at`, after the frames rendered so far.
    void add_gap(std::uint64_t at, std::uint64_t length);
    // Folds the gaps the device has played to their end by `heard_frame` into device_start.
    void fold_heard_gaps(std::uint64_t heard_frame);
    // Frames of the generation heard once the device has played up to `heard_frame`.
    std::uint64_t heard_of(std::uint64_t heard_frame) const;
    // Frames of the generation the device can play before it reaches the next gap.
    std::uint64_t playable() const;
    // Nothing of the generation counts as rendered any more (the device dropped it, or the
    // generation changed): it starts again at the next frame rendered of it.
    void forget_rendered();

    // Where in the track the generation stands after `frames` of it, nominally (no lag).
    Duration nominal_position(std::uint64_t frames, std::uint32_t rate) const;
    // What is heard once the device has played up to `heard_frame`: of a prior generation
    // still, or of this one, never ahead of its audio.
    Duration position_at(std::uint64_t heard_frame, std::uint32_t rate) const;
    // The generation being played ends at device frame `end`, the next one begins there.
    void add_prior(std::uint64_t end, std::uint32_t rate);
    // Drops the priors heard to their end by `heard_frame`.
    void fold_heard_priors(std::uint64_t heard_frame);
    // The device dropped what it held from `frame` on: no prior reaches beyond it.
    void cut_priors(std::uint64_t frame);
};

}  // namespace kavro::audio
