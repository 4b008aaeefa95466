#include "cli/cli.hpp"

#include "log/log.hpp"
#include "messages/command_table.hpp"
#include "text/unicode.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <vector>

namespace kavro {

namespace cli {
namespace {

// Length of the UTF-8 encoded Unicode white-space character at the start (or, with `back`, the
// end) of `s`, 0 when there is none.
std::size_t white_space_at(std::string_view s, bool back) {
    static constexpr std::string_view spaces[] = {
        " ",
        "\t",
        "\n",
        "\v",
        "\f",
        "\r",
        "\xC2\x85",
        "\xC2\xA0",
        "\xE1\x9A\x80",
        "\xE2\x80\x80",
        "\xE2\x80\x81",
        "\xE2\x80\x82",
        "\xE2\x80\x83",
        "\xE2\x80\x84",
        "\xE2\x80\x85",
        "\xE2\x80\x86",
        "\xE2\x80\x87",
        "\xE2\x80\x88",
        "\xE2\x80\x89",
        "\xE2\x80\x8A",
        "\xE2\x80\xA8",
        "\xE2\x80\xA9",
        "\xE2\x80\xAF",
        "\xE2\x81\x9F",
        "\xE3\x80\x80",
    };
    for (auto sp : spaces) {
        if (back ? s.ends_with(sp) : s.starts_with(sp))
            return sp.size();
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = white_space_at(s, false))
        s.remove_prefix(n);
    while (std::size_t n = white_space_at(s, true))
        s.remove_suffix(n);
    return s;
}

// Decimal floating point as the console accepts it: optional sign, digits with optional
// fraction and exponent, or the spellings of infinity and NaN. Nothing else on the line.
std::optional<double> parse_number(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty() || text.front() == '+' || text.front() == '-')
            return std::nullopt;
    }
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size())
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large becomes infinity and too small zero, as a float parser rounds.
        bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                    text.substr(text.find_first_of("eE") + 1).starts_with('-');
        value = tiny ? 0.0 : INFINITY;
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace

std::vector<std::string> help_lines() {
    std::vector<std::string> lines;
    for (const auto& row : commands::table()) {
        if ((row.routes & commands::console) != 0)
            lines.push_back(fmt::format("{} - {}", commands::console_usage(row), row.summary));
    }
    return lines;
}

LineAction parse_line(std::string_view raw) {
    std::string_view line = trim(raw);
    if (line.empty())
        return Ignore{};

    // Split at single spaces: the word, its argument, and an unused remainder; PLAY takes the
    // whole rest of the line, so that paths may hold spaces.
    std::string_view word = line.substr(0, line.find(' '));
    std::string_view rest;
    std::string_view argument;
    if (word.size() < line.size()) {
        rest = line.substr(word.size() + 1);
        argument = rest.substr(0, rest.find(' '));
    }

    const commands::CommandRow* row = commands::find(to_upper_unicode(word), commands::console);
    if (row == nullptr)
        return Usage{"Unknown command"};
    if (row->make == nullptr)
        return Help{};
    commands::RawArgument raw_argument;
    if (row->argument == commands::ArgumentKind::Play ||
        row->argument == commands::ArgumentKind::Queue) {
        if (const std::string_view path = trim(rest); !path.empty())
            raw_argument.text = std::string(path);
        raw_argument.number = 0.0;
        raw_argument.flag = false;
    } else {
        raw_argument.number = parse_number(argument);
    }
    // A number that is no valid argument (a negative, infinite or NaN position) gets the usage
    // text too rather than ending the console.
    auto parsed = commands::parse_argument(row->argument, std::move(raw_argument));
    if (!parsed)
        return Usage{"Usage: " + commands::console_usage(*row)};
    PlayerCommand command = row->make(std::move(*parsed));
    if (std::holds_alternative<command::Exit>(command))
        return Quit{};
    return Send{std::move(command)};
}

}  // namespace cli

namespace {

enum class ReadStatus { Line, End, Error, Stopped };

struct ReadResult {
    ReadStatus status;
    std::string error;  // with Error: the description
};

// Unbuffered line reads from a descriptor, with a poll so that a stop request is noticed.
class FdLineReader {
  public:
    FdLineReader(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}

    ReadResult next(std::string& line) {
        for (;;) {
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                line.assign(pending_, 0, nl);
                pending_.erase(0, nl + 1);
                return {ReadStatus::Line, {}};
            }
            if (eof_) {
                if (pending_.empty())
                    return {ReadStatus::End, {}};
                line = std::move(pending_);  // a last line without its line feed
                pending_.clear();
                return {ReadStatus::Line, {}};
            }
            if (stop_.stop_requested())
                return {ReadStatus::Stopped, {}};
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, 100);
            if (r == 0 || (r < 0 && errno == EINTR))
                continue;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return {ReadStatus::Error,
                        std::error_code(errno, std::system_category()).message()};
            }
            if (n == 0) {
                eof_ = true;
            } else {
                pending_.append(buf, static_cast<std::size_t>(n));
            }
        }
    }

  private:
    int fd_;
    std::stop_token stop_;
    std::string pending_;
    bool eof_ = false;
};

template <typename NextLine>
void console_loop(CommandSender& commands, NextLine next_line) {
    auto& log = log::cli();
    auto info = [&](std::string_view text) {
        log.info("{}", Response::success(text, std::nullopt).message.to_text());
    };
    auto error = [&](std::string_view text) {
        log.error("{}", Response::error(text, std::nullopt).message.to_text());
    };

    info("CLI interface started.");
    info("Type HELP for the list of commands.");
    std::string line;
    for (;;) {
        ReadResult r = next_line(line);
        if (r.status == ReadStatus::Error) {
            error("Failed to read line: " + r.error);
            (void)commands.send(command::Exit{});
            break;
        }
        if (r.status != ReadStatus::Line)
            break;  // end of input: the program keeps running
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A bad line is the typist's mistake, not a broken input: the console goes on.
        if (!is_valid_utf8(line)) {
            error("Invalid UTF-8 in command line");
            continue;
        }
        auto action = cli::parse_line(line);
        if (auto* usage = std::get_if<cli::Usage>(&action)) {
            error(usage->message);
        } else if (std::holds_alternative<cli::Help>(action)) {
            for (const std::string& text : cli::help_lines())
                info(text);
        } else if (std::holds_alternative<cli::Quit>(action)) {
            (void)commands.send(command::Exit{});
            break;
        } else if (auto* send = std::get_if<cli::Send>(&action)) {
            if (!commands.send(std::move(send->command))) {
                error("Failed to send command to player thread");
                break;
            }
        }
    }
    info("CLI interface shutting down.");
}

}  // namespace

void run_cli(CommandSender commands, std::istream& input) {
    console_loop(commands, [&](std::string& line) -> ReadResult {
        if (std::getline(input, line))
            return {ReadStatus::Line, {}};
        if (input.bad())
            return {ReadStatus::Error, "input/output error"};
        return {ReadStatus::End, {}};
    });
}

void run_cli(CommandSender commands, int fd, std::stop_token stop) {
    FdLineReader reader(fd, std::move(stop));
    console_loop(commands, [&](std::string& line) { return reader.next(line); });
}

}  // namespace kavro
