// The player thread: owns the audio output and the sink for its whole life, carries out the
// commands from the command channel and reports what happens on the event channel.
//
// run_player is the body of the player thread. It returns when the loop ends (Exit, every
// command sender gone) or at once when no output device opens. A PlayerFault means the thread
// ended abnormally (the sink could not be created, or an internal fault); the caller then stops
// the process. With a state board, it publishes there what STATE answers, before each event and
// once a loop turn, and a state with no device once it has ended; the board must outlive the
// thread.
#pragma once

#include "audio/output_device.hpp"
#include "messages/command_channel.hpp"
#include "messages/event_channel.hpp"
#include "messages/state_board.hpp"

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

using OutputOpener =
    std::function<std::expected<std::unique_ptr<audio::OutputDevice>, audio::OutputError>()>;

// On the named output device, or without a name on the system's default one.
std::expected<void, PlayerFault> run_player(CommandReceiver commands, EventSender events,
                                            const std::optional<std::string>& device,
                                            StateBoard* state = nullptr);
// With an output device of the caller's choosing (tests use a device they control), shown in
// the state as `device_name`.
std::expected<void, PlayerFault> run_player(CommandReceiver commands, EventSender events,
                                            const OutputOpener& open_output,
                                            StateBoard* state = nullptr,
                                            const std::string& device_name = "default");

}  // namespace kavro
