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
// Listing can take a while (a sound server is asked for its sinks, half a second at most), so it
// runs on a thread of its own and never holds the player thread: a DEVICES, and a DEVICE whose
// name must be looked up afresh, are answered once the listing is in, at the next collect().
// One listing runs at a time; requests that come meanwhile share it.
//
// Threads: the player thread, but the listing, which runs on the runner's thread (by default one
// started for it, kavro-list). Errors go to
// the request's Reply as its ERROR message.
#pragma once

#include "messages/command_channel.hpp"
#include "messages/event_channel.hpp"
#include "output/output_device.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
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

    // DEVICES requests waiting for one listing at most; more are answered ERROR at once.
    static constexpr std::size_t max_waiting = 64;

    using Listing = std::expected<std::vector<output::PlaybackDevice>, output::OutputError>;
    using Lister = std::function<Listing()>;
    // Runs a listing off the player thread; the default starts a thread for it.
    using Runner = std::function<void(std::function<void()>)>;
    static void run_on_a_thread(std::function<void()> job);

    // `notifier` wakes the player thread when a move or a listing has its outcome; `lister`
    // lists the devices, on `runner` (tests give a listing of their own, listed in place).
    DeviceSwitch(output::OutputDevice& device, CommandNotifier notifier,
                 Clock::duration timeout = open_timeout,
                 Lister lister = &output::list_output_devices, Runner runner = &run_on_a_thread)
        : device_(device),
          notifier_(std::move(notifier)),
          lister_(std::move(lister)),
          runner_(std::move(runner)),
          timeout_(timeout) {}

    void list(const command::ListDevices& request);
    void move(command::SetDevice& request);
    // Answers the requests a finished listing was waited for, and a move whose outcome has come,
    // or one whose device has not opened in time; when a move succeeded, the event that
    // announces it, for the player to send (after it has published the new device). The player
    // calls it at least once a second.
    std::optional<event::OutputDeviceChanged> collect(Clock::time_point now = Clock::now());

  private:
    struct ListingJob;
    // Starts a listing unless one runs; its result is taken by take_listing().
    void start_listing();
    void take_listing();
    // Whether the name is one offered without a new listing.
    bool offered_now(const std::string& name) const;
    void start_move(command::SetDevice& request);
    static void refuse(const command::SetDevice& request);

    output::OutputDevice& device_;
    CommandNotifier notifier_;
    Lister lister_;
    Runner runner_;
    std::vector<std::string> listed_;  // the names of the latest listing
    std::shared_ptr<ListingJob> listing_;
    std::vector<command::ListDevices> waiting_;  // at most max_waiting
    // A DEVICE whose name is looked up in the listing under way.
    std::optional<command::SetDevice> checking_;
    // The move under way: its request's Reply and the name it asked for.
    std::optional<command::SetDevice> moving_;
    Clock::duration timeout_;
    Clock::time_point deadline_{};
};

}  // namespace kavro::player
