// The PulseAudio stream's delay estimate: from the server's last timing report, what is written,
// played, corked and taken back since makes the delay (what is not yet heard) and the frames the
// server holds (what room is left from).
#include "output/pulse/pulse_delay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kavro::output {
namespace {

using Clock = PulseDelay::Clock;
using std::chrono::milliseconds;

// Stereo float at 48 kHz: a frame is 8 bytes, a millisecond 48 frames.
constexpr std::int64_t fb = 8;
constexpr milliseconds trust{300};

struct Case {
    std::string what;
    // Acts on the estimate from t0; returns the time at which it is read.
    std::function<Clock::time_point(PulseDelay&, Clock::time_point)> steps;
    std::int64_t delay;
    std::int64_t held;
};

TEST(PulseDelay, FollowsTheReportWritesTimePlayedCorksAndRewinds) {
    // 4800 frames held by the server and 10 ms in the sink.
    const auto report = [](PulseDelay& d, Clock::time_point at) {
        d.report(0, 4800 * fb, 10'000, at);
    };
    const Case cases[] = {
        {"a report: the server's queue and the sink's latency",
         [&](PulseDelay& d, Clock::time_point t0) {
             report(d, t0);
             return t0 + milliseconds(40);  // corked: nothing plays
         },
         5280, 4800},
        {"writes since the report count in both",
         [&](PulseDelay& d, Clock::time_point t0) {
             report(d, t0);
             d.wrote(960);
             return t0;
         },
         6240, 5760},
        {"the report counts from where the writes had got",
         [](PulseDelay& d, Clock::time_point t0) {
             d.wrote(960);
             d.report(0, 960 * fb, 0, t0);
             d.wrote(480);
             return t0;
         },
         1440, 1440},
        {"time played since the report comes off the delay, not the frames held",
         [&](PulseDelay& d, Clock::time_point t0) {
             report(d, t0);
             d.set_corked(false, t0);
             return t0 + milliseconds(20);
         },
         4320, 4800},
        {"corked time does not play",
         [&](PulseDelay& d, Clock::time_point t0) {
             report(d, t0);
             d.set_corked(false, t0);
             d.set_corked(true, t0 + milliseconds(10));
             return t0 + milliseconds(50);
         },
         4800, 4800},
        {"corked and uncorked again: both stretches play",
         [&](PulseDelay& d, Clock::time_point t0) {
             report(d, t0);
             d.set_corked(false, t0);
             d.set_corked(true, t0 + milliseconds(10));
             d.set_corked(false, t0 + milliseconds(30));
             return t0 + milliseconds(35);
         },
         4560, 4800},
        {"time played is trusted no longer than the trust",
         [](PulseDelay& d, Clock::time_point t0) {
             d.report(0, 48000 * fb, 0, t0);
             d.set_corked(false, t0);
             return t0 + milliseconds(500);
         },
         48000 - 14400, 48000},
        {"never below nothing",
         [](PulseDelay& d, Clock::time_point t0) {
             d.report(0, 480 * fb, 0, t0);
             d.set_corked(false, t0);
             return t0 + milliseconds(50);
         },
         0, 480},
        {"a rewind's pending frames come off both",
         [&](PulseDelay& d, Clock::time_point t0) {
             report(d, t0);
             d.rewound(960);
             return t0;
         },
         4320, 3840},
        {"the next write replaces what a rewind took back",
         [&](PulseDelay& d, Clock::time_point t0) {
             report(d, t0);
             d.rewound(960);
             d.wrote(1440);
             return t0;
         },
         5760, 5280},
        {"emptied: the last report no longer counts, the writes after it do",
         [&](PulseDelay& d, Clock::time_point t0) {
             report(d, t0);
             d.wrote(100);
             d.rewound(50);
             d.set_corked(false, t0);
             d.set_corked(true, t0 + milliseconds(5));
             d.emptied(t0 + milliseconds(5));
             d.wrote(480);
             return t0 + milliseconds(20);
         },
         480, 480},
    };
    const auto t0 = Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PulseDelay d(fb, 48000, trust);
        const auto at = c.steps(d, t0);
        EXPECT_EQ(d.delay(at), c.delay);
        EXPECT_EQ(d.held(), c.held);
    }
}

TEST(PulseDelay, TookFramesOnlyWhenAReportFindsTheSinkFurtherOn) {
    const auto t0 = Clock::now();
    PulseDelay d(fb, 48000, trust);
    d.report(0, 4800 * fb, 0, t0);
    EXPECT_FALSE(d.took_at());
    d.report(480 * fb, 4800 * fb, 0, t0 + milliseconds(50));
    EXPECT_EQ(d.took_at(), t0 + milliseconds(50));
    // A sink that took nothing since: the last sign stands, though the report is newer.
    d.report(480 * fb, 4800 * fb, 0, t0 + milliseconds(100));
    EXPECT_EQ(d.took_at(), t0 + milliseconds(50));
    EXPECT_EQ(d.report_at(), t0 + milliseconds(100));
}

}  // namespace
}  // namespace kavro::output
