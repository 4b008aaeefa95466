/*
 * Holds the table of player commands that the WebSocket server and the console share, and the
 * functions that read it. A request's name goes through find() to a row, its raw argument through
 * parse_argument() under that row's kind, and the row's own functions then turn the parsed
 * Argument into a PlayerCommand and a success text. The help texts are built from the same rows,
 * so a row added here also shows up there. Nothing here changes after start-up, so there is no
 * state to guard between threads.
 */
#include "messages/command_table.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace kavro::commands {

namespace {

// Makes a literal a std::string, so that a lambda with a constant answer returns the same type as
// one that formats its answer.
std::string fixed_text(std::string_view text) {
    return std::string(text);
}

// Beyond single-precision range a level becomes an infinity, as the conversion does on IEEE
// hardware; done by hand because the language leaves the out-of-range conversion undefined.
float to_single(double value) {
    constexpr double max = std::numeric_limits<float>::max();
    // Half a unit in the last place above FLT_MAX still rounds down to it.
    constexpr double limit = max + 0x1p103;
    // At exactly the limit the value lies halfway between FLT_MAX and 2^128, and
    // round-half-to-even picks the latter, hence >= and not >. So 1e39 becomes infinity. NaN fails
    // both comparisons and goes through the cast as NaN.
    if (value >= limit)
        return std::numeric_limits<float>::infinity();
    if (value <= -limit)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// A preamp as REPLAYGAIN and the options take it.
std::optional<float> preamp(std::optional<double> db, bool& bad) {
    // An absent value is not an error: it leaves `bad` alone and means that the setting is not to
    // change.
    if (!db)
        return std::nullopt;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. Both ends count: 15.0 passes, 15.1 does not.
    if (!(*db >= -15.0 && *db <= 15.0)) {
        // The flag is only ever set here, never cleared, so one caller can run several values
        // through and test it once at the end.
        bad = true;
        return std::nullopt;
    }
    return static_cast<float>(*db);
}

// Lists only the members the request carried. A preamp of -3 with clipping prevention on gives
// "Set ReplayGain: preamp -3.00 dB, clipping prevention on".
std::string replaygain_success(const Argument& a) {
    const auto& change = std::get<command::SetReplayGain>(a);
    std::string text = "Set ReplayGain:";
    const char* separator = " ";
    auto add = [&](std::string member) {
        text += separator + member;
        separator = ", ";
    };
    if (change.mode)
        add(fmt::format("mode {}", to_text(*change.mode)));
    if (change.preamp_db)
        add(fmt::format("preamp {:.2f} dB", *change.preamp_db));
    if (change.missing_preamp_db)
        add(fmt::format("missing preamp {:.2f} dB", *change.missing_preamp_db));
    // Tests whether the member is present, not its value: a request that turns prevention off must
    // still be reported, as "off".
    if (change.prevent_clipping)
        add(fmt::format("clipping prevention {}", *change.prevent_clipping ? "on" : "off"));
    // The separator changes from a space to a comma with the first member added, so a space here
    // means that none was.
    if (*separator == ' ')
        add("no change");
    return text;
}

// Row order is the order of the help lists and of the search in find(). Each row's ArgumentKind
// must produce the alternative its lambdas take out with std::get, which throws on any other.
// Building the command may move strings out of the Argument, so the success text has to be made
// before it. Either function can be null, as both are for HELP, so callers must check before
// calling.
constexpr std::array rows{
    CommandRow{"PLAY", "", both, ArgumentKind::Play, "play a file",
               [](Argument&& a) -> PlayerCommand {
                   auto& play = std::get<PlayArgument>(a);
                   return command::Play{std::move(play.path), play.start, play.paused};
               },
               [](const Argument& a) { return "Playing " + std::get<PlayArgument>(a).path; },
               "Missing path or duration argument", "Failed to send command"},
    CommandRow{"QUEUE", "", both, ArgumentKind::Queue, "play a file after the current one",
               [](Argument&& a) -> PlayerCommand {
                   // An empty path is a valid argument here: it stands for clearing the queue, as
                   // the success text below shows.
                   auto& queue = std::get<QueueArgument>(a);
                   return command::Queue{std::move(queue.path), queue.start};
               },
               [](const Argument& a) {
                   const auto& path = std::get<QueueArgument>(a).path;
                   return path ? "Queued " + *path : fixed_text("Queue cleared");
               },
               "Missing path argument", "Failed to send queue command"},
    CommandRow{"PAUSE", "", both, ArgumentKind::None, "pause playback",
               [](Argument&&) -> PlayerCommand { return command::Pause{}; },
               [](const Argument&) { return fixed_text("Paused playback"); }, "",
               "Failed to send pause command"},
    CommandRow{"RESUME", "", both, ArgumentKind::None, "resume playback",
               [](Argument&&) -> PlayerCommand { return command::Resume{}; },
               [](const Argument&) { return fixed_text("Resumed playback"); }, "",
               "Failed to send resume command"},
    CommandRow{"STOP", "", both, ArgumentKind::None, "stop playback and unload the track",
               [](Argument&&) -> PlayerCommand { return command::Stop{}; },
               [](const Argument&) { return fixed_text("Stopped playback"); }, "",
               "Failed to send stop command"},
    CommandRow{"SEEK", "", both, ArgumentKind::Seconds, "seek in the current track",
               [](Argument&& a) -> PlayerCommand {
                   // The command takes the converted Duration, while the success text prints the
                   // number as it was given: 12.5 is reported as "Seeking to 12.50 seconds".
                   return command::Seek{std::get<SecondsArgument>(a).position};
               },
               [](const Argument& a) {
                   return fmt::format("Seeking to {:.2f} seconds",
                                      std::get<SecondsArgument>(a).given);
               },
               "Invalid seek position", "Failed to send seek command"},
    CommandRow{
        "VOLUME", "", both, ArgumentKind::Level, "set the volume (linear gain, 1 unchanged)",
        [](Argument&& a) -> PlayerCommand { return command::SetVolume{std::get<float>(a)}; },
        [](const Argument& a) { return fmt::format("Set volume to {:.2f}", std::get<float>(a)); },
        "Invalid volume level", "Failed to send volume command", false},
    CommandRow{"SPEED", "", both, ArgumentKind::Speed,
               "set the playback speed, the pitch kept (1 normal, 0.25 to 4)",
               [](Argument&& a) -> PlayerCommand {
                   return command::SetSpeed{std::get<SpeedArgument>(a).speed};
               },
               [](const Argument& a) {
                   return fmt::format("Speed set to {:.2f}", std::get<SpeedArgument>(a).speed);
               },
               "Invalid speed: a number from 0.25 to 4.0", "Failed to send speed command"},
    CommandRow{"DEVICES", "", websocket, ArgumentKind::None,
               "list the output devices and the one in use",
               [](Argument&&) -> PlayerCommand { return command::ListDevices{}; },
               [](const Argument&) { return fixed_text("Devices"); }, "",
               "Failed to send devices command", true, true},
    CommandRow{"DEVICE", "", websocket, ArgumentKind::Device, "play on another output device",
               [](Argument&& a) -> PlayerCommand {
                   return command::SetDevice{std::move(std::get<DeviceArgument>(a).name), {}};
               },
               [](const Argument& a) {
                   return "Output device set to " + std::get<DeviceArgument>(a).name;
               },
               "Missing device name", "Failed to send device command", true, true},
    CommandRow{"REPLAYGAIN", "", websocket, ArgumentKind::ReplayGain,
               "set loudness normalisation (from the next track; at once for the current one)",
               [](Argument&& a) -> PlayerCommand {
                   // The parsed argument is already the command itself, so it is moved out whole.
                   return std::get<command::SetReplayGain>(std::move(a));
               },
               replaygain_success,
               "Invalid ReplayGain settings: \"mode\" is off, track or album; \"preamp_db\" and "
               "\"missing_preamp_db\" are numbers from -15 to 15; \"prevent_clipping\" is a "
               "boolean; no other member",
               "Failed to send replaygain command"},
    CommandRow{"STATE", "", websocket, ArgumentKind::None,
               "answer the state: playback, position, track, queued track, volume, speed, device",
               nullptr, [](const Argument&) { return fixed_text("State"); }, "", ""},
    CommandRow{"STATUS", "", console, ArgumentKind::None,
               "log the player's state, volume and position",
               [](Argument&&) -> PlayerCommand { return command::GetStatus{}; }, nullptr, "", ""},
    CommandRow{"POSITION", "", console, ArgumentKind::None, "log the position",
               [](Argument&&) -> PlayerCommand { return command::GetPosition{}; }, nullptr, "", ""},
    CommandRow{"EXIT", "QUIT", both, ArgumentKind::None, "end the playback engine",
               [](Argument&&) -> PlayerCommand { return command::Exit{}; },
               [](const Argument&) { return fixed_text("Exit command sent"); }, "",
               "Failed to send exit command"},
    CommandRow{"HELP", "", console, ArgumentKind::None, "list the commands", nullptr, nullptr, "",
               ""},
};

// An empty result makes console_usage() print the name alone. REPLAYGAIN can return one because
// its row is not on the console route.
std::string_view console_argument(ArgumentKind kind) {
    switch (kind) {
        case ArgumentKind::None:
            return "";
        case ArgumentKind::Play:
        case ArgumentKind::Queue:
            return "<file_path>";
        case ArgumentKind::Seconds:
            return "<seconds (float)>";
        case ArgumentKind::Level:
            return "<level (float)>";
        case ArgumentKind::Speed:
            return "<x (0.25 to 4.0)>";
        case ArgumentKind::Device:
            return "<name>";
        case ArgumentKind::ReplayGain:
            return "";
    }
    return "";
}

}  // namespace

// The span points at a constant with static storage, so it and pointers to its rows stay valid for
// the life of the process.
std::span<const CommandRow> table() {
    return rows;
}

// The comparison is exact, so the caller must pass the name in upper case. A command that exists
// only on another route is reported as not found, as STATUS is for the WebSocket.
const CommandRow* find(std::string_view upper_name, Route route) {
    for (const auto& row : rows) {
        // Without the check for an empty second name, an empty request name would match the first
        // row on the route that has none.
        if ((row.routes & route) != 0 &&
            (row.name == upper_name || (!row.other_name.empty() && row.other_name == upper_name)))
            return &row;
    }
    return nullptr;
}

// Takes `raw` by value so that its strings can be moved into the result. An empty optional means
// the argument does not fit the kind; a command without an argument still gets a filled one,
// holding a default Argument.
std::optional<Argument> parse_argument(ArgumentKind kind, RawArgument raw) {
    switch (kind) {
        case ArgumentKind::None:
            return Argument{};
        case ArgumentKind::Play: {
            auto start = raw.number ? Duration::from_secs_f64(*raw.number) : std::nullopt;
            // All three members are required. `flag` is tested for presence, so an explicit false
            // is accepted.
            if (!raw.text || !start || !raw.flag)
                return std::nullopt;
            return Argument{PlayArgument{std::move(*raw.text), *start, *raw.flag}};
        }
        case ArgumentKind::Seconds: {
            auto position = raw.number ? Duration::from_secs_f64(*raw.number) : std::nullopt;
            if (!position)
                return std::nullopt;
            return Argument{SecondsArgument{*raw.number, *position}};
        }
        case ArgumentKind::Level:
            if (!raw.number)
                return std::nullopt;
            return Argument{to_single(*raw.number)};
        case ArgumentKind::Speed:
            // The negated range also refuses NaN. It is checked in double, before the narrowing to
            // float below.
            if (!raw.number || !(*raw.number >= min_speed && *raw.number <= max_speed))
                return std::nullopt;
            return Argument{SpeedArgument{static_cast<float>(*raw.number)}};
        case ArgumentKind::Queue: {
            // Comes before the path check, since a null argument has no path and would otherwise
            // be refused instead of clearing the queue.
            if (raw.null)
                return Argument{QueueArgument{std::nullopt, {}}};
            // Unlike for Play, the start offset may be left out and is then 0.
            auto start = Duration::from_secs_f64(raw.number.value_or(0.0));
            if (!raw.text || !start)
                return std::nullopt;
            return Argument{QueueArgument{std::move(*raw.text), *start}};
        }
        case ArgumentKind::Device:
            // Only the presence of a name is checked here, not whether such a device exists.
            if (!raw.text)
                return std::nullopt;
            return Argument{DeviceArgument{std::move(*raw.text)}};
        case ArgumentKind::ReplayGain: {
            const RawReplayGain& r = raw.replaygain;
            bool bad = r.malformed;
            command::SetReplayGain change;
            if (r.mode) {
                change.mode = replaygain_mode_from_text(*r.mode);
                // An unknown mode text leaves change.mode empty, which would otherwise read as
                // "mode not given" and pass unnoticed.
                bad = bad || !change.mode;
            }
            change.preamp_db = preamp(r.preamp_db, bad);
            change.missing_preamp_db = preamp(r.missing_preamp_db, bad);
            change.prevent_clipping = r.prevent_clipping;
            // All or nothing: mode "track" with a preamp of 20 changes neither. A request with no
            // members at all is valid and is answered with "no change".
            if (bad)
                return std::nullopt;
            return Argument{change};
        }
    }
    return std::nullopt;
}

// For the EXIT row this gives "EXIT or QUIT".
std::string names(const CommandRow& row) {
    if (row.other_name.empty())
        return std::string(row.name);
    return fmt::format("{} or {}", row.name, row.other_name);
}

std::string console_usage(const CommandRow& row) {
    std::string usage = names(row);
    if (auto argument = console_argument(row.argument); !argument.empty())
        usage += fmt::format(" {}", argument);
    return usage;
}

// These texts describe what parse_argument() accepts, so a change to one needs the same change in
// the other.
std::string_view websocket_arguments(const CommandRow& row) {
    switch (row.argument) {
        case ArgumentKind::None:
            return "no arguments";
        case ArgumentKind::Play:
            return R"(object: "path" string, "duration" start offset in seconds, "is_paused" boolean)";
        case ArgumentKind::Seconds:
            return "number: position in seconds";
        case ArgumentKind::Level:
            return "number: volume level (linear gain)";
        case ArgumentKind::Speed:
            return "number: playback speed, 0.25 to 4.0 (1 normal), the pitch kept";
        case ArgumentKind::Queue:
            return R"(object: "path" string, optional "duration" start offset; null clears)";
        case ArgumentKind::Device:
            return R"(object: "name" string, a device from DEVICES or "default")";
        case ArgumentKind::ReplayGain:
            return R"(object, any of: "mode" off|track|album, "preamp_db", "missing_preamp_db" (-15..15), "prevent_clipping" boolean)";
    }
    return "";
}

std::string help_text() {
    // Plain text that must not go through fmt::format, which would take the JSON braces for
    // replacement fields.
    std::string text = R"(Requests on /ws (JSON: {"command": NAME, "args": ARGS, "id": ID}):)";
    text += '\n';
    for (const auto& row : rows) {
        if ((row.routes & websocket) != 0)
            text += fmt::format("  {:<14}{}\n", names(row), websocket_arguments(row));
    }
    text += "Console commands (with --cli):\n";
    for (const auto& row : rows) {
        // Padding never truncates: a usage of 24 characters or more would run into its summary.
        // The longest now, "SPEED <x (0.25 to 4.0)>", has 23.
        if ((row.routes & console) != 0)
            text += fmt::format("  {:<24}{}\n", console_usage(row), row.summary);
    }
    return text;
}

}  // namespace kavro::commands
