/*
 * Feeds synthetic signals through a Resampler and checks the stereo 48 kHz output for length,
 * pitch, level and leftover state. The helper converts a signal piece by piece and then flushes,
 * so the length check sees the tail too; the reset test calls convert directly.
 */
#include "audio/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kavro::audio {
namespace {

// Runs `in` through the resampler, flush included, in steps of `step` input frames.
std::vector<float> run(Resampler& r, const std::vector<float>& in, std::size_t step = 256) {
    std::vector<float> out;
    std::vector<float> buffer(4096 * r.out_channels());
    const std::size_t ch = r.in_channels();
    // Positions count samples, so stepping by whole frames never splits one across calls; 44100
    // mono frames make 172 steps of 256 and a last one of 68.
    for (std::size_t pos = 0; pos < in.size(); pos += step * ch) {
        std::size_t n = std::min(step * ch, in.size() - pos);
        auto got = r.convert(std::span(in).subspan(pos, n), buffer);
        EXPECT_TRUE(got.has_value());
        out.insert(out.end(), buffer.begin(), buffer.begin() + *got * r.out_channels());
    }
    // One flush may not empty the resampler, so it repeats until no frames come; an error ends the
    // loop too.
    while (true) {
        auto got = r.flush(buffer);
        EXPECT_TRUE(got.has_value());
        if (!got || *got == 0) {
            break;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + *got * r.out_channels());
    }
    return out;
}

TEST(Resampler, KeepsFrequencyAndLengthAcrossRates) {
    // One second of a 1 kHz sine at 44.1 kHz mono comes out as one second at 48 kHz stereo,
    // with the same tone on both sides.
    auto r = Resampler::create(44100, 1);
    ASSERT_TRUE(r.has_value());
    std::vector<float> in(44100);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 44100.0));
    }
    auto out = run(*r, in);
    ASSERT_NEAR(static_cast<double>(out.size() / 2), 48000.0, 64.0);

    int crossings = 0;
    double peak = 0;
    for (std::size_t f = 1000; f + 1 < 47000; ++f) {
        ASSERT_FLOAT_EQ(out[2 * f], out[2 * f + 1]);
        // Zero counts as positive, so a sample exactly at zero is not counted as two crossings.
        crossings += (out[2 * f] < 0) != (out[2 * f + 2] < 0);
        peak = std::max(peak, std::abs(static_cast<double>(out[2 * f])));
    }
    // Two crossings per cycle over the 46000 frames between the skipped edges: about 1916.
    EXPECT_NEAR(crossings, 2 * 1000 * 46000 / 48000, 4);
    EXPECT_NEAR(peak, 0.5, 0.01);
}

TEST(Resampler, ResetForgetsBufferedInput) {
    auto r = Resampler::create(22050, 2);
    ASSERT_TRUE(r.has_value());
    std::vector<float> loud(2 * 2205, 0.9f);
    std::vector<float> buffer(8192);
    ASSERT_TRUE(r->convert(loud, buffer).has_value());
    ASSERT_TRUE(r->reset().has_value());
    std::vector<float> quiet(2 * 2205, 0.0f);
    auto got = r->convert(quiet, buffer);
    ASSERT_TRUE(got.has_value());
    // Exact zero is required, since any remnant of the 0.9 input would show here.
    for (std::size_t i = 0; i < *got * 2; ++i) {
        ASSERT_EQ(buffer[i], 0.0f) << i;
    }
}

TEST(Resampler, RejectsAnEmptyFormat) {
    EXPECT_FALSE(Resampler::create(0, 2).has_value());
    EXPECT_FALSE(Resampler::create(44100, 0).has_value());
}

}  // namespace
}  // namespace kavro::audio
