// The sink's parts that need no device: the gain ramp and gain stage, the render history, and
// a queue entry's gap accounting.
#include "audio/gain_stage.hpp"
#include "audio/render_history.hpp"
#include "audio/sink_entry.hpp"
#include "audio/sink_fades.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace kavro::audio {
namespace {

TEST(Ramp, HoldsItsEndsAndMovesSmoothlyAndMonotonicallyBetween) {
    const Ramp ramp{0.25f, 1.0f, 1000, 480};
    EXPECT_EQ(ramp.at(0), 0.25f);
    EXPECT_EQ(ramp.at(1000), 0.25f);
    EXPECT_NEAR(ramp.at(1240), 0.625f, 1e-6f);  // halfway in time is halfway in gain
    EXPECT_EQ(ramp.at(1480), 1.0f);
    EXPECT_EQ(ramp.at(~std::uint64_t{0}), 1.0f);
    // A raised cosine: no frame-to-frame step larger than the steepest slope, pi/2 times the
    // mean one, and it never turns back.
    const float mean_step = 0.75f / 480;
    for (std::uint64_t f = 1000; f < 1480; ++f) {
        const float step = ramp.at(f + 1) - ramp.at(f);
        ASSERT_GE(step, 0.0f) << f;
        ASSERT_LE(step, mean_step * 1.58f) << f;
    }
    // Its slope is next to zero at both ends, so it joins the steady gains without a kink.
    EXPECT_LT(ramp.at(1001) - ramp.at(1000), mean_step * 0.01f);
    EXPECT_LT(ramp.at(1480) - ramp.at(1479), mean_step * 0.01f);
}

TEST(Ramp, MovingStartsFromTheGainReachedSoNoChangeIsAStep) {
    Ramp ramp{1.0f, 0.0f, 0, 480};
    const float reached = ramp.at(120);
    ramp.move_to(1.0f, 120, 480);  // turned back a quarter of the way down
    EXPECT_EQ(ramp.at(120), reached);
    EXPECT_EQ(ramp.at(600), 1.0f);

    Ramp steady = Ramp::steady(0.5f);
    steady.move_to(0.5f, 77, 480);
    for (std::uint64_t f : {0u, 77u, 300u, 1000u})
        EXPECT_EQ(steady.at(f), 0.5f) << f;
}

TEST(Ramp, NonFiniteGainsAreSteps) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::array<std::pair<float, float>, 3> cases{{{1.0f, inf}, {inf, 1.0f}, {1.0f, NAN}}};
    for (const auto& [from, to] : cases) {
        Ramp ramp = Ramp::steady(from);
        ramp.move_to(to, 100, 480);
        EXPECT_EQ(ramp.length, 0u) << from << " to " << to;
    }
}

// The writer skips the frame-by-frame gain only where every frame would get the same one.
TEST(Ramp, SteadyOverARangeOnlyWhereEveryFrameHasTheSameGain) {
    const Ramp ramp{0.25f, 1.0f, 1000, 480};
    struct Case {
        std::uint64_t first, frames;
        std::optional<float> steady;
    };
    for (const Case c : {Case{0, 1000, 0.25f}, Case{0, 1001, std::nullopt},
                         Case{999, 2, std::nullopt}, Case{1200, 100, std::nullopt},
                         Case{1479, 5, std::nullopt}, Case{1480, 240, 1.0f}, Case{5000, 1, 1.0f}}) {
        EXPECT_EQ(ramp.steady_over(c.first, c.frames), c.steady) << c.first << "+" << c.frames;
        if (c.steady) {
            for (std::uint64_t f = c.first; f < c.first + c.frames; ++f)
                ASSERT_EQ(ramp.at(f), *c.steady) << f;
        }
    }
    EXPECT_EQ(Ramp::steady(0.5f).steady_over(0, 240), 0.5f);

    // A seek's tail: the old audio fades out up to its end, the target fades in after it.
    SinkFades fades;
    fades.fade = Ramp{1.0f, 0.0f, 100, 100};
    fades.tail_end = 200;
    fades.after_tail = Ramp{0.0f, 1.0f, 200, 100};
    EXPECT_EQ(fades.steady_over(0, 100), 1.0f);
    EXPECT_EQ(fades.steady_over(150, 100), std::nullopt);  // across the tail's end
    EXPECT_EQ(fades.steady_over(200, 50), std::nullopt);
    EXPECT_EQ(fades.steady_over(300, 50), 1.0f);
}

// What was kept is copied back, and its gains multiplied in, frame for frame across the ring's
// end, with a gain ramp moving through it.
TEST(RenderHistory, KeepsSamplesAndGainsAcrossTheRingsEnd) {
    constexpr std::size_t capacity = 10;
    RenderHistory history(capacity, 2);
    const Ramp level{0.5f, 1.0f, 23, 4};
    std::vector<float> samples(2 * 8);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i);
    history.store(samples, 21, &level);                           // frames 21..28: ring slots 1..8
    history.store(std::span(samples).first(2 * 5), 28, nullptr);  // 28..32, through slot 9 to 2

    std::vector<float> out(2 * 9);
    history.copy(out, 24);
    for (std::size_t f = 0; f < 9; ++f) {
        const std::size_t from = f < 4 ? f + 3 : f - 4;  // 24..27 of the first, then 28..32
        EXPECT_EQ(out[2 * f], samples[2 * from]) << f;
        EXPECT_EQ(out[2 * f + 1], samples[2 * from + 1]) << f;
    }
    std::vector<float> gains(9, 2.0f);
    history.multiply_gains(gains, 24);
    for (std::size_t f = 0; f < 9; ++f) {
        const std::uint64_t frame = 24 + f;
        EXPECT_EQ(gains[f], 2.0f * (frame < 28 ? level.at(frame) : 1.0f)) << frame;
        EXPECT_EQ(history.gain(frame), frame < 28 ? level.at(frame) : 1.0f) << frame;
    }
}

TEST(ApplyGains, ScalesEachFrameAndKeepsEverySampleFiniteWithinFullScale) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Stereo: one gain a frame applies to both channels.
    std::vector<float> samples{0.5f, -0.5f, 0.5f, -0.5f, 0.9f, -0.9f, NAN, 0.1f, 0.0f, 0.3f};
    const std::vector<float> gains{2.0f, 0.5f, 4.0f, 1.0f, inf};
    apply_gains(samples, gains, 2);
    const std::vector<float> expected{1.0f, -1.0f, 0.25f, -0.25f, 1.0f, -1.0f,
                                      0.0f, 0.1f,  0.0f,  1.0f};  // 0 x inf is NaN: silence
    EXPECT_EQ(samples, expected);

    // Any other layout the same way.
    std::vector<float> three{0.4f, -0.6f, NAN, 0.1f, 0.2f, -0.3f};
    apply_gains(three, std::vector<float>{2.0f, -inf}, 3);
    EXPECT_EQ(three, (std::vector<float>{0.8f, -1.0f, 0.0f, -1.0f, -1.0f, 1.0f}));
}

// The entry's gap accounting: device frames of silence rendered inside a source are not heard
// of it.
TEST(SinkEntry, SilenceInsideASourceDoesNotMoveItsPosition) {
    SinkEntry e;
    EXPECT_EQ(e.heard_of(1000), 0u);  // nothing rendered of it yet
    e.started = true;
    e.device_start = 100;
    e.frames = 300;  // 100..200 its own, 200..250 silence, 250..450 its own
    e.add_gap(200, 30);
    e.add_gap(230, 20);  // a top-up joining the last gap
    ASSERT_EQ(e.gap_count, 1u);
    EXPECT_EQ(e.playable(), 100u);

    struct Case {
        std::uint64_t heard_frame;
        std::uint64_t heard;
    };
    for (const Case c : {Case{50, 0}, Case{150, 50}, Case{200, 100}, Case{225, 100}, Case{250, 100},
                         Case{300, 150}, Case{450, 300}, Case{900, 300}}) {
        EXPECT_EQ(e.heard_of(c.heard_frame), c.heard) << c.heard_frame;
    }
    // Once heard, the gap is folded into the start and the count stays the same.
    e.fold_heard_gaps(240);
    EXPECT_EQ(e.gap_count, 1u);  // not heard to its end yet
    e.fold_heard_gaps(260);
    EXPECT_EQ(e.gap_count, 0u);
    EXPECT_EQ(e.device_start, 150u);
    EXPECT_EQ(e.heard_of(300), 150u);
    EXPECT_EQ(e.playable(), 300u);
}

TEST(SinkEntry, GapsBeyondItsSlotsCountFromTheStartSoThePositionLagsAndNeverJumps) {
    SinkEntry e;
    e.started = true;
    std::uint64_t frame = 0;
    for (std::size_t i = 0; i < e.gaps.size() + 2; ++i) {
        e.frames += 10;  // ten frames of its own
        frame += 10;
        e.add_gap(frame, 5);  // then five of silence
        frame += 5;
    }
    EXPECT_EQ(e.gap_count, e.gaps.size());
    EXPECT_EQ(e.device_start, 10u);  // the two gaps without a slot
    // Never ahead of what was really heard of it, never back, and all of it by the end.
    std::uint64_t own = 0;
    std::uint64_t last = 0;
    for (std::uint64_t h = 0; h <= frame; ++h) {
        const std::uint64_t heard = e.heard_of(h);
        ASSERT_LE(heard, own) << h;
        ASSERT_GE(heard, last) << h;
        last = heard;
        if (h % 15 < 10)
            ++own;  // frame h is one of its own
    }
    EXPECT_EQ(e.heard_of(frame + 10), e.frames);
    e.fold_heard_gaps(frame + 10);
    EXPECT_EQ(e.heard_of(frame + 10), e.frames);
}

}  // namespace
}  // namespace kavro::audio
