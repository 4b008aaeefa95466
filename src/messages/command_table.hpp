// The commands of the player, one row each, for both routes that send them: the WebSocket
// requests (ws_server/request.cpp) and the console (cli/cli.cpp) look commands up here and read
// their arguments with the one parser below; the information page, the console's HELP and
// --help are written from the rows. A new command is one new row (and, for a new kind of
// argument, one new ArgumentKind).
//
// Pure data and pure functions: any thread, nothing fails but by returning nullopt.
#pragma once

#include "messages/duration.hpp"
#include "messages/messages.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kavro::commands {

// Which routes take a command (a bit set).
enum Route : unsigned {
    console = 1,
    websocket = 2,
    both = console | websocket,
};

// How a command's argument is written on each route.
enum class ArgumentKind {
    None,
    // WebSocket: an object with "path" (string), "duration" (start offset in seconds) and
    // "is_paused" (boolean), all required. Console: the rest of the line is the path; start
    // at 0, not paused.
    Play,
    // A position in seconds (a number; on the console one word): not negative, finite.
    Seconds,
    // A volume level (a number; on the console one word): any value, saturated to the range
    // of a float.
    Level,
    // A playback speed (a number; on the console one word): from min_speed to max_speed.
    Speed,
    // WebSocket: an object with "path" (string, required) and "duration" (start offset in
    // seconds, optional, 0 when absent), or null to clear the queue. Console: the rest of the
    // line is the path.
    Queue,
    // An output device: WebSocket, an object with "name" (string, required; "default" for the
    // system's default).
    Device,
    // WebSocket only: an object with any of "mode" ("off", "track" or "album"), "preamp_db"
    // and "missing_preamp_db" (numbers from -15 to 15) and "prevent_clipping" (boolean); any
    // other member, or a member of another type, makes it unusable.
    ReplayGain,
};

// REPLAYGAIN's members as the route found them.
struct RawReplayGain {
    std::optional<std::string> mode;
    std::optional<double> preamp_db;
    std::optional<double> missing_preamp_db;
    std::optional<bool> prevent_clipping;
    bool malformed = false;  // not an object, or a member unknown or of the wrong type
};

// What a route read for an argument, before any check: the WebSocket route takes these from
// the JSON, the console from the line.
struct RawArgument {
    std::optional<std::string> text;  // PLAY's path, DEVICE's name
    std::optional<double> number;     // SEEK's position, VOLUME's level, SPEED, PLAY's start
    std::optional<bool> flag;         // PLAY's is_paused
    bool null = false;                // QUEUE's args were null: clear
    RawReplayGain replaygain;         // REPLAYGAIN's object
};

struct PlayArgument {
    std::string path;
    Duration start;
    bool paused = false;
};
// The playback speeds SPEED and --speed take; 1 is normal.
inline constexpr double min_speed = 0.25;
inline constexpr double max_speed = 4.0;

struct SpeedArgument {
    float speed;
};
struct SecondsArgument {
    double given;  // as written, for the answer's text
    Duration position;
};
struct QueueArgument {
    std::optional<std::string> path;  // none: clear the queue
    Duration start;
};
struct DeviceArgument {
    std::string name;
};
using Argument = std::variant<std::monostate, PlayArgument, SecondsArgument, float, QueueArgument,
                              DeviceArgument, command::SetReplayGain, SpeedArgument>;

struct CommandRow {
    std::string_view name;        // upper case; requests are matched after upper-casing
    std::string_view other_name;  // a second name for the same command, or empty
    unsigned routes;              // Route bits
    ArgumentKind argument;
    std::string_view summary;  // what it does, for HELP, the page and --help
    // The command for the player; null for one the route answers itself (the console's HELP,
    // the WebSocket's STATE).
    PlayerCommand (*make)(Argument&& argument);
    // WebSocket answers: the success message, the message when the argument is unusable, the
    // message when the player is gone.
    std::string (*success)(const Argument& argument);
    std::string_view invalid;
    std::string_view send_failure;
    bool answer_has_id = true;  // VOLUME's answer has no "id" member at all
    // The player answers (its Reply, see messages.hpp): `success` is the message when it
    // succeeds, and the route waits for it before it answers.
    bool player_answers = false;
};

// Every row, in the order HELP, the page and --help list them.
std::span<const CommandRow> table();

// The row named `upper_name` (already upper-cased) that `route` takes; null when there is none.
const CommandRow* find(std::string_view upper_name, Route route);

// The one argument parser: the typed argument, or nullopt when `raw` does not fit `kind`.
std::optional<Argument> parse_argument(ArgumentKind kind, RawArgument raw);

// "EXIT or QUIT": the names of a row.
std::string names(const CommandRow& row);
// "PLAY <file_path>", "EXIT or QUIT": the console spelling of a row.
std::string console_usage(const CommandRow& row);
// How the WebSocket `args` of a row are written, for the page and --help.
std::string_view websocket_arguments(const CommandRow& row);

// The command list of --help: the WebSocket requests, then the console's.
std::string help_text();

}  // namespace kavro::commands
