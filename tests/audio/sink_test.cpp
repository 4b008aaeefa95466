#include "audio/sink.hpp"

#include "test_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <ostream>
#include <string>
#include <thread>

namespace kavro::audio {
namespace {

using namespace std::chrono_literals;
using testing::constant;
using testing::Probe;
using testing::ramp_value;
using testing::TestOutput;
using testing::TestSource;
using testing::while_pumping;

constexpr std::size_t chunk_frames = 240;  // 5 ms at 48 kHz
constexpr std::size_t chunk_samples = chunk_frames * 2;

Duration ms(std::uint64_t millis) {
    return Duration::from_nanos(millis * 1'000'000);
}

bool all_equal(std::span<const float> samples, float value) {
    return std::all_of(samples.begin(), samples.end(), [value](float s) { return s == value; });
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

    std::shared_ptr<Probe> append(std::uint16_t channels, std::uint32_t rate, std::uint64_t frames,
                                  TestSource::Generator gen, bool fail_seeks = false) {
        auto probe = std::make_shared<Probe>();
        auto source = std::make_unique<TestSource>(channels, rate, frames, std::move(gen), probe);
        if (fail_seeks) {
            source->fail_seeks();
        }
        sink->append(std::move(source));
        return probe;
    }

    // Pumps until the sink has nothing queued; returns everything rendered.
    std::vector<float> play_out(std::size_t max_chunks = 2000) {
        std::vector<float> out;
        for (std::size_t i = 0; i < max_chunks && !sink->empty(); ++i) {
            auto chunk = device.pump();
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
        return out;
    }

    TestOutput device;
    std::unique_ptr<Sink> sink;
};

TEST_F(SinkTest, PlaysSamplesUnchangedAndCountsPosition) {
    append(2, 48000, 48000, ramp_value);
    EXPECT_EQ(sink->len(), 1u);
    EXPECT_FALSE(sink->is_paused());
    EXPECT_EQ(sink->speed(), 1.0f);
    EXPECT_EQ(sink->volume(), 1.0f);

    auto out = device.pump(3);
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], ramp_value(i)) << i;
    }
    // Refreshed at each chunk's start: the two chunks taken before the third.
    EXPECT_EQ(sink->position(), ms(10));
}

TEST_F(SinkTest, PositionAddsSamplesTakenToTheSeekTarget) {
    append(2, 48000, 480000, ramp_value);
    sink->pause();  // keeps the position still while the test thread looks
    ASSERT_TRUE(while_pumping(device, [&] { return sink->try_seek({1, 999'000'000}); }));
    EXPECT_EQ(sink->position(), (Duration{1, 999'000'000}));
    sink->play();
    device.pump(3);
    EXPECT_EQ(sink->position(), (Duration{2, 9'000'000}));
}

TEST_F(SinkTest, SourceThatRunsOutLeavesItsLastPosition) {
    auto probe = append(2, 48000, 1000, constant(0.25f));
    auto out = device.pump(5);
    EXPECT_TRUE(sink->empty());
    EXPECT_TRUE(probe->destroyed);
    EXPECT_TRUE(all_equal(std::span(out).first(2000), 0.25f));
    EXPECT_TRUE(all_equal(std::span(out).subspan(2000), 0.0f));
    // 1000 frames at 48 kHz, truncated to the nanosecond.
    EXPECT_EQ(sink->position(), (Duration{0, 20'833'333}));
}

TEST_F(SinkTest, BackToBackSourcesShareAChunk) {
    append(2, 48000, 100, constant(0.25f));
    append(2, 48000, 1000, constant(0.5f));
    EXPECT_EQ(sink->len(), 2u);
    auto out = device.pump();
    EXPECT_TRUE(all_equal(std::span(out).first(200), 0.25f));
    EXPECT_TRUE(all_equal(std::span(out).subspan(200), 0.5f));
    EXPECT_EQ(sink->len(), 1u);
    // The first one's last position (100 frames) until the next control point, which counts
    // the 140 frames taken from the second.
    EXPECT_EQ(sink->position(), (Duration{0, 2'083'333}));
    device.pump();
    EXPECT_EQ(sink->position(), (Duration{0, 2'916'666}));
}

TEST_F(SinkTest, ClearWaitsForTheOutputSideThenPauses) {
    auto first = append(2, 48000, 48000, constant(0.25f));
    auto second = append(2, 48000, 48000, constant(0.5f));
    device.pump(2);
    ASSERT_GT(sink->position(), Duration{});

    auto cleared = std::async(std::launch::async, [&] { sink->clear(); });
    // Nothing renders, so nothing can have been dropped yet.
    EXPECT_EQ(cleared.wait_for(30ms), std::future_status::timeout);
    EXPECT_EQ(sink->len(), 2u);
    EXPECT_FALSE(first->destroyed);

    auto out = device.pump();
    ASSERT_EQ(cleared.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(all_equal(out, 0.0f));
    EXPECT_EQ(sink->len(), 0u);
    EXPECT_TRUE(sink->is_paused());
    EXPECT_TRUE(first->destroyed);
    EXPECT_TRUE(second->destroyed);
    EXPECT_EQ(sink->position(), Duration{});
}

TEST_F(SinkTest, ClearOnAnEmptySinkOnlyPauses) {
    sink->clear();  // no pumping: must not wait
    EXPECT_TRUE(sink->is_paused());
    EXPECT_EQ(sink->len(), 0u);
}

TEST_F(SinkTest, StopEndsTheSourceAndTheNextAppendWaitsForIt) {
    auto old_probe = append(2, 48000, 48000, constant(0.25f));
    device.pump(2);
    sink->stop();

    auto appended = std::async(std::launch::async, [&] {
        sink->append(std::make_unique<TestSource>(2, 48000, 48000, constant(0.5f)));
    });
    EXPECT_EQ(appended.wait_for(30ms), std::future_status::timeout);
    EXPECT_EQ(sink->len(), 1u);

    // The old source is not heard again; the new one may already start in this chunk.
    auto after_stop = device.pump();
    ASSERT_EQ(appended.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(all_equal(after_stop, 0.0f) || all_equal(after_stop, 0.5f)) << after_stop[0];
    EXPECT_TRUE(old_probe->destroyed);
    EXPECT_EQ(sink->position(), Duration{});

    // The mark is gone: the new source plays.
    EXPECT_EQ(sink->len(), 1u);
    EXPECT_FALSE(sink->is_paused());
    EXPECT_TRUE(all_equal(device.pump(), 0.5f));
}

TEST_F(SinkTest, StopAndClearAsThePlayerDoesThenAppendPlays) {
    append(2, 48000, 48000, constant(0.25f));
    device.pump();
    while_pumping(device, [&] { sink->clear(); });
    sink->stop();
    EXPECT_EQ(sink->position(), Duration{});
    sink->append(std::make_unique<TestSource>(2, 48000, 48000, constant(0.5f)));  // no wait
    EXPECT_TRUE(all_equal(device.pump(), 0.0f));  // still paused from clear
    sink->play();
    EXPECT_TRUE(all_equal(device.pump(), 0.5f));
}

TEST_F(SinkTest, SeekWhilePausedStaysPausedAtTheTarget) {
    auto probe = append(2, 48000, 480000, ramp_value);
    device.pump(2);
    sink->pause();
    auto result = while_pumping(device, [&] { return sink->try_seek(ms(3000)); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(probe->seeks, 1);
    EXPECT_EQ(probe->last_seek_nanos, 3'000'000'000u);
    EXPECT_TRUE(sink->is_paused());
    EXPECT_EQ(sink->position(), ms(3000));

    EXPECT_TRUE(all_equal(device.pump(3), 0.0f));
    EXPECT_EQ(sink->position(), ms(3000));

    sink->play();
    auto out = device.pump();
    const std::uint64_t first = 3 * 48000 * 2;
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], ramp_value(first + i)) << i;
    }
}

TEST_F(SinkTest, SeekFailureIsPassedBack) {
    auto probe = append(2, 48000, 48000, constant(0.25f), /*fail_seeks=*/true);
    device.pump(2);
    sink->pause();
    device.pump();  // the control point that sees the pause
    auto before = sink->position();
    auto result = while_pumping(device, [&] { return sink->try_seek(ms(500)); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SeekError::Kind::Decoder);
    EXPECT_EQ(result.error().to_text(), "Error seeking: no index");
    EXPECT_EQ(probe->seeks, 1);
    EXPECT_EQ(sink->position(), before);
}

TEST_F(SinkTest, SeekWithNothingQueuedSucceedsAtOnce) {
    EXPECT_TRUE(sink->try_seek(ms(1000)).has_value());  // no pumping: must not wait
    EXPECT_EQ(sink->position(), Duration{});
}

TEST_F(SinkTest, SeekReachesAQueuedSourceBeforeItsFirstSample) {
    sink->pause();
    auto probe = append(2, 48000, 480000, ramp_value);
    ASSERT_TRUE(while_pumping(device, [&] { return sink->try_seek(ms(1000)); }));
    EXPECT_EQ(probe->seeks, 1);
    sink->play();
    auto out = device.pump();
    EXPECT_EQ(out[0], ramp_value(48000 * 2));
}

struct VolumeCase {
    const char* name;
    float volume;
    float sample;
    float expected;
};

void PrintTo(const VolumeCase& c, std::ostream* os) {
    *os << c.name;
}

class SinkVolumeTest : public SinkTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(SinkVolumeTest, IsAppliedAndTheDeviceOnlySeesFiniteFullScale) {
    const auto [name, volume, sample, expected] = GetParam();
    sink->set_volume(volume);
    append(2, 48000, 4800, constant(sample));
    auto out = device.pump(2);
    EXPECT_TRUE(all_equal(out, expected)) << out[0];
}

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(Cases, SinkVolumeTest,
                         ::testing::Values(VolumeCase{"half", 0.5f, 0.5f, 0.25f},
                                           VolumeCase{"mute", 0.0f, 0.5f, 0.0f},
                                           VolumeCase{"amplified", 3.0f, 0.5f, 1.0f},
                                           VolumeCase{"amplified_negative", 3.0f, -0.5f, -1.0f},
                                           VolumeCase{"infinite", inf, 0.25f, 1.0f},
                                           VolumeCase{"infinite_negative", inf, -0.25f, -1.0f},
                                           // inf × 0 is NaN
                                           VolumeCase{"infinite_times_zero", inf, 0.0f, 0.0f},
                                           VolumeCase{"nan_sample", 1.0f, nan, 0.0f},
                                           VolumeCase{"infinite_sample", 1.0f, inf, 1.0f},
                                           VolumeCase{"loud_sample", 1.0f, 2.0f, 1.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SinkTest, VolumeHoldsForLaterSources) {
    sink->set_volume(0.5f);
    append(2, 48000, 240, constant(0.5f));
    device.pump(2);  // the end shows at the next read, one chunk later
    EXPECT_TRUE(sink->empty());
    append(2, 48000, 240, constant(0.5f));
    EXPECT_TRUE(all_equal(device.pump(), 0.25f));
    EXPECT_EQ(sink->volume(), 0.5f);
}

TEST_F(SinkTest, PauseTakesNoSamples) {
    append(2, 48000, 48000, ramp_value);
    device.pump();
    sink->pause();
    EXPECT_TRUE(all_equal(device.pump(4), 0.0f));
    // The one chunk taken before the pause, and not a sample more.
    EXPECT_EQ(sink->position(), ms(5));
    sink->play();
    auto out = device.pump();
    EXPECT_EQ(out[0], ramp_value(chunk_samples));
}

// Sources at other formats: the rate is converted (about 48000 frames for one second), the
// position still counts the source's own samples, and mono keeps its level on both sides.
struct FormatCase {
    const char* name;
    std::uint16_t channels;
    std::uint32_t rate;
    float value;        // every sample of the source
    float left, right;  // expected steady output
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class SinkFormatTest : public SinkTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(SinkFormatTest, IsConvertedToTheDeviceFormat) {
    const auto c = GetParam();
    append(c.channels, c.rate, c.rate, constant(c.value));  // one second
    auto out = play_out();
    EXPECT_EQ(sink->position(), ms(1000));

    // Trailing silence comes from the last chunk only.
    std::size_t frames = out.size() / 2;
    while (frames > 0 && out[2 * frames - 1] == 0.0f && out[2 * frames - 2] == 0.0f) {
        --frames;
    }
    EXPECT_NEAR(static_cast<double>(frames), 48000.0, 64.0);
    // Away from the filter's edges the level is the source's own.
    for (std::size_t f = 1000; f < 47000; f += 97) {
        ASSERT_NEAR(out[2 * f], c.left, 1e-3) << f;
        ASSERT_NEAR(out[2 * f + 1], c.right, 1e-3) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SinkFormatTest,
    ::testing::Values(FormatCase{"mono_48000", 1, 48000, 0.5f, 0.5f, 0.5f},
                      FormatCase{"mono_22050", 1, 22050, 0.5f, 0.5f, 0.5f},
                      FormatCase{"stereo_44100", 2, 44100, 0.25f, 0.25f, 0.25f},
                      FormatCase{"stereo_96000", 2, 96000, -0.25f, -0.25f, -0.25f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SinkTest, MoreChannelsAreMixedDownToBothSides) {
    // 5.1 with the same signal everywhere: both sides carry it, equally and within full scale.
    append(6, 48000, 4800, constant(0.2f));
    auto out = device.pump(4);
    const float left = out[2 * 500];
    const float right = out[2 * 500 + 1];
    EXPECT_GT(left, 0.1f);
    EXPECT_LE(left, 1.0f);
    EXPECT_FLOAT_EQ(left, right);
}

TEST_F(SinkTest, ConvertedMonoSourceKeepsItsLevelAfterASeek) {
    append(1, 44100, 441000, constant(0.5f));
    device.pump(4);
    sink->pause();
    ASSERT_TRUE(while_pumping(device, [&] { return sink->try_seek(ms(2000)); }));
    EXPECT_EQ(sink->position(), ms(2000));
    sink->play();
    auto out = device.pump(20);
    for (std::size_t f = 1000; f < out.size() / 2; f += 37) {
        ASSERT_NEAR(out[2 * f], 0.5f, 1e-3) << f;
        ASSERT_NEAR(out[2 * f + 1], 0.5f, 1e-3) << f;
    }
}

// The device may rest only while no owner call can wait for a control point.
TEST_F(SinkTest, IsIdleOnlyWithNothingQueued) {
    EXPECT_TRUE(device.renderer_idle());
    sink->pause();
    append(2, 48000, 480, constant(0.5f));
    EXPECT_FALSE(device.renderer_idle());  // a paused source still takes seeks
    sink->play();
    device.pump(3);
    EXPECT_TRUE(sink->empty());
    EXPECT_TRUE(device.renderer_idle());
}

TEST_F(SinkTest, SourceWithoutAFormatIsDroppedAtOnce) {
    append(0, 48000, 100, constant(0.5f));
    EXPECT_EQ(sink->len(), 1u);
    EXPECT_TRUE(all_equal(device.pump(), 0.0f));
    EXPECT_EQ(sink->len(), 0u);
}

TEST_F(SinkTest, DestroyingTheSinkStopsTheDeviceAndEndsTheSources) {
    auto probe = append(2, 48000, 48000, constant(0.5f));
    device.pump();
    sink.reset();
    EXPECT_EQ(device.stop_calls(), 1);
    EXPECT_TRUE(probe->destroyed);
}

// A device that stops rendering: each wait of the owner ends at its bound, and clear and
// append-after-stop take the sources back themselves.
class DeadDeviceTest : public SinkTest {
  protected:
    void SetUp() override { make_sink({.control_timeout = 50ms, .seek_timeout = 100ms}); }

    template <typename Fn>
    bool returns_within(Fn fn, std::chrono::seconds limit = 10s) {
        auto done = std::async(std::launch::async, std::move(fn));
        return done.wait_for(limit) == std::future_status::ready;
    }
};

TEST_F(DeadDeviceTest, ClearRemovesTheSourcesItself) {
    auto first = append(2, 48000, 48000, constant(0.5f));
    auto second = append(2, 48000, 48000, constant(0.5f));
    device.pump();  // one playing, one queued
    ASSERT_TRUE(returns_within([&] { sink->clear(); }));
    EXPECT_EQ(sink->len(), 0u);
    EXPECT_TRUE(sink->is_paused());
    EXPECT_TRUE(first->destroyed);
    EXPECT_TRUE(second->destroyed);
    EXPECT_EQ(sink->position(), Duration{});
    // Rendering again after the removal is harmless.
    EXPECT_TRUE(all_equal(device.pump(), 0.0f));
}

TEST_F(DeadDeviceTest, SeekGivesUpAndALateAnswerIsIgnored) {
    auto probe = append(2, 48000, 48000, ramp_value);
    device.pump();
    std::expected<void, SeekError> result;
    ASSERT_TRUE(returns_within([&] { result = sink->try_seek(ms(500)); }));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SeekError::Kind::Other);
    EXPECT_EQ(probe->seeks, 0);
    // The withdrawn request is not carried out once the device comes back.
    device.pump();
    EXPECT_EQ(probe->seeks, 0);
    EXPECT_TRUE(while_pumping(device, [&] { return sink->try_seek(ms(500)); }).has_value());
    EXPECT_EQ(probe->seeks, 1);
}

TEST_F(DeadDeviceTest, SlowSeekOnALiveDeviceIsWaitedFor) {
    auto source = std::make_unique<TestSource>(2, 48000, 48000, ramp_value);
    source->slow_seeks(150ms);  // beyond the control bound, within the seek bound
    make_sink({.control_timeout = 50ms, .seek_timeout = 5000ms});
    sink->append(std::move(source));
    sink->pause();
    EXPECT_TRUE(while_pumping(device, [&] { return sink->try_seek(ms(500)); }).has_value());
    EXPECT_EQ(sink->position(), ms(500));
}

TEST_F(DeadDeviceTest, AppendAfterStopDoesNotHang) {
    auto old_probe = append(2, 48000, 48000, constant(0.25f));
    device.pump();
    sink->stop();
    ASSERT_TRUE(returns_within(
        [&] { sink->append(std::make_unique<TestSource>(2, 48000, 48000, constant(0.5f))); }));
    EXPECT_TRUE(old_probe->destroyed);
    EXPECT_EQ(sink->len(), 1u);
    EXPECT_TRUE(all_equal(device.pump(), 0.5f));
}

}  // namespace
}  // namespace kavro::audio
