/*
 * Compares the text of formatted records, the outcome of filter strings and the parsing of colour
 * styles with fixed expectations. Filters are tested as a pair: parse_filter reads the string and
 * level_for looks the target up in its result, so a failing row can come from either.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

namespace kavro::log {
namespace {

using spdlog::level::level_enum;

TEST(RecordFormat, Layout) {
    // 2024-05-01T10:00:00Z
    EXPECT_EQ(
        format_record(1714557600, level_enum::info, "vorlune_kavro::player", "message", false),
        "[2024-05-01T10:00:00Z INFO  vorlune_kavro::player] message");
    // INFO and WARN are padded to five characters, which puts two spaces before the target where
    // ERROR, DEBUG and TRACE have one.
    EXPECT_EQ(format_record(1714557600, level_enum::warn, "vorlune_kavro", "w", false),
              "[2024-05-01T10:00:00Z WARN  vorlune_kavro] w");
    EXPECT_EQ(format_record(1714557600, level_enum::err, "vorlune_kavro", "e", false),
              "[2024-05-01T10:00:00Z ERROR vorlune_kavro] e");
    EXPECT_EQ(format_record(1714557600, level_enum::debug, "t", "d", false),
              "[2024-05-01T10:00:00Z DEBUG t] d");
    EXPECT_EQ(format_record(1714557600, level_enum::trace, "t", "x", false),
              "[2024-05-01T10:00:00Z TRACE t] x");
    // The colour codes wrap the bare level name and the padding follows the reset, so the visible
    // columns stay the same.
    EXPECT_EQ(format_record(1714557600, level_enum::info, "t", "m", true),
              "[2024-05-01T10:00:00Z \x1b[32mINFO\x1b[0m  t] m");
}

TEST(Filter, MostSpecificDirectiveWins) {
    // A bare level is the default for all targets, and a bare target means trace. With neither a
    // match nor a default the result is off. Names match by whole :: segments, and a directive
    // with an unknown level is skipped while the rest still count.
    struct Case {
        const char* filter;
        const char* target;
        level_enum expected;
    } cases[] = {
        {"info", "vorlune_kavro::player", level_enum::info},
        {"info,vorlune_kavro::player=debug", "vorlune_kavro::player", level_enum::debug},
        {"info,vorlune_kavro::player=debug", "vorlune_kavro::cli", level_enum::info},
        {"error,vorlune_kavro=debug", "vorlune_kavro::ws_server", level_enum::debug},
        {"vorlune_kavro=warn,vorlune_kavro::ws_server=off", "vorlune_kavro::ws_server",
         level_enum::off},
        {"vorlune_kavro=warn,vorlune_kavro::ws_server=off", "vorlune_kavro", level_enum::warn},
        {"vorlune_kavro::play=debug", "vorlune_kavro::player", level_enum::off},  // not a prefix
        {"vorlune_kavro::player", "vorlune_kavro::player", level_enum::trace},
        {"WARN", "x", level_enum::warn},
        {"", "x", level_enum::off},
        {"bogus=loud,debug", "x", level_enum::debug},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(level_for(c.target, parse_filter(c.filter)), c.expected)
            << c.filter << " for " << c.target;
    }
}

TEST(Style, Parsing) {
    EXPECT_EQ(parse_style("always"), ColorStyle::Always);
    EXPECT_EQ(parse_style("never"), ColorStyle::Never);
    EXPECT_EQ(parse_style("auto"), ColorStyle::Auto);
    EXPECT_EQ(parse_style("whatever"), ColorStyle::Auto);
}

}  // namespace
}  // namespace kavro::log
