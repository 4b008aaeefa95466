// The output-device requests: DEVICES (the list, and the device in use) and DEVICE (move
// playback to another device). The player answers both itself, through the request's Reply.
// A move is carried out by the device (OutputDevice::move_to) without the player waiting for
// it; its outcome is collected at the next loop turn, answered, and on success announced with
// OutputDeviceChanged, which carries the DEVICE's cause. One move at a time: a DEVICE while one is
// under way is answered ERROR.
//
// DEVICE opens only a name the player offers: `default` and the other outputs' own default names
// (`pulseaudio`), the device in use, or a name of the latest listing (listed afresh once when the
// name is not in it). A name from a request is never handed to the audio library as it stands,
// since ALSA's names are configuration: `file:'|cmd'` runs a command, `file:FILE=/path` writes a
// file. Anything else is answered `Unknown output device: NAME` and nothing is opened.
//
// Threads: the player thread. Errors go to the request's Reply as its ERROR message.
#pragma once

#include "audio/output_device.hpp"
#include "messages/command_channel.hpp"
#include "messages/event_channel.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro::player {

class DeviceSwitch {
  public:
    using Clock = std::chrono::steady_clock;
    // How long a device may take to open before the move is withdrawn and answered ERROR: a
    // sound server that never answers must not leave the request, and the requests behind it
    // on its connection, unanswered.
    static constexpr std::chrono::seconds open_timeout{5};

    using Listing = std::expected<std::vector<audio::PlaybackDevice>, audio::OutputError>;
    using Lister = std::function<Listing()>;

    // `notifier` wakes the player thread when a move has its outcome; `lister` lists the devices
    // (tests give a listing of their own).
    DeviceSwitch(audio::OutputDevice& device, CommandNotifier notifier,
                 Clock::duration timeout = open_timeout,
                 Lister lister = &audio::list_output_devices)
        : device_(device),
          notifier_(std::move(notifier)),
          lister_(std::move(lister)),
          timeout_(timeout) {}

    void list(const command::ListDevices& request);
    void move(command::SetDevice& request);
    // Answers a move whose outcome has come, or one whose device has not opened in time; when it
    // succeeded, the event that announces it, for the player to send (after it has published the
    // new device). The player calls it at least once a second.
    std::optional<event::OutputDeviceChanged> collect(Clock::time_point now = Clock::now());

  private:
    // Lists the devices and keeps their names for move().
    Listing list_now();
    bool offered(const std::string& name);

    audio::OutputDevice& device_;
    CommandNotifier notifier_;
    Lister lister_;
    std::vector<std::string> listed_;
    // The move under way: its request's Reply and the name it asked for.
    std::optional<command::SetDevice> moving_;
    Clock::duration timeout_;
    Clock::time_point deadline_{};
};

}  // namespace kavro::player
