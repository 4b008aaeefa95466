// The output-device requests: DEVICES (the list, and the device in use) and DEVICE (move
// playback to another device). The player answers both itself, through the request's Reply.
// A move is carried out by the device (OutputDevice::move_to) without the player waiting for
// it; its outcome is collected at the next loop turn, answered, and on success announced with
// OutputDeviceChanged, which carries the DEVICE's cause. One move at a time: a DEVICE while one is
// under way is answered ERROR.
//
// Threads: the player thread. Errors go to the request's Reply as its ERROR message.
#pragma once

#include "audio/output_device.hpp"
#include "messages/command_channel.hpp"
#include "messages/event_channel.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace kavro::player {

class DeviceSwitch {
  public:
    using Clock = std::chrono::steady_clock;
    // How long a device may take to open before the move is withdrawn and answered ERROR: a
    // sound server that never answers must not leave the request, and the requests behind it
    // on its connection, unanswered.
    static constexpr std::chrono::seconds open_timeout{5};

    // `notifier` wakes the player thread when a move has its outcome.
    DeviceSwitch(audio::OutputDevice& device, CommandNotifier notifier,
                 Clock::duration timeout = open_timeout)
        : device_(device), notifier_(std::move(notifier)), timeout_(timeout) {}

    void list(const command::ListDevices& request) const;
    void move(command::SetDevice& request);
    // Answers a move whose outcome has come, or one whose device has not opened in time; when it
    // succeeded, the event that announces it, for the player to send (after it has published the
    // new device). The player calls it at least once a second.
    std::optional<event::OutputDeviceChanged> collect(Clock::time_point now = Clock::now());

  private:
    audio::OutputDevice& device_;
    CommandNotifier notifier_;
    // The move under way: its request's Reply and the name it asked for.
    std::optional<command::SetDevice> moving_;
    Clock::duration timeout_;
    Clock::time_point deadline_{};
};

}  // namespace kavro::player
