// The sink's controls: pause, volume and gains, and the fades they make.
#include "sink_fixture.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>

namespace kavro::audio {
namespace {

using namespace test_support;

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
