// The sink's position: after a seek, of a stalled source, and at a start offset.
#include "sink_fixture.hpp"

namespace kavro::audio {
namespace {

using namespace test_support;

TEST_F(SinkTest, PositionAfterASeekIsTheTargetThenCountsOnFromIt) {
    append(2, 48000, 480000, ramp_value);
    device.pump(2);
    ASSERT_TRUE(seek({1, 999'000'000}));
    EXPECT_EQ(sink->position(), (Duration{1, 999'000'000}));
    auto out = device.pump(2);
    EXPECT_TRUE(is_ramp_from(out, 2 * 95'952));  // 1.999 s at 48 kHz, stereo
    EXPECT_EQ(sink->position(), (Duration{2, 9'000'000}));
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

}  // namespace
}  // namespace kavro::audio
