// The player thread: owns the audio output and the sink for its whole life, carries out the
// commands from the command channel and reports what happens on the event channel.
//
// Sending an event is not free: while the control server runs, the event channel hands each
// event to the server on this thread, which frames it, hands it to every client's outgoing
// queue and may write it to the sockets there and then (never waiting on a slow client: a client
// whose bounded queue is full is closed). So the player thread does most of the broadcast's
// socket writes; a burst among many clients goes out a moment later from the broadcast's own
// thread (kavro-events, ws_server/broadcast.hpp).
//
// run_player is the body of the player thread. It returns when the loop ends (Exit, every
// command sender gone) or at once when no output device opens. A PlayerFault means the thread
// ended abnormally (the sink could not be created, or an internal fault); the caller then stops
// the process. With a state board, it publishes there what STATE answers, before each event and
// once a loop turn, and a state with no device once it has ended; the board must outlive the
// thread.
#pragma once

#include "messages/command_channel.hpp"
#include "messages/event_channel.hpp"
#include "messages/state_board.hpp"
#include "output/output_device.hpp"
#include "player/replaygain.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavro {

struct PlayerFault {
    std::string message;
    const std::string& to_text() const { return message; }
};

// How the player plays, from the command line.
struct PlayerSettings {
    // Fades of pause, resume, seek and stop; ramps of volume and gain changes. Zero: hard cuts.
    std::chrono::milliseconds fade{5};
    // Loudness normalisation at start; REPLAYGAIN changes it at runtime.
    player::ReplayGainSettings replaygain;
    // The playback speed at start (0.25 to 4, the pitch kept); SPEED changes it.
    float speed = 1.0f;
};

using OutputOpener =
    std::function<std::expected<std::unique_ptr<output::OutputDevice>, output::OutputError>()>;

// On the named output device, or without a name on the system's default one.
// `replaygain`: the normalisation settings until a REPLAYGAIN request changes them.
std::expected<void, PlayerFault> run_player(CommandReceiver commands, EventSender events,
                                            const std::optional<std::string>& device,
                                            const PlayerSettings& settings = {},
                                            StateBoard* state = nullptr);
// With an output device of the caller's choosing (tests use a device they control). The state
// names the device as its name() does, or "default" when it has none.
std::expected<void, PlayerFault> run_player(CommandReceiver commands, EventSender events,
                                            const OutputOpener& open_output,
                                            const PlayerSettings& settings = {},
                                            StateBoard* state = nullptr);

}  // namespace kavro
