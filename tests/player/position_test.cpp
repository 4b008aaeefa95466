#include "player/pipeline.hpp"
#include "player/position.hpp"

#include <gtest/gtest.h>

namespace kavro::player {
namespace {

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
        EXPECT_EQ(reported_position(c.sink, 1.0f), c.reported) << to_text(c.sink);
    }
    EXPECT_EQ(reported_position({2, 0}, 0.5f), (Duration{1, 0}));
}

TEST(Route, ChosenByExtensionOfTheLastComponent) {
    struct Case {
        const char* path;
        Route route;
    } cases[] = {
        {"song.opus", Route::Opus},
        {"/m/song.OPUS", Route::Opus},
        {"song.Opus", Route::Opus},
        {"a.b.opus", Route::Opus},
        {"song.ogg", Route::General},
        {".opus", Route::General},
        {"/m/.opus", Route::General},
        {"opus", Route::General},
        {"/m.opus/song", Route::General},
        {"song.opus\xff", Route::General},
        {"song.", Route::General},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_route(c.path), c.route) << c.path;
}

}  // namespace
}  // namespace kavro::player
