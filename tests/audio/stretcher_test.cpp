// The time-stretcher on its own: length, pitch and the end of the input kept at every speed, and
// its timing bounds against where its output really comes from in the input.
#include "audio/stretcher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace kavro::audio {
namespace {

constexpr std::uint32_t rate = 48000;

std::vector<float> stretch(const std::vector<float>& in, float speed) {
    Stretcher s(rate, 2);
    s.restart(speed);
    std::vector<float> out;
    std::vector<float> block(2 * 4096);
    auto drain = [&] {
        while (std::size_t n = s.receive(block)) {
            out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        }
    };
    for (std::size_t at = 0; at < in.size(); at += 2 * 2400) {
        s.put(std::span(in).subspan(at, std::min<std::size_t>(2 * 2400, in.size() - at)));
        drain();
    }
    s.finish();
    drain();
    return out;
}

// By zero crossings of the left channel from frame `from` to `to`, interpolated.
double frequency(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        const float a = x[2 * (i - 1)];
        const float b = x[2 * i];
        if (a < 0.0f && b >= 0.0f) {
            const double t = static_cast<double>(i - 1) + a / (a - b);
            first = first < 0.0 ? t : first;
            last = t;
            ++crossings;
        }
    }
    return (crossings - 1) * rate / (last - first);
}

TEST(Stretcher, KeepsLengthPitchAndTheLastFramesAtEverySpeed) {
    const std::size_t frames = rate;
    std::vector<float> tone(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        tone[2 * i] = tone[2 * i + 1] =
            0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / rate));
    }
    const double own_step = 0.5 * 2 * std::sin(std::numbers::pi * 440.0 / rate);
    for (float speed : {0.25f, 0.5f, 1.25f, 2.0f, 4.0f}) {
        SCOPED_TRACE(speed);
        const auto out = stretch(tone, speed);
        const std::size_t n = out.size() / 2;
        EXPECT_EQ(n, static_cast<std::size_t>(std::lround(frames / speed)));
        EXPECT_NEAR(frequency(out, n / 10, n - n / 10), 440.0, 0.5);
        double step = 0.0;
        for (std::size_t i = 1; i < n; ++i) {
            step = std::max(step, static_cast<double>(std::fabs(out[2 * i] - out[2 * i - 2])));
        }
        EXPECT_LT(step, 1.05 * own_step);
        // Its own flush would leave the last 10 to 15 ms silent at slow speeds.
        float tail = 0.0f;
        for (std::size_t i = n - rate / 200; i < n; ++i) {
            tail = std::max(tail, std::fabs(out[2 * i]));
        }
        EXPECT_GT(tail, 0.4f);
    }
}

// Frame k of the output holds the input about k x speed + offset; never less than
// k x speed - lag, so a position reckoned with the lag never runs ahead of the audio.
TEST(Stretcher, TimingBoundsWhereTheOutputComesFrom) {
    const std::size_t frames = 2 * rate;
    std::mt19937 noise(7);
    std::uniform_real_distribution<float> level(-0.5f, 0.5f);
    std::vector<float> in(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        in[2 * i] = in[2 * i + 1] = level(noise);
    }
    constexpr std::size_t window = 128;
    for (float speed : {0.5f, 1.5f, 2.0f, 4.0f}) {
        SCOPED_TRACE(speed);
        Stretcher probe(rate, 2);
        probe.restart(speed);
        const StretchTiming timing = probe.timing();
        const auto out = stretch(in, speed);
        const std::size_t n = out.size() / 2;
        double sum = 0.0;
        int found = 0;
        for (std::size_t k = rate / 10; k + window < n - rate / 10; k += rate / 20) {
            const auto nominal = static_cast<std::int64_t>(static_cast<double>(k) * speed);
            // The best match in the input within 150 ms of the nominal position.
            double best = 0.0;
            std::int64_t at = 0;
            for (std::int64_t i = std::max<std::int64_t>(0, nominal - 7200);
                 i < std::min<std::int64_t>(frames - window, nominal + 7200); ++i) {
                double dot = 0.0;
                double energy = 1e-12;
                for (std::size_t j = 0; j < window; ++j) {
                    const float a = out[2 * (k + j)];
                    const float b = in[2 * (static_cast<std::size_t>(i) + j)];
                    dot += a * b;
                    energy += b * b;
                }
                if (dot / std::sqrt(energy) > best) {
                    best = dot / std::sqrt(energy);
                    at = i;
                }
            }
            const double d = static_cast<double>(at - nominal);
            EXPECT_GE(d, -static_cast<double>(timing.lag)) << "at output frame " << k;
            sum += d;
            ++found;
        }
        EXPECT_NEAR(sum / found, timing.offset, 0.006 * rate);
    }
}

}  // namespace
}  // namespace kavro::audio
