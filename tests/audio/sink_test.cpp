#include "audio/sink.hpp"
#include "audio/sink_test_access.hpp"

#include "test_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <thread>

namespace kavro::audio {
namespace {

using namespace std::chrono_literals;
using testing::constant;
using testing::eventually;
using testing::Probe;
using testing::ramp_value;
using testing::TestOutput;
using testing::TestSource;

constexpr std::size_t chunk_frames = 240;  // 5 ms at 48 kHz
constexpr std::size_t chunk_samples = chunk_frames * 2;

Duration ms(std::uint64_t millis) {
    return Duration::from_nanos(millis * 1'000'000);
}

bool all_equal(std::span<const float> samples, float value) {
    return std::all_of(samples.begin(), samples.end(), [value](float s) { return s == value; });
}

// The ramp from interleaved sample `first` on, exactly.
::testing::AssertionResult is_ramp_from(std::span<const float> samples, std::uint64_t first) {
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

TEST_F(SinkTest, PlaysSamplesUnchangedAndCountsWhatWasHeard) {
    append(2, 48000, 48000, ramp_value);
    EXPECT_EQ(sink->len(), 1u);
    EXPECT_FALSE(sink->is_paused());
    EXPECT_EQ(sink->speed(), 1.0f);
    EXPECT_EQ(sink->volume(), 1.0f);

    device.hold(chunk_frames);  // the last chunk written is still queued in the device
    EXPECT_TRUE(is_ramp_from(device.pump(3), 0));
    EXPECT_EQ(sink->position(), ms(10));
}

TEST_F(SinkTest, PositionAfterASeekIsTheTargetThenCountsOnFromIt) {
    append(2, 48000, 480000, ramp_value);
    device.pump(2);
    ASSERT_TRUE(seek({1, 999'000'000}));
    EXPECT_EQ(sink->position(), (Duration{1, 999'000'000}));
    auto out = device.pump(2);
    EXPECT_TRUE(is_ramp_from(out, 2 * 95'952));  // 1.999 s at 48 kHz, stereo
    EXPECT_EQ(sink->position(), (Duration{2, 9'000'000}));
}

TEST_F(SinkTest, SeekDropsWhatTheDeviceStillHolds) {
    append(2, 48000, 480000, ramp_value);
    device.hold(4 * chunk_frames);
    device.pump(6);
    ASSERT_TRUE(seek(ms(3000)));
    // Nothing of the old audio was heard past the two chunks the device had played.
    EXPECT_EQ(sink->position(), ms(3000));
    auto out = device.pump();
    EXPECT_TRUE(is_ramp_from(out, 3 * 48000 * 2));
}

TEST_F(SinkTest, SourceLeavesWhenItsLastSampleHasBeenHeard) {
    auto probe = append(2, 48000, 1000, constant(0.25f));
    device.hold(2 * chunk_frames);
    auto out = device.pump(5);
    EXPECT_TRUE(all_equal(std::span(out).first(2000), 0.25f));
    EXPECT_TRUE(all_equal(std::span(out).subspan(2000), 0.0f));
    // Written in full, but still in the device: not gone yet.
    EXPECT_EQ(sink->len(), 1u);
    device.pump(2);
    EXPECT_EQ(sink->len(), 0u);
    // 1000 frames at 48 kHz, truncated to the nanosecond.
    EXPECT_EQ(sink->position(), (Duration{0, 20'833'333}));
    // Its decode thread lets it go once the sink does.
    sink->clear();
    EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
}

TEST_F(SinkTest, BackToBackSourcesShareAChunk) {
    append(2, 48000, 100, constant(0.25f));
    append(2, 48000, 1000, constant(0.5f));
    EXPECT_EQ(sink->len(), 2u);
    auto out = device.pump();
    EXPECT_TRUE(all_equal(std::span(out).first(200), 0.25f));
    EXPECT_TRUE(all_equal(std::span(out).subspan(200), 0.5f));
    EXPECT_EQ(sink->len(), 1u);
    // The second one's 140 frames heard so far.
    EXPECT_EQ(sink->position(), (Duration{0, 2'916'666}));
}

TEST_F(SinkTest, EachSourcesGainSwitchesOnTheJoinSample) {
    append(2, 48000, 100, constant(0.25f), false, 0.5f);
    append(2, 48000, 1000, constant(0.25f), false, 2.0f);
    auto out = device.pump();
    EXPECT_TRUE(all_equal(std::span(out).first(200), 0.125f));
    EXPECT_TRUE(all_equal(std::span(out).subspan(200), 0.5f));
}

// A queued source dropped just as the listener heard its first frames, before the device said
// so: what was heard stays heard, nothing of the dropped one comes again, and the next source
// plays after it.
TEST_F(SinkTest, DroppingAQueuedSourceWhoseStartWasJustHeardRendersOnAfterIt) {
    append(2, 48000, 100, constant(0.25f));
    append(2, 48000, 48000, constant(0.5f));
    device.hold(4 * chunk_frames);
    device.pump(4);
    sink->drop_queued();
    device.play_unreported();
    EXPECT_TRUE(all_equal(device.pump(), 0.0f));
    append(2, 48000, 48000, constant(0.75f));
    EXPECT_TRUE(all_equal(device.pump(), 0.75f));
}

TEST_F(SinkTest, ClearAndStopNeverWaitAndDropTheSourcesAtOnce) {
    for (bool with_stop : {false, true}) {
        SCOPED_TRACE(with_stop ? "stop" : "clear");
        auto first = append(2, 48000, 48000, constant(0.25f));
        auto second = append(2, 48000, 48000, constant(0.5f));
        device.pump(2);
        ASSERT_GT(sink->position(), Duration{});
        // No pumping: a device that hangs does not hold the owner up.
        if (with_stop) {
            sink->stop();
        } else {
            sink->clear();
            EXPECT_TRUE(sink->is_paused());
        }
        EXPECT_EQ(sink->len(), 0u);
        EXPECT_EQ(sink->position(), Duration{});
        EXPECT_TRUE(eventually([&] { return first->destroyed && second->destroyed; }));
        sink->play();
        EXPECT_TRUE(all_equal(device.pump(), 0.0f));
    }
}

TEST_F(SinkTest, StopThenAppendAtOncePlaysOnlyTheNewSource) {
    append(2, 48000, 48000, constant(0.25f));
    device.hold(4 * chunk_frames);
    device.pump(6);
    sink->stop();
    append(2, 48000, 48000, constant(0.5f));
    EXPECT_EQ(sink->len(), 1u);
    // The device dropped what it held of the old one; the new one plays at once.
    EXPECT_TRUE(all_equal(device.pump(), 0.5f));
    EXPECT_EQ(sink->position(), ms(0));
    device.pump(4);
    EXPECT_EQ(sink->position(), ms(5));
}

TEST_F(SinkTest, SourceStuckInAReadIsLeftBehindAndTheNextOnePlays) {
    auto stuck = std::make_shared<Probe>();
    stuck->stall_after = 48000;  // half a second of stereo samples, then a read that blocks
    sink->append(std::make_unique<TestSource>(2, 48000, 480000, constant(0.25f), stuck));
    ASSERT_TRUE(eventually([&] { return stuck->stalled.load(); }));
    device.pump(100);  // plays what was decoded, then silence: control points go on
    EXPECT_TRUE(all_equal(device.pump(), 0.0f));
    EXPECT_EQ(sink->len(), 1u);

    sink->stop();
    append(2, 48000, 48000, constant(0.5f));
    EXPECT_TRUE(all_equal(device.pump(), 0.5f));
    EXPECT_TRUE(stuck->interrupted);
    EXPECT_FALSE(stuck->destroyed);  // still inside its read

    stuck->release = true;
    EXPECT_TRUE(eventually([&] { return stuck->destroyed.load(); }));
    EXPECT_TRUE(all_equal(device.pump(), 0.5f));
}

TEST_F(SinkTest, PositionOfAStalledSourceNeverMovesBackAndStandsAtItsLastFrame) {
    auto stuck = std::make_shared<Probe>();
    stuck->stall_after = 48000;  // at most half a second, then a read that blocks
    sink->append(std::make_unique<TestSource>(2, 48000, 480000, constant(0.25f), stuck));
    ASSERT_TRUE(eventually([&] { return stuck->stalled.load(); }));
    // The device holds its last 20 ms unheard, so silence is written behind audio not yet
    // heard, again and again while the source stays stalled.
    device.hold(4 * chunk_frames);
    Duration last{};
    std::size_t audio_samples = 0;
    for (int i = 0; i < 300; ++i) {
        auto out = device.pump();
        audio_samples += static_cast<std::size_t>(std::ranges::count(out, 0.25f));
        const Duration now = sink->position();
        ASSERT_GE(now, last) << "after pump " << i;
        last = now;
    }
    ASSERT_GT(audio_samples, 0u);
    EXPECT_EQ(last, Duration::from_nanos(audio_samples / 2 * 1'000'000'000 / 48000));
    stuck->release = true;
}

TEST_F(SinkTest, SinkEndDoesNotWaitLongForAStuckSource) {
    make_sink({.decoder_exit_timeout = 50ms});
    auto stuck = std::make_shared<Probe>();
    stuck->stall_after = 0;
    sink->append(std::make_unique<TestSource>(2, 48000, 48000, constant(0.25f), stuck));
    const auto started = std::chrono::steady_clock::now();
    sink.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    stuck->release = true;
    EXPECT_TRUE(eventually([&] { return stuck->destroyed.load(); }));
}

TEST_F(SinkTest, SeekWhilePausedStaysPausedAtTheTarget) {
    auto probe = append(2, 48000, 480000, ramp_value);
    device.pump(2);
    sink->pause();
    ASSERT_TRUE(seek(ms(3000)));
    EXPECT_EQ(probe->seeks, 1);
    EXPECT_EQ(probe->last_seek_nanos, 3'000'000'000u);
    EXPECT_TRUE(sink->is_paused());
    EXPECT_EQ(sink->position(), ms(3000));

    EXPECT_TRUE(all_equal(device.pump(3), 0.0f));
    EXPECT_EQ(sink->position(), ms(3000));

    sink->play();
    EXPECT_TRUE(is_ramp_from(device.pump(), 3 * 48000 * 2));
}

TEST_F(SinkTest, SeekFailureIsPassedBack) {
    auto probe = append(2, 48000, 48000, constant(0.25f), /*fail_seeks=*/true);
    device.pump(2);
    sink->pause();
    auto before = sink->position();
    auto result = SinkTestAccess::seek_and_wait(*sink, ms(500));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SeekError::Kind::Decoder);
    EXPECT_EQ(result.error().to_text(), "Error seeking: no index");
    EXPECT_EQ(probe->seeks, 1);
    EXPECT_EQ(sink->position(), before);
}

TEST_F(SinkTest, SeekWithNothingQueuedSucceedsAtOnce) {
    EXPECT_TRUE(SinkTestAccess::seek_and_wait(*sink, ms(1000)).has_value());
    EXPECT_EQ(sink->position(), Duration{});
}

TEST_F(SinkTest, SeekReachesAQueuedSourceBeforeItsFirstSample) {
    sink->pause();
    auto probe = append(2, 48000, 480000, ramp_value);
    ASSERT_TRUE(seek(ms(1000)));
    EXPECT_EQ(probe->seeks, 1);
    sink->play();
    EXPECT_TRUE(is_ramp_from(device.pump(), 48000 * 2));
}

TEST_F(SinkTest, SlowSeekIsBoundedAndLandsLater) {
    // Unlike the ramp, never the same twice, so any chunk shows where it came from.
    auto index_value = [](std::uint64_t n) { return static_cast<float>(n) / 2097152.0f; };
    auto source = std::make_unique<TestSource>(2, 48000, 480000, index_value);
    source->slow_seeks(300ms);
    make_sink({.seek_timeout = 50ms});
    sink->append(std::move(source));
    auto result = SinkTestAccess::seek_and_wait(*sink, ms(2000));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SeekError::Kind::Other);
    // Unanswered, it still completes: what plays from then on is the target's audio.
    EXPECT_TRUE(eventually([&] { return device.pump()[0] == index_value(2 * 48000 * 2); }));
}

TEST_F(SinkTest, StartOffsetIsThePositionBeforeItLandsAndAFailedOneGoesBackToTheStart) {
    // A host asking right after a PLAY with an offset must not be told 0.
    auto slow = std::make_unique<TestSource>(2, 48000, 480000, ramp_value);
    slow->slow_seeks(300ms);
    sink->append(std::move(slow), ms(2000), 1, 1.0f);
    EXPECT_EQ(sink->position(), ms(2000));
    ASSERT_TRUE(eventually([&] { return sink->take_seek_answer().has_value(); }));
    EXPECT_EQ(sink->position(), ms(2000));
    // The answer comes before the decoder has decoded from there: a pump before would pad.
    ASSERT_TRUE(SinkTestAccess::wait_decoded(*sink, 10s));
    EXPECT_TRUE(is_ramp_from(device.pump(), 2 * 48000 * 2));

    sink->stop();
    auto failing = std::make_unique<TestSource>(2, 48000, 480000, ramp_value);
    failing->fail_seeks();
    sink->append(std::move(failing), ms(2000), 2, 1.0f);
    ASSERT_TRUE(eventually([&] { return sink->take_seek_answer().has_value(); }));
    EXPECT_EQ(sink->position(), Duration{});
    ASSERT_TRUE(SinkTestAccess::wait_decoded(*sink, 10s));
    EXPECT_TRUE(is_ramp_from(device.pump(), 0));
}

TEST_F(SinkTest, PauseTakesNoSamplesAndResumeGoesOnWithTheNextOne) {
    append(2, 48000, 48000, ramp_value);
    device.hold(2 * chunk_frames);
    device.pump(3);
    sink->pause();
    EXPECT_TRUE(all_equal(device.pump(4), 0.0f));
    // One chunk heard, and not a sample more.
    EXPECT_EQ(sink->position(), ms(5));
    sink->play();
    EXPECT_TRUE(is_ramp_from(device.pump(), 3 * chunk_samples));
}

TEST_F(SinkTest, VolumeChangeRendersWhatTheDeviceHoldsAgain) {
    append(2, 48000, 48000, constant(0.5f));
    device.hold(2 * chunk_frames);
    device.pump(3);  // one chunk heard, two queued at full volume
    sink->set_volume(0.5f);
    auto out = device.pump(3);
    EXPECT_TRUE(all_equal(out, 0.25f));
    EXPECT_EQ(sink->position(), ms(10));
}

// A repeated pause or play changes nothing the writer acts on, so it leaves the writer asleep:
// a host that sends pause after pause must not cost a device turn each time.
TEST_F(SinkTest, EveryControlWakesTheWriterButARepeatedPauseOrPlay) {
    append(2, 48000, 48000, ramp_value);
    int wakes = device.wakes();
    auto woke = [&] {
        int now = device.wakes();
        bool more = now > wakes;
        wakes = now;
        return more;
    };
    EXPECT_TRUE((sink->pause(), woke()));
    EXPECT_FALSE((sink->pause(), woke()));
    EXPECT_TRUE((sink->play(), woke()));
    EXPECT_FALSE((sink->play(), woke()));
    EXPECT_TRUE((sink->set_volume(0.5f), woke()));
    EXPECT_TRUE((seek(ms(100)), woke()));
    EXPECT_TRUE((sink->stop(), woke()));
    EXPECT_TRUE((append(2, 48000, 480, ramp_value), woke()));
    EXPECT_TRUE((sink->clear(), woke()));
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
    device.pump(2);
    EXPECT_TRUE(sink->empty());
    append(2, 48000, 240, constant(0.5f));
    EXPECT_TRUE(all_equal(device.pump(), 0.25f));
    EXPECT_EQ(sink->volume(), 0.5f);
}

// Sources at other formats: the rate is converted (about 48000 frames for one second), the
// position counts what was heard, and mono keeps its level on both sides.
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
    EXPECT_NEAR(sink->position().as_secs_f64(), 1.0, 0.002);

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
    ASSERT_TRUE(seek(ms(2000)));
    EXPECT_EQ(sink->position(), ms(2000));
    sink->play();
    auto out = device.pump(20);
    for (std::size_t f = 1000; f < out.size() / 2; f += 37) {
        ASSERT_NEAR(out[2 * f], 0.5f, 1e-3) << f;
        ASSERT_NEAR(out[2 * f + 1], 0.5f, 1e-3) << f;
    }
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

// --- the gain stage with fades ---

constexpr std::size_t fade_frames = 480;  // 10 ms at 48 kHz: two chunks

// The raised-cosine fade-in gain `k` frames into a fade of `length`.
double fade_in(std::size_t k, std::size_t length = fade_frames) {
    return k >= length ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * k / length);
}

// The largest step between neighbouring frames of the left channel.
double largest_step(std::span<const float> samples) {
    double step = 0.0;
    for (std::size_t i = 2; i < samples.size(); i += 2) {
        step = std::max(step, std::abs(double(samples[i]) - samples[i - 2]));
    }
    return step;
}

// Checks that frame k of `samples` (left channel) is `level(k)`, to float precision.
template <typename Level>
::testing::AssertionResult follows(std::span<const float> samples, Level level) {
    for (std::size_t k = 0; k < samples.size() / 2; ++k) {
        if (std::abs(samples[2 * k] - level(k)) > 1e-6) {
            return ::testing::AssertionFailure()
                   << "frame " << k << " is " << samples[2 * k] << ", not " << level(k);
        }
    }
    return ::testing::AssertionSuccess();
}

class SinkFadeTest : public SinkTest {
  protected:
    void SetUp() override { make_sink(SinkOptions{.fade = 10ms}); }
};

// A 0.5 step is 0.5 * pi / 2 / 480 at most in a 480-frame raised cosine.
constexpr double smooth_step = 0.5 * 3.1416 / 2 / fade_frames * 1.01;

TEST_F(SinkFadeTest, PauseFadesOutFromTheHeardFrameAndResumeFadesIn) {
    append(2, 48000, 48000, constant(0.5f));
    device.hold(2 * chunk_frames);
    device.pump(3);  // one chunk heard, two held by the device
    sink->pause();
    EXPECT_TRUE(sink->is_paused());
    // What the device held is rendered again, fading out from the frame being heard.
    auto out = device.pump(4);
    EXPECT_TRUE(follows(out, [](std::size_t k) { return 0.5 * (1.0 - fade_in(k)); }));
    EXPECT_LE(largest_step(out), smooth_step);
    // Faded samples are heard samples: once played out, the position stands after the fade.
    device.hold(0);
    device.pump(2);
    EXPECT_EQ(sink->position(), ms(5 + 10));
    EXPECT_TRUE(all_equal(device.pump(3), 0.0f));
    EXPECT_EQ(sink->position(), ms(15));

    sink->play();
    out = device.pump(3);
    EXPECT_TRUE(follows(out, [](std::size_t k) { return 0.5 * fade_in(k); }));
    EXPECT_LE(largest_step(out), smooth_step);
    EXPECT_EQ(sink->position(), ms(30));
}

TEST_F(SinkFadeTest, ControlInTheMiddleOfAFadeStartsFromTheGainReached) {
    append(2, 48000, 48000, constant(0.5f));
    device.pump(2);
    sink->pause();
    auto out = device.pump();  // half the fade-out: the gain is at 0.5
    sink->play();
    auto more = device.pump(3);
    out.insert(out.end(), more.begin(), more.end());
    EXPECT_LE(largest_step(out), smooth_step);
    // Down to half, then back up from there over a whole fade.
    EXPECT_TRUE(follows(out, [](std::size_t k) {
        return k < chunk_frames ? 0.5 * (1.0 - fade_in(k))
                                : 0.25 + 0.25 * fade_in(k - chunk_frames);
    }));
}

// What the device holds plays on at the old level: dropping it would leave a gap.
// A volume ramps from the frame being heard where the device renders again without a break,
// else from the first frame it was not given yet (dropping what it holds would be a gap).
TEST(SinkVolume, RampsFromTheHeardFrameOrAfterWhatTheDeviceHolds) {
    for (bool seamless : {true, false}) {
        SCOPED_TRACE(seamless ? "seamless" : "gapped");
        TestOutput device({}, seamless);
        auto created = Sink::create(device, SinkOptions{.fade = 10ms});
        ASSERT_TRUE(created.has_value());
        Sink& sink = **created;
        sink.append(std::make_unique<TestSource>(2, 48000, 48000, constant(0.5f)), {}, 1);
        ASSERT_TRUE(SinkTestAccess::wait_decoded(sink, 10s));
        device.hold(2 * chunk_frames);
        device.pump(3);  // one chunk heard, two held
        sink.set_volume(0.2f);
        EXPECT_EQ(sink.volume(), 0.2f);
        // Seamless: the held chunks again, ramping from the first; gapped: three new chunks.
        auto out = device.pump(3);
        EXPECT_TRUE(follows(out, [](std::size_t k) { return 0.5 - 0.4 * fade_in(k); }));
        EXPECT_LE(largest_step(out), smooth_step);
        EXPECT_EQ(sink.position(), seamless ? ms(5 + 5) : ms(5 + 15));
        if (seamless) {
            // A pause in the middle of the ramp fades out from the gain reached where it is
            // heard.
            sink.pause();
            out = device.pump(2);
            EXPECT_NEAR(out[0], 0.5 - 0.4 * fade_in(chunk_frames), 1e-6);
        }
    }
}

TEST_F(SinkFadeTest, GainSwitchesAtTheJoinAndRampsOnlyForTheSourceHeard) {
    sink->append(std::make_unique<TestSource>(2, 48000, 300, constant(0.5f)), {}, 1, 1.0f);
    sink->append(std::make_unique<TestSource>(2, 48000, 48000, constant(0.5f)), {}, 2, 0.5f);
    ASSERT_TRUE(SinkTestAccess::wait_decoded(*sink, 10s));
    sink->set_gain(2, 0.8f);  // not heard yet: from its first sample
    auto out = device.pump(2);
    EXPECT_TRUE(follows(out, [](std::size_t k) { return k < 300 ? 0.5 : 0.4; }));
    sink->set_gain(2, 0.4f);  // heard now: a ramp
    out = device.pump(3);
    EXPECT_TRUE(follows(out, [](std::size_t k) { return 0.4 - 0.2 * fade_in(k); }));
    sink->set_gain(7, 0.1f);  // no such source
    EXPECT_TRUE(all_equal(device.pump(), 0.2f));
}

TEST_F(SinkFadeTest, StopFadesOutAndTheNextSourceStartsUnfaded) {
    append(2, 48000, 48000, constant(0.5f));
    device.hold(4 * chunk_frames);
    device.pump(6);
    // As the player replaces a track: clear, stop, append, play.
    sink->clear();
    sink->stop();
    sink->append(std::make_unique<TestSource>(2, 48000, 48000, ramp_value));
    ASSERT_TRUE(SinkTestAccess::wait_decoded(*sink, 10s));
    sink->play();
    auto out = device.pump(3);
    EXPECT_TRUE(follows(std::span(out).first(fade_frames * 2),
                        [](std::size_t k) { return 0.5 * (1.0 - fade_in(k)); }));
    EXPECT_TRUE(is_ramp_from(std::span(out).subspan(fade_frames * 2), 0));
}

// A fade-out rendered to its end is not heard yet: the device plays on until it is, neither
// resting nor pausing, or it would cut the fade off where the listener is.
TEST_F(SinkFadeTest, TheDevicePlaysAStopsFadeOutToTheEndBeforeItRests) {
    append(2, 48000, 48000, constant(0.5f));
    device.hold(4 * chunk_frames);
    device.pump(6);
    sink->clear();   // as a STOP does, pausing too
    device.pump(4);  // the fade (two chunks) and past it: all of it still held
    EXPECT_TRUE(device.last_controls().busy);
    EXPECT_FALSE(device.last_controls().paused);
    device.hold(0);
    device.pump(2);
    EXPECT_FALSE(device.last_controls().busy);
    EXPECT_TRUE(device.last_controls().paused);
}

// The old position and the target overlap within one fade, from the frame being heard: the
// target is heard that much sooner than after a fade-out, and at equal power neither dips.
TEST_F(SinkFadeTest, SeekCrossfadesTheOldPositionIntoTheTarget) {
    append(2, 48000, 480000, ramp_value);
    device.hold(2 * chunk_frames);
    device.pump(3);  // one chunk heard, two held
    ASSERT_TRUE(seek(ms(3000)));
    const auto out = device.pump(4);
    EXPECT_TRUE(follows(out, [](std::size_t k) {
        const double p = (k + 0.5) / fade_frames;
        const double t = (0.5 - 0.5 * std::cos(std::numbers::pi * p)) * std::numbers::pi / 2;
        // Interleaved: the left channel of frame n is the ramp's sample 2n.
        const double target = ramp_value(2 * (144000 + k));
        const double old = ramp_value(2 * (chunk_frames + k));
        return k < fade_frames ? old * std::cos(t) + target * std::sin(t) : target;
    }));
    // The target counts from its first sample, mixed in at the heard frame: 240 + 960 + 240
    // frames, less the 240 before it.
    device.hold(0);
    device.pump();
    EXPECT_EQ(sink->position(), ms(3000 + 25));
}

// A device that leaves a gap after a drop: fading out after it would only add a ghost of what
// was cut off, so pause and seek cut; the target of a seek fades in, and play goes on with
// what the device held, as without a fade.
TEST(SinkOnAGappedDevice, CutsAndFadesInOnlyANewPosition) {
    TestOutput device({}, false);
    auto sink = Sink::create(device, SinkOptions{.fade = 10ms});
    ASSERT_TRUE(sink.has_value());
    (*sink)->append(std::make_unique<TestSource>(2, 48000, 480000, constant(0.5f)));
    ASSERT_TRUE(SinkTestAccess::wait_decoded(**sink, 10s));
    device.pump(2);
    (*sink)->pause();
    EXPECT_TRUE(all_equal(device.pump(), 0.0f));
    (*sink)->play();
    EXPECT_TRUE(all_equal(device.pump(), 0.5f));
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "playing");
        if (paused) {
            (*sink)->pause();
        }
        ASSERT_TRUE(SinkTestAccess::seek_and_wait(**sink, ms(3000)));
        ASSERT_TRUE(SinkTestAccess::wait_decoded(**sink, 10s));
        (*sink)->play();
        EXPECT_TRUE(follows(device.pump(3), [](std::size_t k) { return 0.5 * fade_in(k); }));
    }
}

// A new gain for a source whose first samples the device holds already: rendered again with
// it where the device can, else a ramp from the first frame it does not hold yet.
TEST(SinkGain, OfASourceNotHeardYetWhoseJoinTheDeviceHolds) {
    for (bool seamless : {true, false}) {
        SCOPED_TRACE(seamless ? "seamless" : "gapped");
        TestOutput device({}, seamless);
        auto sink = Sink::create(device, SinkOptions{.fade = 10ms});
        ASSERT_TRUE(sink.has_value());
        (*sink)->append(std::make_unique<TestSource>(2, 48000, 300, constant(0.5f)), {}, 1);
        (*sink)->append(std::make_unique<TestSource>(2, 48000, 48000, constant(0.5f)), {}, 2, 0.5f);
        ASSERT_TRUE(SinkTestAccess::wait_decoded(**sink, 10s));
        device.hold(4 * chunk_frames);
        auto out = device.pump(2);  // the join, all of it still in the device
        (*sink)->set_gain(2, 0.8f);
        auto more = device.pump(4);
        if (seamless) {
            EXPECT_TRUE(follows(more, [](std::size_t k) { return k < 300 ? 0.5 : 0.4; }));
        } else {
            out.insert(out.end(), more.begin(), more.end());
            EXPECT_TRUE(follows(out, [](std::size_t k) {
                return k < 300 ? 0.5 : k < 480 ? 0.25 : 0.25 + 0.15 * fade_in(k - 480);
            }));
        }
    }
}

TEST_F(SinkTest, WithoutAFadeControlsCutHard) {
    append(2, 48000, 48000, constant(0.5f));
    device.pump(2);
    sink->pause();
    EXPECT_TRUE(all_equal(device.pump(), 0.0f));
    sink->play();
    EXPECT_TRUE(all_equal(device.pump(), 0.5f));
    sink->set_volume(0.2f);
    EXPECT_TRUE(all_equal(device.pump(), 0.1f));
}

}  // namespace
}  // namespace kavro::audio
