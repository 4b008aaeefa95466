// The values that pass between the threads: commands to the player, events from it, and the
// answers of the control requests, with their JSON and log-text forms. Plain value types with no
// thread affinity. Serialisation returns MessageError instead of throwing.
#pragma once

#include "messages/duration.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavro {

class JsonObject;  // messages/json_writer.hpp

enum class PlaybackState { Stopped, Playing, Paused, End };

std::string_view to_text(PlaybackState state);

// Which normalisation tag sets a track's gain.
enum class ReplayGainMode { Off, Track, Album };
// Where the gain in use for a track came from: no normalisation, its own tag, its album's, or
// the preamp for files without tags.
enum class GainSource { Off, Track, Album, Missing };

// "off", "track", "album"; "off", "track", "album", "missing".
std::string_view to_text(ReplayGainMode mode);
std::string_view to_text(GainSource source);
// The mode a word names, in lower case as to_text writes it; nullopt for any other.
std::optional<ReplayGainMode> replaygain_mode_from_text(std::string_view text);

struct SourceInfo {
    std::string path;  // exactly as the play command carried it; may hold any bytes
    std::optional<Duration> duration;
    std::optional<std::uint16_t> channels;
    std::optional<std::uint32_t> sample_rate;

    friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

struct PlayerStatus {
    PlaybackState state = PlaybackState::Stopped;
    float volume = 1.0f;
    std::optional<Duration> position;
};

// "PlayerStatus { state: Playing, volume: 1.0, position: Some(2.5s) }"
std::string to_text(const PlayerStatus& status);

// Shortest text that reads back as the same float, always with a decimal point or exponent
// ("1.0", "0.5", "1e20", "inf", "NaN").
std::string float_debug_text(float value);
// Shortest text without exponent ("1", "0.5", "inf"), as used in "Volume set to ...".
std::string float_plain_text(float value);

namespace event {
struct PlaybackError {
    std::string message;
    std::optional<std::string> cause;  // the id of the request that caused it (--event-causes)
    friend bool operator==(const PlaybackError&, const PlaybackError&) = default;
};
struct PlaybackPosition {
    std::optional<Duration> position;
    std::optional<std::string> cause;  // the id of the request that caused it (--event-causes)
    friend bool operator==(const PlaybackPosition&, const PlaybackPosition&) = default;
};
struct PlaybackStateChanged {
    PlaybackState state;
    std::optional<std::string> cause;  // the id of the request that caused it (--event-causes)
    friend bool operator==(const PlaybackStateChanged&, const PlaybackStateChanged&) = default;
};
struct PlaybackVolumeChanged {
    float volume;
    std::optional<std::string> cause;  // the id of the request that caused it (--event-causes)
    friend bool operator==(const PlaybackVolumeChanged&, const PlaybackVolumeChanged&) = default;
};
struct SourceInfoChanged {
    SourceInfo source;
    std::optional<std::string> cause;  // the id of the request that caused it (--event-causes)
    friend bool operator==(const SourceInfoChanged&, const SourceInfoChanged&) = default;
};
// The playback speed was set (SPEED).
struct PlaybackSpeedChanged {
    float speed;
    std::optional<std::string> cause;  // the id of the request that caused it (--event-causes)
    friend bool operator==(const PlaybackSpeedChanged&, const PlaybackSpeedChanged&) = default;
};
// The queued track's first sample has been heard; it is the current track from now on.
struct TrackChanged {
    std::string path;  // as the play command carried it
    friend bool operator==(const TrackChanged&, const TrackChanged&) = default;
};
// Playback moved to another output device at a DEVICE request.
struct OutputDeviceChanged {
    std::string name;                  // as the request named it
    std::optional<std::string> cause;  // the id of the request that caused it (--event-causes)
    friend bool operator==(const OutputDeviceChanged&, const OutputDeviceChanged&) = default;
};

// The normalisation gain of the track that starts (or whose gain a REPLAYGAIN changed).
struct GainApplied {
    float gain_db = 0.0f;
    GainSource source = GainSource::Off;
    std::optional<std::string> cause;  // the id of the request that caused it (--event-causes)
    friend bool operator==(const GainApplied&, const GainApplied&) = default;
};
}  // namespace event

// A new event is a struct above, its place here, and its members in event_json.cpp.
using PlayerEvent =
    std::variant<event::PlaybackError, event::PlaybackPosition, event::PlaybackStateChanged,
                 event::PlaybackVolumeChanged, event::SourceInfoChanged, event::TrackChanged,
                 event::OutputDeviceChanged, event::GainApplied, event::PlaybackSpeedChanged>;

struct OutputDeviceEntry {
    std::string name;
    std::string description;
    friend bool operator==(const OutputDeviceEntry&, const OutputDeviceEntry&) = default;
};

struct DeviceListing {
    std::vector<OutputDeviceEntry> devices;  // in --list-devices order
    std::string current;                     // the name of the device in use
};

// What the player itself says to a request it answers (DEVICES, DEVICE): success (with the
// listing for DEVICES), or the reason it failed.
struct PlayerAnswer {
    std::expected<void, std::string> result;
    std::optional<DeviceListing> listing;
};

// Where such an answer goes: set by the route that took the request, called once on the player
// thread. The callee must not block. Empty on a route that wants no answer.
struct Reply {
    std::shared_ptr<const std::function<void(PlayerAnswer)>> to;
    void operator()(PlayerAnswer answer) const {
        if (to && *to)
            (*to)(std::move(answer));
    }
    friend bool operator==(const Reply&, const Reply&) = default;
};

namespace command {
struct Play {
    std::string path;
    Duration duration;  // start offset
    bool is_paused = false;
    std::optional<std::string> cause;  // the request id its events carry
    friend bool operator==(const Play&, const Play&) = default;
};
struct Pause {
    std::optional<std::string> cause;  // the request id its events carry
    friend bool operator==(const Pause&, const Pause&) = default;
};
struct Resume {
    std::optional<std::string> cause;  // the request id its events carry
    friend bool operator==(const Resume&, const Resume&) = default;
};
struct Stop {
    std::optional<std::string> cause;  // the request id its events carry
    friend bool operator==(const Stop&, const Stop&) = default;
};
struct SetVolume {
    float volume;
    std::optional<std::string> cause;  // the request id its events carry
    friend bool operator==(const SetVolume&, const SetVolume&) = default;
};
struct Seek {
    Duration position;
    std::optional<std::string> cause;  // the request id its events carry
    friend bool operator==(const Seek&, const Seek&) = default;
};
struct GetStatus {
    friend bool operator==(const GetStatus&, const GetStatus&) = default;
};
struct GetPosition {
    friend bool operator==(const GetPosition&, const GetPosition&) = default;
};
struct Exit {
    // When the player's end must be done, stuck parts left behind (a termination signal's
    // shutdown); without it each part has its own bound.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    friend bool operator==(const Exit&, const Exit&) = default;
};
// The track to play after the current one; without a path, clears it.
struct Queue {
    std::optional<std::string> path;
    Duration duration;                 // start offset
    std::optional<std::string> cause;  // the request id its events carry
    friend bool operator==(const Queue&, const Queue&) = default;
};
// The output devices, and which one is in use.
struct ListDevices {
    Reply reply;
    friend bool operator==(const ListDevices&, const ListDevices&) = default;
};
// Moves playback to the named output device.
struct SetDevice {
    std::string name;
    Reply reply;
    std::optional<std::string> cause;  // passed on to its OutputDeviceChanged
    friend bool operator==(const SetDevice&, const SetDevice&) = default;
};
// The playback speed, with the pitch kept: 1 is normal, from 0.25 to 4.
struct SetSpeed {
    float speed = 1.0f;
    std::optional<std::string> cause;  // the request id its events carry
    friend bool operator==(const SetSpeed&, const SetSpeed&) = default;
};
// New normalisation settings; an absent member keeps its value.
struct SetReplayGain {
    std::optional<ReplayGainMode> mode;
    std::optional<float> preamp_db;
    std::optional<float> missing_preamp_db;
    std::optional<bool> prevent_clipping;
    friend bool operator==(const SetReplayGain&, const SetReplayGain&) = default;
};
}  // namespace command

using PlayerCommand =
    std::variant<command::Play, command::Pause, command::Resume, command::Stop, command::SetVolume,
                 command::Seek, command::GetStatus, command::GetPosition, command::Exit,
                 command::Queue, command::ListDevices, command::SetDevice, command::SetReplayGain,
                 command::SetSpeed>;

// The Reply slot of a command the player answers itself; null for every other command.
Reply* reply_of(PlayerCommand& command);

// The request id a command passes on to the events it causes; commands that cause no event of
// their own ignore it.
void set_cause(PlayerCommand& command, std::string cause);
std::optional<std::string> cause_of(const PlayerCommand& command);
// Marks an event as caused by that request (TrackChanged never is: the join causes it).
void set_cause(PlayerEvent& event, const std::optional<std::string>& cause);
std::optional<std::string> cause_of(const PlayerEvent& event);

// Everything a host shows, as the STATE request answers it.
struct PlayerState {
    PlaybackState playback = PlaybackState::Stopped;  // never End
    std::optional<Duration> position;                 // of what is heard; none while stopped
    std::optional<SourceInfo> source;                 // the current track, once it is open
    std::optional<std::string> queued;                // the path QUEUE gave, until it joins
    float volume = 1.0f;
    std::optional<std::string> device;  // the output device in use, none when none is open
    float speed = 1.0f;                 // the playback speed

    friend bool operator==(const PlayerState&, const PlayerState&) = default;
};

// The members of STATE's "state": "device", "playback", "position", "queued", "source", "speed"
// and "volume", written like the events (duration objects, source as in SourceInfoChanged). A
// path that is not UTF-8 is written with U+FFFD in place of the bad bytes: the answer must go
// out anyway.
void add_members(JsonObject& o, const PlayerState& state);

enum class ResponseStatus { Success, Error };

struct ResponseMessage {
    std::string text;
    const std::string& to_text() const { return text; }
    friend bool operator==(const ResponseMessage&, const ResponseMessage&) = default;
};

struct Response {
    std::optional<std::string> id;
    ResponseStatus status = ResponseStatus::Success;
    ResponseMessage message;

    static Response success(std::string_view message, std::optional<std::string> id);
    static Response error(std::string_view message, std::optional<std::string> id);

    friend bool operator==(const Response&, const Response&) = default;
};

enum class MessageError { InvalidUtf8Path };

// "path contains invalid UTF-8 characters"
std::string_view to_text(MessageError error);
// Debug form used in "Failed to serialize event: ..." records.
std::string debug_text(MessageError error);

// The UTF-8 sequence at the start of non-empty `text`: its length, and whether it is well formed.
// An ill-formed one is the longest start that a well-formed sequence could have (one byte at
// least), the part that one U+FFFD replaces.
struct Utf8Sequence {
    std::size_t length;
    bool valid;
};
Utf8Sequence first_utf8_sequence(std::string_view text);

bool is_valid_utf8(std::string_view text);
// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD: the display form
// of a path in log records and error messages.
std::string lossy_utf8(std::string_view text);

// The event as the clients receive it: compact JSON with the members of every object sorted by
// name, {"state":"Playing","type":"PlaybackStateChanged"}. Fails only for a path that is not
// UTF-8.
std::expected<std::string, MessageError> to_json_text(const PlayerEvent& event);
// The event's members, added to an object being written; the object is not valid() where the
// event cannot be sent.
void add_members(JsonObject& o, const PlayerEvent& event);

// {"id":...,"message":...,"status":...}; add_members adds them to an answer with more members.
std::string to_json_text(const Response& response);
void add_members(JsonObject& o, const Response& response);

}  // namespace kavro
