// The sink at a playback speed, on the test device: what the listener hears (TestOutput's
// played()) and the positions the sink reports, for speeds set before a source and changed
// while it plays, on a device that renders again without a break and on one that does not.
#include "audio/sink.hpp"
#include "audio/sink_test_access.hpp"

#include "test_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kavro::audio {
namespace {

using namespace std::chrono_literals;
using testing::TestOutput;
using testing::TestSource;

constexpr std::uint32_t rate = 48000;
constexpr std::size_t chunk = 240;
constexpr std::uint64_t length = 2 * rate;  // of the tone, in frames
const double tone_step = 0.5 * 2 * std::sin(std::numbers::pi * 440.0 / rate);

float tone(std::uint64_t n) {
    return 0.5f * static_cast<float>(
                      std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n / 2) / rate));
}

// The tone heard: its frames up to the last one that is not silent, no step beyond the tone's
// own, and no chunk without it.
std::size_t heard_tone(const std::vector<float>& played) {
    std::size_t end = played.size() / 2;
    while (end > 0 && played[2 * (end - 1)] == 0.0f) {
        --end;
    }
    double step = 0.0;
    for (std::size_t i = 1; i < end; ++i) {
        step = std::max(step, static_cast<double>(std::fabs(played[2 * i] - played[2 * i - 2])));
    }
    EXPECT_LT(step, 1.5 * tone_step) << "a step in the tone";
    for (std::size_t at = 0; at + chunk <= end; at += chunk) {
        float level = 0.0f;
        for (std::size_t i = at; i < at + chunk; ++i) {
            level = std::max(level, std::fabs(played[2 * i]));
        }
        EXPECT_GT(level, 0.4f) << "silence at frame " << at;
    }
    return end;
}

class SinkSpeed : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { start(); }

    // A fresh device and sink.
    void start() {
        sink.reset();
        device = std::make_unique<TestOutput>(output::StreamFormat{}, GetParam());
        SinkOptions options;
        options.fade = 5ms;
        sink = std::move(*Sink::create(*device, options));
    }

    void append(std::unique_ptr<TestSource> source) {
        sink->append(std::move(source));
        ASSERT_TRUE(SinkTestAccess::wait_decoded(*sink, 10s));
    }

    // Pumps until the sink has nothing queued, the decoders never behind; the positions it
    // reported on the way must never go back.
    void play_out() {
        Duration last{};
        for (int i = 0; i < 5000 && !sink->empty(); ++i) {
            ASSERT_TRUE(SinkTestAccess::wait_decoded(*sink, 10s));
            // As the player does when a decoder wakes it: the owner's side of a speed change.
            (void)sink->take_seek_answer();
            device->pump();
            const Duration now = sink->position();
            ASSERT_GE(now, last) << "the position went back at pump " << i;
            last = now;
        }
        // All of the track was heard, in track time.
        EXPECT_EQ(sink->position(), (Duration{2, 0}));
    }

    std::unique_ptr<TestOutput> device;
    std::unique_ptr<Sink> sink;
};

TEST_P(SinkSpeed, SetBeforehandEveryFrameOfTheTrackIsHeardAtIt) {
    for (float speed : {0.5f, 2.0f}) {
        SCOPED_TRACE(speed);
        start();
        sink->set_speed(speed);
        append(std::make_unique<TestSource>(2, rate, length, tone));
        play_out();
        EXPECT_EQ(heard_tone(device->played()),
                  static_cast<std::size_t>(static_cast<double>(length) / speed));
    }
}

// Once the device has played 0.4 s with 0.1 s held, the speed changes: the sink goes over,
// where the listener is on a device that renders again without a break, else after what the
// device holds, and then plays the rest at the new speed: the length heard tells where it
// went over and that nothing was skipped or heard twice there (to within half the tone's
// period, where its crossfade matched the old audio).
TEST_P(SinkSpeed, AChangeWhilePlayingGoesOverWithoutABreak) {
    for (float speed : {0.5f, 2.0f}) {
        SCOPED_TRACE(speed);
        start();
        append(std::make_unique<TestSource>(2, rate, length, tone));
        device->hold(rate / 10);
        device->pump(100);
        const std::uint64_t heard = 100 * chunk - rate / 10;
        sink->set_speed(speed);
        play_out();
        const double total = static_cast<double>(heard_tone(device->played()));
        // total = at + (length - at) / speed, where `at` is where it went over.
        const double at = (total - static_cast<double>(length) / speed) / (1.0 - 1.0 / speed);
        const double expected = GetParam() ? heard : heard + rate / 10;
        EXPECT_NEAR(at, expected, 2 * chunk);
    }
}

TEST_P(SinkSpeed, AChangeWhilePausedPlaysOnAtItFromWhereItStood) {
    append(std::make_unique<TestSource>(2, rate, length, tone));
    device->pump(100);
    sink->pause();
    device->pump(4);  // the fade-out
    const Duration stood = sink->position();
    sink->set_speed(2.0f);
    ASSERT_TRUE(SinkTestAccess::wait_decoded(*sink, 10s));
    EXPECT_EQ(sink->position(), stood);
    sink->play();
    const std::size_t before = device->played().size() / 2;
    play_out();
    const double rest = static_cast<double>(device->played().size() / 2 - before);
    const double left = static_cast<double>(length) - stood.as_secs_f64() * rate;
    EXPECT_NEAR(rest, left / 2.0, 2 * chunk);
}

// A source that cannot seek (a pipe) is not decoded again: what was decoded at the old speed
// plays out, and the new speed follows right after it.
TEST_P(SinkSpeed, ASourceThatCannotSeekChangesAfterWhatWasDecoded) {
    auto source = std::make_unique<TestSource>(2, rate, length, tone);
    source->fail_seeks();
    append(std::move(source));
    device->pump(20);
    sink->set_speed(2.0f);
    play_out();
    const double total = static_cast<double>(heard_tone(device->played()));
    const double at = (total - static_cast<double>(length) / 2.0) / 0.5;
    // Decoded ahead: the buffer's second.
    EXPECT_NEAR(at, rate, rate / 10);
}

INSTANTIATE_TEST_SUITE_P(Devices, SinkSpeed, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "RendersAgain" : "CannotRenderAgain");
});

}  // namespace
}  // namespace kavro::audio
