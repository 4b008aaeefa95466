/*
 * Answers device requests and carries one move at a time from request to outcome. move() hands the
 * name to the device and parks the request in moving_; collect() later takes the outcome, or
 * withdraws the move after the deadline, and replies. The deadline is checked only inside
 * collect(), so a move that never finishes is answered only if collect() keeps being called.
 */
#include "player/device_switch.hpp"

#include "audio/output_device.hpp"
#include "log/log.hpp"

namespace kavro::player {

void DeviceSwitch::list(const command::ListDevices& request) const {
    auto devices = audio::list_output_devices();
    if (!devices) {
        request.reply(PlayerAnswer{
            std::unexpected("Cannot list the audio devices: " + devices.error().to_text()),
            std::nullopt});
        return;
    }
    DeviceListing listing;
    listing.current = device_.name();
    for (auto& d : *devices)
        listing.devices.push_back(OutputDeviceEntry{std::move(d.name), std::move(d.description)});
    request.reply(PlayerAnswer{{}, std::move(listing)});
}

void DeviceSwitch::move(command::SetDevice& request) {
    // Storing a second request would overwrite the first one's Reply before it was answered.
    if (moving_) {
        request.reply(
            PlayerAnswer{std::unexpected(std::string("Another output device change is under way")),
                         std::nullopt});
        return;
    }
    log::player().info("Moving playback to output device {}", lossy_utf8(request.name));
    // The callback holds its own copy of the notifier, so it does not depend on this object's
    // lifetime.
    if (!device_.move_to(request.name, [notifier = notifier_] { notifier.notify(); })) {
        request.reply(
            PlayerAnswer{std::unexpected(std::string("This output cannot move to another device")),
                         std::nullopt});
        return;
    }
    // The request is taken over only once the device has accepted the move; on the refusals above
    // it stays with the caller.
    moving_ = std::move(request);
    deadline_ = Clock::now() + timeout_;
}

std::optional<event::OutputDeviceChanged> DeviceSwitch::collect(Clock::time_point now) {
    if (!moving_)
        return std::nullopt;
    auto outcome = device_.take_move();
    if (!outcome) {
        // When cancel_move() returns false, the request stays in moving_ and a later call tries
        // again to collect its outcome.
        if (now >= deadline_ && device_.cancel_move()) {
            // Rounded up, so a timeout of 200 ms reads as 1 s, not 0 s.
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout_).count();
            std::string why = "Output device " + lossy_utf8(moving_->name) +
                              " did not open within " + std::to_string(seconds) + " s";
            log::player().warn("Output device unchanged: {}", why);
            moving_->reply(PlayerAnswer{std::unexpected(std::move(why)), std::nullopt});
            moving_.reset();
        }
        return std::nullopt;
    }
    // Emptying the slot before replying lets the next move() be accepted whichever way this one
    // ended.
    command::SetDevice done = std::move(*moving_);
    moving_.reset();
    if (!*outcome) {
        log::player().warn("Output device unchanged: {}", outcome->error().to_text());
        done.reply(PlayerAnswer{std::unexpected(outcome->error().to_text()), std::nullopt});
        return std::nullopt;
    }
    log::player().info("Output device changed to {}", lossy_utf8(**outcome));
    done.reply(PlayerAnswer{{}, std::nullopt});
    // Carries the name the request asked for, while the log line above shows the one the device
    // reported.
    return event::OutputDeviceChanged{done.name, done.cause};
}

}  // namespace kavro::player
