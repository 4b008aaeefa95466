// The sink's seeks: dropping what the device holds, paused, failed, slow and early seeks.
#include "sink_fixture.hpp"

namespace kavro::audio {
namespace {

using namespace test_support;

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

}  // namespace
}  // namespace kavro::audio
