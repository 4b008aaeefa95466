/*
 * Runs tables of inputs through the position and routing functions and compares exact nanoseconds,
 * so a change in rounding shows up at once. A position first goes through a float, then is held to
 * the length if both belong to the same track. PositionReporter is driven with hand-made times,
 * each step taking the active flag that the step before left behind.
 */
#include "player/position.hpp"
#include "player/pipeline.hpp"

#include <gtest/gtest.h>

namespace kavro::player {
namespace {

using namespace std::chrono_literals;

// A float has 24 significant bits, so the error grows with the value: near 100 s neighbours are
// about 7.6 us apart, which turns 100.1 s into 100.099998474 s, while 1.5 s is exact.
TEST(ReportedPosition, ThroughSinglePrecision) {
    struct Case {
        Duration sink;
        Duration reported;
    } cases[] = {
        {{12, 345'678'900}, {12, 345'679'283}},
        {{1, 500'000'000}, {1, 500'000'000}},
        {{30, 0}, {30, 0}},
        {{0, 0}, {0, 0}},
        {{0, 1}, {0, 1}},
        {{100, 100'000'000}, {100, 99'998'474}},
        {{16'777'217, 0}, {16'777'216, 0}},  // beyond 2^24 whole seconds lose precision
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reported_position(c.sink), c.reported) << to_text(c.sink);
    }
}

// Rounding can push a position past the end: 0.1 s becomes 100'000'001 ns as a float, one more
// than the length, and the cap brings it back. The cap needs matching ids, so track 8 keeps its 3
// s beside track 7's length of 2 s.
TEST(ReportedPosition, NeverBeyondTheKnownLengthOfTheTrackHeard) {
    const TrackLength length{7, {2, 0}};
    struct Case {
        audio::Heard heard;
        std::optional<TrackLength> length;
        Duration reported;
    } cases[] = {
        {{7, {1, 500'000'000}, {}}, length, {1, 500'000'000}},
        {{7, {2, 0}, {}}, length, {2, 0}},
        {{7, {2, 40'000'000}, {}}, length, {2, 0}},  // decoded past the stated length
        {{8, {3, 0}, {}}, length, {3, 0}},           // another track: its own
        {{7, {3, 0}, {}}, std::nullopt, {3, 0}},     // length unknown
        {{7, {0, 100'000'000}, {}},
         TrackLength{7, {0, 100'000'000}},
         {0, 100'000'000}},  // 0.1f is above
    };
    for (const auto& c : cases)
        EXPECT_EQ(reported_position(c.heard, c.length), c.reported) << to_text(c.heard.position);
}

// The periodic step at the end of a track: what goes out before End, and only once.
TEST(PositionReporter, LastPositionOfATrackHeardToItsEndIsItsLength) {
    using Clock = PositionReporter::Clock;
    const Clock::time_point t0{};
    const TrackLength length{7, {2, 0}};
    const PositionReporter::Input playing{
        {7, {1, 500'000'000}, {}}, PlaybackState::Playing, false, length};
    // The track heard is now 0 while the length still names 7, so the final position cannot depend
    // on those two ids matching.
    const PositionReporter::Input over{{0, {2, 0}, {}}, PlaybackState::Stopped, false, length};
    struct Case {
        const char* name;
        std::optional<TrackLength> length_at_end;  // none: the host stopped it
        std::optional<Duration> reported_last;     // a seek's answer just before the end
        std::optional<Duration> final_position;
    } cases[] = {
        {"played_to_its_end", length, std::nullopt, Duration{2, 0}},
        {"a_seek_to_the_end_already_said_so", length, Duration{2, 0}, std::nullopt},
        {"a_seek_elsewhere_does_not_count", length, Duration{1, 0}, Duration{2, 0}},
        {"stopped_by_the_host", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PositionReporter reporter(t0);
        bool active = true;
        auto out = reporter.step(playing, active, t0 + 100ms);
        EXPECT_EQ(out.position, (Duration{1, 500'000'000}));
        EXPECT_FALSE(out.end);
        // Stands for a seek answered between two steps: a position equal to the length silences
        // the final one, 1 s does not.
        if (c.reported_last)
            reporter.reported(7, *c.reported_last);
        auto at_end = over;
        at_end.length = c.length_at_end;
        out = reporter.step(at_end, active, t0 + 150ms);
        EXPECT_EQ(out.position, c.final_position);
        EXPECT_TRUE(out.end);
        // step takes the flag by reference and clears it together with reporting the end.
        EXPECT_FALSE(active);
        // Once: the next steps report nothing.
        out = reporter.step(at_end, active, t0 + 300ms);
        EXPECT_EQ(out.position, std::nullopt);
        EXPECT_FALSE(out.end);
    }
}

// Case is ignored. A leading dot begins a name, not an extension, and a dot in a directory does
// not count.
TEST(Route, ChosenByExtensionOfTheLastComponent) {
    struct Case {
        const char* path;
        Route route;
    } cases[] = {
        {"song.opus", Route::Opus},       {"/m/song.OPUS", Route::Opus},
        {"song.Opus", Route::Opus},       {"a.b.opus", Route::Opus},
        {"song.ogg", Route::General},     {".opus", Route::General},
        {"/m/.opus", Route::General},     {"opus", Route::General},
        {"/m.opus/song", Route::General}, {"song.opus\xff", Route::General},
        {"song.", Route::General},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_route(c.path), c.route) << c.path;
}

}  // namespace
}  // namespace kavro::player
