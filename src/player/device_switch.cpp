#include "player/device_switch.hpp"

#include "audio/output_device.hpp"
#include "log/escape.hpp"
#include "log/log.hpp"

#include <algorithm>

namespace kavro::player {

namespace {

// No listing holds them, and a zero byte would end the name the audio library is given early.
bool has_controls(std::string_view name) {
    return std::ranges::any_of(name, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

DeviceSwitch::Listing DeviceSwitch::list_now() {
    Listing devices = lister_();
    if (devices) {
        listed_.clear();
        for (const auto& d : *devices)
            listed_.push_back(d.name);
    }
    return devices;
}

bool DeviceSwitch::offered(const std::string& name) {
    if (has_controls(name))
        return false;
    // The device in use was chosen on the command line or offered before.
    if (name == device_.name())
        return true;
    if (std::ranges::any_of(audio::output_backends(), [&](const audio::OutputBackend& b) {
            return b.default_device == name;
        }))
        return true;
    if (std::ranges::find(listed_, name) != listed_.end())
        return true;
    // Devices come and go (a USB card plugged in since the host last listed them).
    (void)list_now();
    return std::ranges::find(listed_, name) != listed_.end();
}

void DeviceSwitch::list(const command::ListDevices& request) {
    auto devices = list_now();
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
    if (moving_) {
        request.reply(
            PlayerAnswer{std::unexpected(std::string("Another output device change is under way")),
                         std::nullopt});
        return;
    }
    if (!offered(request.name)) {
        std::string why =
            "Unknown output device: " + log::escape_controls(lossy_utf8(request.name));
        log::player().warn("{}", why);
        request.reply(PlayerAnswer{std::unexpected(std::move(why)), std::nullopt});
        return;
    }
    log::player().info("Moving playback to output device {}", lossy_utf8(request.name));
    if (!device_.move_to(request.name, [notifier = notifier_] { notifier.notify(); })) {
        request.reply(
            PlayerAnswer{std::unexpected(std::string("This output cannot move to another device")),
                         std::nullopt});
        return;
    }
    moving_ = std::move(request);
    deadline_ = Clock::now() + timeout_;
}

std::optional<event::OutputDeviceChanged> DeviceSwitch::collect(Clock::time_point now) {
    if (!moving_)
        return std::nullopt;
    auto outcome = device_.take_move();
    if (!outcome) {
        if (now >= deadline_ && device_.cancel_move()) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout_).count();
            std::string why = "Output device " + lossy_utf8(moving_->name) +
                              " did not open within " + std::to_string(seconds) + " s";
            log::player().warn("Output device unchanged: {}", why);
            moving_->reply(PlayerAnswer{std::unexpected(std::move(why)), std::nullopt});
            moving_.reset();
        }
        return std::nullopt;
    }
    command::SetDevice done = std::move(*moving_);
    moving_.reset();
    if (!*outcome) {
        log::player().warn("Output device unchanged: {}", outcome->error().to_text());
        done.reply(PlayerAnswer{std::unexpected(outcome->error().to_text()), std::nullopt});
        return std::nullopt;
    }
    log::player().info("Output device changed to {}", lossy_utf8(**outcome));
    done.reply(PlayerAnswer{{}, std::nullopt});
    return event::OutputDeviceChanged{done.name, done.cause};
}

}  // namespace kavro::player
