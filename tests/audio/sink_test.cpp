// The sink on the test device: playing sources in turn, stuck sources, formats, its end.
#include "sink_fixture.hpp"

#include <future>
#include <ostream>
#include <string>
#include <thread>

namespace kavro::audio {
namespace {

using namespace test_support;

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

}  // namespace
}  // namespace kavro::audio
