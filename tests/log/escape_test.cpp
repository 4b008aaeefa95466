/*
 * Checks that control bytes in logged text come out as printable escapes, so that one message
 * stays one line. The table tries escape_controls on its own; the second test goes through
 * format_record, which has to apply the same escaping to its message.
 */
#include "log/escape.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

namespace kavro::log {
namespace {

using namespace std::string_literals;

TEST(Escape, ControlCharactersBecomeEscapes) {
    const struct {
        // A std::string and not a char pointer, so that the row with an embedded NUL keeps its
        // full length.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, \\ and \"quotes\" stay", "plain text, \\ and \"quotes\" stay"},
        {"caf\xc3\xa9 \xe2\x99\xab", "caf\xc3\xa9 \xe2\x99\xab"},  // UTF-8 untouched
        {"a\nb", "a\\nb"},
        {"\r\t\x1b[2J", "\\x0d\\x09\\x1b[2J"},
        {"nul\0end"s, "nul\\x00end"},
        {"\x1f\x7f\x20", "\\x1f\\x7f "},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(Escape, ForgedRecordStaysInsideOneLine) {
    // The s suffix keeps the closing NUL; without it the string would end there and the \x00 check
    // below would fail.
    const std::string path =
        "/music/x.mp3\n[2024-05-01T10:00:00Z INFO  vorlune_kavro::ws_server] Starting WebSocket "
        "server on 127.0.0.1:1\x1b[0m\0"s;
    const std::string line = format_record(1714557600, spdlog::level::err, "vorlune_kavro::player",
                                           "Failed to open file: " + path, false);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.find('\0'), std::string::npos);
    EXPECT_TRUE(line.ends_with("server on 127.0.0.1:1\\x1b[0m\\x00")) << line;
}

}  // namespace
}  // namespace kavro::log
