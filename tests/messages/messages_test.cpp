/*
 * Pins the text of durations, floats, player status, events and responses byte for byte, since any
 * change in it reaches the clients that read it. Several tests walk a table of a value and its
 * expected string, so a new form is covered by adding a row. Event JSON is checked twice: against
 * fixed strings for its layout, and by a round trip through nlohmann::json for extreme values.
 * Turning an event into JSON can fail, so its result is tested before it is read, while a
 * response's text is compared directly.
 */
#include "messages/messages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

namespace kavro {
namespace {

// The unit is the largest one whose whole part is not zero, and the rest follows as a fraction
// without trailing zeros: 1'500'000 ns is 1 ms and 500'000 ns, hence 1.5ms. Zero has no such unit
// and falls to 0ns.
TEST(DurationText, Forms) {
    struct Case {
        Duration d;
        const char* text;
    } cases[] = {
        {{2, 500'000'000}, "2.5s"},
        {{12, 0}, "12s"},
        {{0, 250'000'000}, "250ms"},
        {{0, 1'500'000}, "1.5ms"},
        {{0, 1'500}, "1.5µs"},
        {{0, 999}, "999ns"},
        {{0, 0}, "0ns"},
        {{1, 1}, "1.000000001s"},
        {{12, 345'678'900}, "12.3456789s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_text(c.d), c.text) << c.text;
    EXPECT_EQ(to_text(std::optional<Duration>{}), "None");
    EXPECT_EQ(to_text(std::optional<Duration>(Duration{2, 500'000'000})), "Some(2.5s)");
}

// The conversion returns an optional, so comparing it with a Duration also fails when the input
// was refused.
TEST(DurationConversion, FromSeconds) {
    EXPECT_EQ(Duration::from_secs_f64(12.5), (Duration{12, 500'000'000}));
    EXPECT_EQ(Duration::from_secs_f64(0.0), (Duration{0, 0}));
    EXPECT_EQ(Duration::from_secs_f64(-1.0), std::nullopt);
    EXPECT_EQ(Duration::from_secs_f64(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(Duration::from_secs_f64(std::numeric_limits<double>::infinity()), std::nullopt);
    // 2^64 is the first number of seconds the 64-bit count cannot hold. UINT64_MAX would not do as
    // the test value, because it rounds up to this same double. 1.8e19 lies below the limit and
    // still converts.
    EXPECT_EQ(Duration::from_secs_f64(18446744073709551616.0), std::nullopt);
    EXPECT_TRUE(Duration::from_secs_f64(1.8e19).has_value());
    // Single precision as the player reports it.
    EXPECT_FLOAT_EQ((Duration{12, 345'678'900}).as_secs_f32(), 12.345679f);
}

// Both forms print the short digits, 0.3 and not the 0.300000012 the float really holds. The debug
// form keeps .0 on whole numbers and uses an exponent for 1e20 and 1e-7, where the plain form
// writes all digits out.
TEST(FloatText, DebugAndPlainForms) {
    struct Case {
        float value;
        const char* debug;
        const char* plain;
    } cases[] = {
        {1.0f, "1.0", "1"},           {0.5f, "0.5", "0.5"},
        {0.3f, "0.3", "0.3"},         {0.0f, "0.0", "0"},
        {3.0f, "3.0", "3"},           {1e20f, "1e20", "100000000000000000000"},
        {1e-7f, "1e-7", "0.0000001"}, {std::numeric_limits<float>::infinity(), "inf", "inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_debug_text(c.value), c.debug);
        EXPECT_EQ(float_plain_text(c.value), c.plain);
    }
}

// Volume takes the debug float form, so 1.0f shows as 1.0 and not as 1.
TEST(PlayerStatusText, Layout) {
    PlayerStatus s{PlaybackState::Playing, 1.0f, Duration{2, 500'000'000}};
    EXPECT_EQ(to_text(s), "PlayerStatus { state: Playing, volume: 1.0, position: Some(2.5s) }");
    PlayerStatus none{PlaybackState::Stopped, 0.5f, std::nullopt};
    EXPECT_EQ(to_text(none), "PlayerStatus { state: Stopped, volume: 0.5, position: None }");
}

TEST(EventJson, Forms) {
    // JSON has no infinity, so this volume has to come out as null.
    const float inf = std::numeric_limits<float>::infinity();
    // Named, not built inside the table: GCC 12 at -O3 misreads a nested temporary's string as
    // uninitialized there.
    const SourceInfo opus{"/m/a.opus", std::nullopt, 2, 48000};
    // Members are sorted by name at both levels, which puts type before volume but after state. An
    // unset position or duration is written as null, while an unset cause leaves its member out.
    struct Case {
        PlayerEvent event;
        const char* json;
    } cases[] = {
        {event::PlaybackStateChanged{PlaybackState::End},
         R"({"state":"End","type":"PlaybackStateChanged"})"},
        {event::PlaybackPosition{Duration{2, 0}},
         R"({"position":{"nanos":0,"secs":2},"type":"PlaybackPosition"})"},
        {event::PlaybackPosition{std::nullopt}, R"({"position":null,"type":"PlaybackPosition"})"},
        {event::PlaybackVolumeChanged{0.3f}, R"({"type":"PlaybackVolumeChanged","volume":0.3})"},
        {event::PlaybackVolumeChanged{1.0f}, R"({"type":"PlaybackVolumeChanged","volume":1.0})"},
        {event::PlaybackVolumeChanged{inf}, R"({"type":"PlaybackVolumeChanged","volume":null})"},
        {event::PlaybackError{"a \"quoted\"\\path\n"},
         R"({"message":"a \"quoted\"\\path\n","type":"PlaybackError"})"},
        {event::SourceInfoChanged{opus},
         R"({"source":{"channels":2,"duration":null,"path":"/m/a.opus","sample_rate":48000},"type":"SourceInfoChanged"})"},
        {event::SourceInfoChanged{{"/m/ü.flac", Duration{1, 5}, 1, 44100}},
         R"({"source":{"channels":1,"duration":{"nanos":5,"secs":1},"path":"/m/ü.flac","sample_rate":44100},"type":"SourceInfoChanged"})"},
        {event::TrackChanged{"/m/b.ogg"}, R"({"path":"/m/b.ogg","type":"TrackChanged"})"},
        {event::OutputDeviceChanged{"hw:1,0"}, R"({"name":"hw:1,0","type":"OutputDeviceChanged"})"},
        {event::PlaybackSpeedChanged{1.5f}, R"({"speed":1.5,"type":"PlaybackSpeedChanged"})"},
        {event::PlaybackSpeedChanged{1.0f, "t"},
         R"({"cause":"t","speed":1.0,"type":"PlaybackSpeedChanged"})"},
        // With --event-causes: one member more, sorted like the others.
        {event::PlaybackError{"x", "r1"}, R"({"cause":"r1","message":"x","type":"PlaybackError"})"},
        {event::PlaybackPosition{Duration{2, 0}, "s"},
         R"({"cause":"s","position":{"nanos":0,"secs":2},"type":"PlaybackPosition"})"},
        {event::SourceInfoChanged{opus, "p"},
         R"({"cause":"p","source":{"channels":2,"duration":null,"path":"/m/a.opus","sample_rate":48000},"type":"SourceInfoChanged"})"},
    };
    for (const auto& c : cases) {
        auto text = to_json_text(c.event);
        // Stops the test here, since reading the value of a failed result below would be
        // undefined.
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.json);
    }
}

// Clients have always received what the JSON library prints for a sorted object; reading the
// text back and printing it again must give the same bytes, for extreme values too.
TEST(EventJson, IsTheJsonLibrarysCanonicalForm) {
    using namespace std::string_literals;
    std::vector<PlayerEvent> events;
    // No duration, the shortest one above zero and the longest one the type can hold.
    for (std::optional<Duration> d :
         {std::optional<Duration>{}, std::optional{Duration{0, 1}},
          std::optional{Duration{UINT64_MAX, Duration::nanos_per_sec - 1}}}) {
        events.emplace_back(event::PlaybackPosition{d});
        events.emplace_back(event::SourceInfoChanged{{"/m/a", d, std::nullopt, std::nullopt}});
    }
    // The library prints 1e20 as 1e+20 and 1e-7 as 1e-07, so the debug float text checked above
    // would not pass here.
    for (float v : {0.0f, -0.0f, 0.1f, 1.5f, 3.0f, 1e15f, 1e16f, 1e20f, 1e-4f, 1e-5f, 1e-7f,
                    1.17549435e-38f, 3.40282347e38f, -2.5f, 123456.789f})
        events.emplace_back(event::PlaybackVolumeChanged{v});
    // The s suffix builds the string with its full length. A plain literal would end at the
    // embedded \0 and lose what follows.
    events.emplace_back(event::PlaybackError{"ctl \x01\x1f\x7f\b\f\r\t, nul \0 end"s});
    events.emplace_back(event::PlaybackError{"emoji \xF0\x9F\x8E\xB5, bad \xC0\xAF"});
    events.emplace_back(
        event::SourceInfoChanged{{"/m/\"q\"\\b\n", Duration{3, 0}, UINT16_MAX, UINT32_MAX}});
    events.emplace_back(event::TrackChanged{"/m/ü\t.flac"});
    for (auto state : {PlaybackState::Stopped, PlaybackState::Playing, PlaybackState::Paused,
                       PlaybackState::End})
        events.emplace_back(event::PlaybackStateChanged{state});
    for (const auto& e : events) {
        auto text = to_json_text(e);
        ASSERT_TRUE(text.has_value());
        // nlohmann::json keeps object members sorted and dump() adds no spaces, so a member out of
        // order, a stray blank or another spelling of a number shows up as a difference. parse()
        // throws on invalid UTF-8, which also checks the message with bad bytes.
        EXPECT_EQ(nlohmann::json::parse(*text).dump(), *text);
    }
}

TEST(EventJson, InvalidUtf8PathFails) {
    auto text = to_json_text(event::SourceInfoChanged{{"/m/\xff.mp3", std::nullopt, 2, 48000}});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(to_text(text.error()), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(to_json_text(event::TrackChanged{"/m/\xff.mp3"}).has_value());
    // An error message quoting such a path is still delivered, made readable.
    auto err = to_json_text(event::PlaybackError{"Failed to open file /m/\xff.mp3: x"});
    ASSERT_TRUE(err.has_value());
    // EF BF BD is U+FFFD, the replacement character, which stands in for the single byte FF. The
    // string is not a raw literal because those leave \x escapes unprocessed.
    EXPECT_EQ(
        *err,
        "{\"message\":\"Failed to open file /m/\xEF\xBF\xBD.mp3: x\",\"type\":\"PlaybackError\"}");
}

TEST(Utf8, Validation) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    // The literal is split because a hex escape takes in all hex digits that follow: \x9F and the
    // letter e would be read as one number.
    EXPECT_TRUE(
        is_valid_utf8("stra\xC3\x9F"
                      "e \xF0\x9F\x8E\xB5"));
    // C0 AF would decode to 0x2F, a slash that has a one-byte form.
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
    // These bits give 0x110000, one past the last code point.
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
}

// A missing id stays in the object as null, unlike an event's cause, which is left out.
TEST(ResponseJson, MembersSortedAndIdNull) {
    EXPECT_EQ(to_json_text(Response::success("Paused playback", "7")),
              R"({"id":"7","message":"Paused playback","status":"SUCCESS"})");
    EXPECT_EQ(to_json_text(Response::error("Missing command field", std::nullopt)),
              R"({"id":null,"message":"Missing command field","status":"ERROR"})");
    EXPECT_EQ(Response::error("Unknown command", std::nullopt).message.to_text(),
              "Unknown command");
}

}  // namespace
}  // namespace kavro
