// The command table against everything that lists or takes commands: the WebSocket requests,
// the console, the information page, --help's text, docs/protocol.md and the README. A command
// added to one and not the others fails here.
#include "messages/command_table.hpp"
#include "cli/cli.hpp"
#include "ws_server/info_page.hpp"
#include "ws_server/request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

namespace kavro {
namespace {

// Both names of a row go in, the second only when it has one. Being sets, the results can be
// compared with == whatever the order of the table, and a missing name fails as surely as a
// surplus one.
std::set<std::string> row_names(unsigned route) {
    std::set<std::string> names;
    for (const auto& row : commands::table()) {
        // The routes are bits: a row is taken when it shares any bit with `route`, so a mask of
        // several routes selects the rows of any of them, not just those on all.
        if ((row.routes & route) == 0)
            continue;
        names.emplace(row.name);
        if (!row.other_name.empty())
            names.emplace(row.other_name);
    }
    return names;
}

std::set<std::string> all_names() {
    return row_names(commands::both);
}

// An argument each route accepts for a command of `kind`.
std::string request_args(commands::ArgumentKind kind) {
    // A kind without a case here ends at the empty return, which leaves `"args":}` in the request;
    // that is no valid JSON, so a WebSocket row of such a kind fails the test.
    switch (kind) {
        case commands::ArgumentKind::None:
            return "null";
        case commands::ArgumentKind::Play:
            // The duration and the pause have no counterpart in console_args, so the commands that
            // the two routes build for Play are not compared later. The blank in the path checks
            // that neither route cuts it there.
            return R"({"path":"a b.opus","duration":1.5,"is_paused":true})";
        case commands::ArgumentKind::Queue:
            return R"({"path":"a b.opus"})";
        case commands::ArgumentKind::Device:
            return R"({"name":"default"})";
        case commands::ArgumentKind::Seconds:
        case commands::ArgumentKind::Level:
        case commands::ArgumentKind::Speed:
            return "1.5";
        case commands::ArgumentKind::ReplayGain:
            return R"({"mode":"album","preamp_db":-3})";
    }
    return "";
}
// The leading blank separates the argument from the command word in front of it; without an
// argument the line is the bare word.
std::string console_args(commands::ArgumentKind kind) {
    switch (kind) {
        case commands::ArgumentKind::None:
            return "";
        case commands::ArgumentKind::Play:
        case commands::ArgumentKind::Queue:
            return " a b.opus";
        case commands::ArgumentKind::Device:
            return " default";
        case commands::ArgumentKind::Seconds:
        case commands::ArgumentKind::Level:
        case commands::ArgumentKind::Speed:
            return " 1.5";
        // The word is sent bare. If the console took a row of this kind, the test would require it
        // to accept the word without an argument.
        case commands::ArgumentKind::ReplayGain:
            return "";
    }
    return "";
}

// A file that cannot be opened gives an empty string; the callers notice because their search for
// a heading or list entry then fails an assertion.
std::string read_source_file(const std::string& relative) {
    std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every name is tried on both routes, also on one that should not know it, so a command taken
// without its row saying so fails just as a missing one does.
TEST(CommandTable, EveryRouteTakesExactlyItsRows) {
    const auto websocket = row_names(commands::websocket);
    const auto console = row_names(commands::console);
    for (const auto& row : commands::table()) {
        for (std::string_view name : {row.name, row.other_name}) {
            if (name.empty())
                continue;
            const std::string word(name);
            // For a word W of kind Seconds this sends {"command":"W","args":1.5}.
            const auto outcome = ws::handle_request(R"({"command":")" + word + R"(","args":)" +
                                                    request_args(row.argument) + "}");
            // This case must come before the general WebSocket one, which demands a command for
            // the player; a row with a null `make` has none to build.
            if (websocket.contains(word) && row.make == nullptr) {
                // Answered by the server itself: nothing goes to the player.
                EXPECT_FALSE(outcome.command) << word;
                EXPECT_TRUE(outcome.answer_on_success.ends_with(R"("status":"SUCCESS"})"))
                    << word << ": " << outcome.answer_on_success;
            } else if (websocket.contains(word)) {
                // In spite of its name, `answer_on_success` also holds the error text of a refused
                // request, so it is printed here to tell why no command came out.
                EXPECT_TRUE(outcome.command) << word << ": " << outcome.answer_on_success;
                EXPECT_NE(row.success, nullptr) << word;
                EXPECT_FALSE(row.send_failure.empty()) << word;
            } else {
                // The whole answer is compared; its id is null because the request carried none.
                EXPECT_EQ(outcome.answer_on_success, R"({"id":null,"message":"Unknown command: )" +
                                                         word + R"(","status":"ERROR"})");
            }
            const auto action = cli::parse_line(word + console_args(row.argument));
            // A null pointer means the console accepted the line. The message is read through it
            // only when the first expectation fails, and then the pointer is not null.
            const auto* usage = std::get_if<cli::Usage>(&action);
            if (console.contains(word))
                EXPECT_EQ(usage, nullptr) << word << ": " << usage->message;
            else
                EXPECT_TRUE(usage && usage->message == "Unknown command") << word;
        }
    }
    // Both routes build the same command from the same argument.
    for (const auto& row : commands::table()) {
        // Unlike the bit test in row_names, this equality keeps only rows on both routes. Just the
        // main name is compared; the loop above checks the other name for acceptance.
        if (row.routes != commands::both || row.argument == commands::ArgumentKind::Play)
            continue;
        const auto outcome = ws::handle_request(R"({"command":")" + std::string(row.name) +
                                                R"(","args":)" + request_args(row.argument) + "}");
        const auto action = cli::parse_line(std::string(row.name) + console_args(row.argument));
        // Quitting is the console's own action and carries no command to compare.
        if (std::holds_alternative<cli::Quit>(action))
            continue;
        // Asserted because std::get would throw on another kind of action.
        ASSERT_TRUE(std::holds_alternative<cli::Send>(action)) << row.name;
        EXPECT_EQ(outcome.command, std::get<cli::Send>(action).command) << row.name;
    }
}

// A level beyond a float's range saturates and a position beyond any duration is refused, the
// same on both routes; nothing converts out of range.
TEST(CommandTable, NumbersOutOfRangeAreTheSameOnBothRoutes) {
    const float inf = std::numeric_limits<float>::infinity();
    // These numbers are finite as doubles and leave the range only when narrowed to a float, whose
    // largest value is about 3.4e38; 1e39 lies just beyond it. Infinity equals itself, so the
    // commands can be compared directly.
    for (const auto& [text, level] :
         {std::pair{"1e300", inf}, std::pair{"-1e300", -inf}, std::pair{"1e39", inf}}) {
        const auto outcome =
            ws::handle_request(std::string(R"({"command":"VOLUME","args":)") + text + "}");
        EXPECT_EQ(outcome.command, PlayerCommand(command::SetVolume{level})) << text;
        const auto action = cli::parse_line(std::string("VOLUME ") + text);
        ASSERT_TRUE(std::holds_alternative<cli::Send>(action)) << text;
        EXPECT_EQ(std::get<cli::Send>(action).command, PlayerCommand(command::SetVolume{level}));
    }
    // 1e20 still fits a float with ease but exceeds a 64-bit count of seconds, at most about
    // 1.8e19, so it tests the limit of the duration rather than that of the number type.
    for (const char* text : {"1e300", "1e20"}) {
        const auto outcome =
            ws::handle_request(std::string(R"({"command":"SEEK","args":)") + text + "}");
        EXPECT_FALSE(outcome.command) << text;
        EXPECT_TRUE(
            std::holds_alternative<cli::Usage>(cli::parse_line(std::string("SEEK ") + text)));
    }
}

TEST(CommandTable, PageHelpAndDocumentsListTheRows) {
    // The page: every <code>NAME</code> of its list.
    const std::string page = ws::info_page_html();
    std::set<std::string> listed;
    for (auto at = page.find("<li>"); at != std::string::npos; at = page.find("<li>", at + 1)) {
        const auto end = page.find("</li>", at);
        // The closing tag of the item bounds the search, so code elsewhere on the page is not
        // collected. The 6 is the length of "<code>": in "<code>STOP</code>" at 0 the closing tag
        // is at 10, and 10 - 0 - 6 leaves 4 characters.
        for (auto code = page.find("<code>", at); code < end; code = page.find("<code>", code + 1))
            listed.insert(page.substr(code + 6, page.find("</code>", code) - code - 6));
    }
    EXPECT_EQ(listed, row_names(commands::websocket));

    // HELP: one record per console row; --help: every row.
    EXPECT_EQ(cli::help_lines().size(),
              static_cast<std::size_t>(std::count_if(
                  commands::table().begin(), commands::table().end(),
                  [](const auto& row) { return (row.routes & commands::console) != 0; })));
    const std::string help = commands::help_text();
    for (const auto& name : all_names())
        EXPECT_NE(help.find(name), std::string::npos) << name;

    // docs/protocol.md: the first column of the table under "### The commands".
    const std::string doc = read_source_file("docs/protocol.md");
    const auto section = doc.find("### The commands");
    // Must stop the test here, since substr would throw on npos as its start.
    ASSERT_NE(section, std::string::npos);
    std::set<std::string> documented;
    // The end is the first blank line after the table's separator row, so blank lines in the text
    // between heading and table do not cut it short.
    std::istringstream lines(
        doc.substr(section, doc.find("\n\n", doc.find("|---", section)) - section));
    for (std::string line; std::getline(lines, line);) {
        // Drops the heading row by its text and the separator row because "|---" has no blank
        // after its bar.
        if (!line.starts_with("| ") || line.starts_with("| Command"))
            continue;
        // The first cell may hold several names: "| A, B | text" gives "A, B", which is split at
        // the comma, with std::ws dropping the blank before "B".
        std::istringstream cell(line.substr(2, line.find(" |", 2) - 2));
        for (std::string name; std::getline(cell >> std::ws, name, ',');)
            documented.insert(name);
    }
    EXPECT_EQ(documented, row_names(commands::websocket));

    // The README's line on --cli names every console command.
    const std::string readme = read_source_file("README.md");
    const auto cli_option = readme.find("- `--cli`:");
    ASSERT_NE(cli_option, std::string::npos);
    // The entry runs to the next list item, continuation lines included; if it is the last one,
    // the count is too large and substr stops at the end of the text.
    const std::string cli_text =
        readme.substr(cli_option, readme.find("\n- ", cli_option + 1) - cli_option);
    // Only the opening backtick is required, so a name followed by its argument inside the same
    // code span is found too.
    for (const auto& name : row_names(commands::console))
        EXPECT_NE(cli_text.find("`" + name), std::string::npos) << name;
}

}  // namespace
}  // namespace kavro
