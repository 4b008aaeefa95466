// The sink tests' shared fixture: a sink on the hand-advanced test device, the source helpers
// and the ramp check. Header-only; the test's thread pumps the device, the sink's own threads
// decode and write.
#pragma once

#include "audio/sink.hpp"
#include "audio/sink_test_access.hpp"

#include "test_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kavro::audio::test_support {

using namespace std::chrono_literals;
using testing::constant;
using testing::eventually;
using testing::Probe;
using testing::ramp_value;
using testing::TestOutput;
using testing::TestSource;

inline constexpr std::size_t chunk_frames = 240;  // 5 ms at 48 kHz
inline constexpr std::size_t chunk_samples = chunk_frames * 2;

inline Duration ms(std::uint64_t millis) {
    return Duration::from_nanos(millis * 1'000'000);
}

inline bool all_equal(std::span<const float> samples, float value) {
    return std::all_of(samples.begin(), samples.end(), [value](float s) { return s == value; });
}

// The ramp from interleaved sample `first` on, exactly.
inline ::testing::AssertionResult is_ramp_from(std::span<const float> samples,
                                               std::uint64_t first) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != ramp_value(first + i)) {
            return ::testing::AssertionFailure()
                   << "sample " << i << " is " << samples[i] << ", not ramp sample " << first + i;
        }
    }
    return ::testing::AssertionSuccess();
}

class SinkTest : public ::testing::Test {
  protected:
    void SetUp() override { make_sink({}); }

    void make_sink(SinkOptions options) {
        sink.reset();
        auto created = Sink::create(device, options);
        ASSERT_TRUE(created.has_value());
        sink = std::move(*created);
    }

    // Queues a source and lets it decode ahead, so that pumps see its samples at once.
    std::shared_ptr<Probe> append(std::uint16_t channels, std::uint32_t rate, std::uint64_t frames,
                                  TestSource::Generator gen, bool fail_seeks = false,
                                  float gain = 1.0f) {
        auto probe = std::make_shared<Probe>();
        auto source = std::make_unique<TestSource>(channels, rate, frames, std::move(gen), probe);
        if (fail_seeks) {
            source->fail_seeks();
        }
        sink->append(std::move(source), {}, 0, gain);
        EXPECT_TRUE(SinkTestAccess::wait_decoded(*sink, 10s));
        return probe;
    }

    std::expected<void, SeekError> seek(Duration target) {
        auto result = SinkTestAccess::seek_and_wait(*sink, target);
        EXPECT_TRUE(SinkTestAccess::wait_decoded(*sink, 10s));
        return result;
    }

    // Pumps until the sink has nothing queued; returns everything rendered.
    std::vector<float> play_out(std::size_t max_chunks = 2000) {
        std::vector<float> out;
        for (std::size_t i = 0; i < max_chunks && !sink->empty(); ++i) {
            // A pump outruns any decoder; here the test wants no gaps.
            EXPECT_TRUE(SinkTestAccess::wait_decoded(*sink, 10s));
            auto chunk = device.pump();
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
        return out;
    }

    TestOutput device;
    std::unique_ptr<Sink> sink;
};

}  // namespace kavro::audio::test_support
