// The console: line commands on standard input, each turned into a PlayerCommand for the player
// thread. The commands and their arguments are those of messages/command_table.hpp. It only sends;
// what it has to say goes to the log (target cli), never to stdout.
//
// run_cli runs on the console thread (kavro-cli) and returns when the console ends (EXIT/QUIT, end
// of input, a read error, or the player thread gone). parse_line is pure and used by any thread.
#pragma once

#include "messages/command_channel.hpp"
#include "messages/messages.hpp"

#include <istream>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavro {

namespace cli {

struct Ignore {};  // blank line
struct Send {      // a command to send
    PlayerCommand command;
};
struct Quit {};  // EXIT or QUIT: send Exit and end the console
struct Usage {   // a message to log at error level; nothing is sent
    std::string message;
};
struct Help {};  // HELP: log the commands, one record each
using LineAction = std::variant<Ignore, Send, Quit, Usage, Help>;

// The records HELP logs: one per command, with its arguments.
std::vector<std::string> help_lines();

LineAction parse_line(std::string_view line);

}  // namespace cli

// Reads lines from `input` until the console ends.
void run_cli(CommandSender commands, std::istream& input);

// Reads lines from the descriptor `fd` (standard input in the program) until the console ends,
// or until `stop` is requested, checked at least every 100 ms: a console waiting on a terminal
// must not keep the process alive after the server has stopped.
void run_cli(CommandSender commands, int fd, std::stop_token stop);

}  // namespace kavro
