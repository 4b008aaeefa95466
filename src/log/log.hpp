// The process-wide logging facility: one spdlog logger per module target, all writing one
// line per record to standard error in the fixed layout
//   [2024-05-01T10:00:00Z INFO  vorlune_kavro::player] message
// which hosts parse (the port announcement is such a line). A few messages repeat their level
// in their text ("INFO Kavro Player Engine Ready", "INFO Player thread exiting.", "ERROR Command
// channel disconnected."): hosts match those texts whole, so the repetition is part of what
// they rely on and stays.
//
// Any thread may log; no thread waits on standard error. Until configure() runs every logger is
// off, so records issued before the configuration is installed are dropped. configure() is meant to
// be called once, early on the main thread; it returns nothing and cannot fail (an unparsable
// directive is skipped).
#pragma once

#include <spdlog/logger.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::log {

enum class Target {
    Main,         // vorlune_kavro
    Player,       // vorlune_kavro::player
    WsServer,     // vorlune_kavro::ws_server
    Cli,          // vorlune_kavro::cli
    OpusDecoder,  // vorlune_kavro::opus_decoder
    TestOpus,     // vorlune_kavro::test_opus
};

inline constexpr std::array<Target, 6> all_targets{Target::Main,        Target::Player,
                                                   Target::WsServer,    Target::Cli,
                                                   Target::OpusDecoder, Target::TestOpus};

std::string_view target_name(Target target);

// The logger of one module. Loggers live for the whole process.
spdlog::logger& get(Target target);

// Records reach standard error through a bounded queue and a writing thread of their own (see
// line_writer.hpp), so logging never waits on the pipe. flush() waits, at most `timeout`, until
// every record logged before the call has been written; false means standard error is not
// being drained. Called once more before the process ends.
bool flush(std::chrono::milliseconds timeout);

// Records go to `fd` from now on instead of descriptor 2 (see stderr_capture.hpp); waits at most
// `timeout` for a write to descriptor 2 in progress. False when that write is still going on:
// descriptor 2 must then not be replaced yet.
bool write_records_to(int fd, std::chrono::milliseconds timeout);

inline spdlog::logger& main() {
    return get(Target::Main);
}
inline spdlog::logger& player() {
    return get(Target::Player);
}
inline spdlog::logger& ws_server() {
    return get(Target::WsServer);
}
inline spdlog::logger& cli() {
    return get(Target::Cli);
}
inline spdlog::logger& opus_decoder() {
    return get(Target::OpusDecoder);
}
inline spdlog::logger& test_opus() {
    return get(Target::TestOpus);
}

enum class ColorStyle { Auto, Always, Never };

// One directive of the filter: a level for a target prefix, or (no target) the default level.
struct Directive {
    std::optional<std::string> target;
    spdlog::level::level_enum level;
};

// Parses "info" or "warn,vorlune_kavro::player=debug". Unknown levels and empty parts are
// skipped; a bare target name means trace for that target.
std::vector<Directive> parse_filter(std::string_view filter);

// The level a target ends up with: the directive whose target is the longest one that matches
// (a directive for "a::b" matches "a::b" and "a::b::c", not "a::bc"); without any, the default
// directive; without that, off.
spdlog::level::level_enum level_for(std::string_view target, const std::vector<Directive>& dirs);

ColorStyle parse_style(std::string_view text);

// Installs the configuration: filter from `filter` (or `default_filter` when unset; an unset
// filter with no default leaves only errors on), colours from `style`.
void configure(const std::optional<std::string>& filter, std::optional<std::string> default_filter,
               ColorStyle style);

// Reads KAVRO_LOG and KAVRO_LOG_STYLE and calls configure().
void configure_from_env(std::optional<std::string> default_filter);

// The line layout, exposed for tests: time in seconds since the epoch (UTC).
std::string format_record(std::int64_t unix_seconds, spdlog::level::level_enum level,
                          std::string_view target, std::string_view message, bool color);

}  // namespace kavro::log
