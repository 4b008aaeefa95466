/*
 * Checks the console in two steps: first how one line of text becomes an action, then how the
 * reading loop turns a whole input into commands on the player's channel. The parser cases build
 * the expected action with a small helper and compare it by kind and content. The loop cases run
 * the console to its end on the test's own thread and only then read the channel, so whatever it
 * sent is already queued. A short timeout on the receiving side therefore shows that nothing more
 * was sent.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace kavro::cli {
namespace {

LineAction send(const PlayerCommand& c) {
    // Built in place and then assigned: moving a command variant into the action variant has
    // GCC 12 at -O2 warn of an uninitialized member that is not.
    LineAction action{std::in_place_type<Send>};
    std::get<Send>(action).command = c;
    return action;
}

// The index is compared first, so std::get on b cannot throw once a is known to hold that
// alternative. Kinds other than Send and Usage are equal by index alone.
bool same(const LineAction& a, const LineAction& b) {
    if (a.index() != b.index())
        return false;
    if (auto* s = std::get_if<Send>(&a))
        return s->command == std::get<Send>(b).command;
    if (auto* u = std::get_if<Usage>(&a))
        return u->message == std::get<Usage>(b).message;
    return true;
}

TEST(ConsoleLine, Vocabulary) {
    const Usage seek_usage{"Usage: SEEK <seconds (float)>"};
    const Usage volume_usage{"Usage: VOLUME <level (float)>"};
    const Usage speed_usage{"Usage: SPEED <x (0.25 to 4.0)>"};
    // Numbers are stricter than paths: the second space in "SEEK  5" gets the usage text, while
    // PLAY skips a run of white space. SPEED checks its range here (4 passes, 4.5 does not), but
    // VOLUME hands on even -2.
    struct Case {
        const char* line;
        LineAction expected;
    } cases[] = {
        {"  pause  ", send(command::Pause{})},
        {"pause now please", send(command::Pause{})},
        {"Play song.opus", send(command::Play{"song.opus", {}, false})},
        // PLAY takes the rest of the line, without white space at either end.
        {"PLAY /music/my song.opus", send(command::Play{"/music/my song.opus", {}, false})},
        {"play  \t/music/a  b.flac \xE3\x80\x80",
         send(command::Play{"/music/a  b.flac", {}, false})},
        {"PLAY", Usage{"Usage: PLAY <file_path>"}},
        {"PLAY \t ", Usage{"Usage: PLAY <file_path>"}},
        {"help", Help{}},
        {"resume", send(command::Resume{})},
        {"stop", send(command::Stop{})},
        {"status", send(command::GetStatus{})},
        {"position", send(command::GetPosition{})},
        {"SEEK 12.5", send(command::Seek{Duration{12, 500'000'000}})},
        {"seek 1e1", send(command::Seek{Duration{10, 0}})},
        {"SEEK abc", seek_usage},
        {"SEEK", seek_usage},
        {"SEEK  5", seek_usage},
        {"SEEK -1", seek_usage},
        {"SEEK inf", seek_usage},
        {"SEEK NaN", seek_usage},
        {"SEEK 1e30", seek_usage},
        {"VOLUME 0.3", send(command::SetVolume{0.3f})},
        {"volume -2", send(command::SetVolume{-2.0f})},
        {"VOLUME loud", volume_usage},
        {"VOLUME", volume_usage},
        {"speed 1.25", send(command::SetSpeed{1.25f})},
        {"SPEED 4", send(command::SetSpeed{4.0f})},
        {"SPEED 4.5", speed_usage},
        {"SPEED 0.1", speed_usage},
        {"SPEED nan", speed_usage},
        {"SPEED fast", speed_usage},
        {"SPEED", speed_usage},
        {"quit", Quit{}},
        {"EXIT", Quit{}},
        {"qu\xC4\xB1t", Quit{}},  // dotless i upper-cases to I
        {"dance", Usage{"Unknown command"}},
        {"", Ignore{}},
        {" \t \xE3\x80\x80", Ignore{}},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(same(parse_line(c.line), c.expected)) << c.line;
}

// NaN is unequal to itself, so a row in the table above could not confirm this result.
TEST(ConsoleLine, VolumeNanIsANumber) {
    auto action = parse_line("VOLUME nan");
    auto* s = std::get_if<Send>(&action);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(std::isnan(std::get<command::SetVolume>(s->command).volume));
}

TEST(Console, SendsUntilQuitAndIgnoresTheRest) {
    auto [tx, rx] = make_command_channel();
    // A line that is not UTF-8 is refused alone; the console reads on.
    std::istringstream input("volume 0.5\r\nbogus\n\nPLAY \xff\xfe.mp3\nstop\nquit\npause\n");
    run_cli(tx, input);
    using namespace std::chrono_literals;
    EXPECT_EQ(std::get<PlayerCommand>(rx.recv_timeout(10ms)),
              PlayerCommand(command::SetVolume{0.5f}));
    EXPECT_EQ(std::get<PlayerCommand>(rx.recv_timeout(10ms)), PlayerCommand(command::Stop{}));
    EXPECT_EQ(std::get<PlayerCommand>(rx.recv_timeout(10ms)), PlayerCommand(command::Exit{}));
    // Nothing follows Exit: quit ended the loop before "pause" was read.
    EXPECT_TRUE(std::holds_alternative<RecvTimeout>(rx.recv_timeout(10ms)));
}

TEST(Console, EndOfInputSendsNothingAndPlayerGoneEndsConsole) {
    {
        auto [tx, rx] = make_command_channel();
        // The last line has no newline and still counts as a command. Running out of input, unlike
        // quit, sends no Exit.
        std::istringstream input("stop");
        run_cli(tx, input);
        using namespace std::chrono_literals;
        EXPECT_EQ(std::get<PlayerCommand>(rx.recv_timeout(10ms)), PlayerCommand(command::Stop{}));
        EXPECT_TRUE(std::holds_alternative<RecvTimeout>(rx.recv_timeout(10ms)));
    }
    {
        auto [tx, rx] = make_command_channel();
        { auto gone = std::move(rx); }
        std::istringstream input("pause\nresume\n");
        run_cli(tx, input);  // returns after the first failed send instead of reading on
        // "pause\n" is 6 characters, so the stream stands at the start of "resume"; reading that
        // line too would have moved it to 13.
        EXPECT_EQ(input.tellg(), std::streampos(6));
    }
}

}  // namespace
}  // namespace kavro::cli
