/*
 * Answers requests to list the output devices and to move playback to one of them. list() and
 * move() reply at once to what they can turn down and park the rest in waiting_, checking_ or
 * moving_, which take_listing() and collect() settle later. A listing's result crosses threads in
 * a shared job behind that job's mutex; the switch's own members have no lock and belong to the
 * calling thread. A move to a name not yet offered waits in checking_ until the listing is in,
 * then becomes a real move or a refusal.
 */
#include "player/device_switch.hpp"

#include "log/escape.hpp"
#include "log/log.hpp"
#include "output/output_device.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

namespace kavro::player {

namespace {

// No listing holds them, and a zero byte would end the name the audio library is given early.
bool has_controls(std::string_view name) {
    return std::ranges::any_of(name, [](char c) {
        // Plain char may be signed: the bytes of an accented UTF-8 letter would then be negative,
        // count as below 0x20 and get the name refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

// Owned jointly by the switch and the running listing, so it lasts until both have let go. An
// empty result means the listing is still running.
struct DeviceSwitch::ListingJob {
    std::mutex mutex;
    std::optional<Listing> result;  // guarded by mutex
};

void DeviceSwitch::run_on_a_thread(std::function<void()> job) {
    try {
        // The lambda takes a copy of the job, so the original is still whole for the call below
        // when the thread cannot be started.
        std::thread([job] {
            pthread_setname_np(pthread_self(), "kavro-list");
            job();
        }).detach();
    } catch (const std::system_error&) {
        job();  // no thread to be had: list here rather than not at all
    }
}

void DeviceSwitch::start_listing() {
    if (listing_) {
        return;
    }
    listing_ = std::make_shared<ListingJob>();
    // The job holds nothing of this switch: it may outlive it.
    runner_([job = listing_, lister = lister_, notifier = notifier_] {
        // The slow call is made before the lock is taken, so take_listing() never waits for it;
        // the wake-up comes after the result is stored, so the woken thread finds it.
        Listing listed = lister();
        {
            std::lock_guard lock(job->mutex);
            job->result = std::move(listed);
        }
        notifier.notify();
    });
    take_listing();  // a runner that lists in place has it already
}

void DeviceSwitch::take_listing() {
    if (!listing_) {
        return;
    }
    std::optional<Listing> devices;
    {
        std::lock_guard lock(listing_->mutex);
        devices = std::exchange(listing_->result, std::nullopt);
    }
    // Still running: listing_ stays set, and a later collect() looks again.
    if (!devices) {
        return;
    }
    listing_.reset();
    // A failed listing leaves listed_ as it was. A name in checking_ was not in it, so it is
    // refused below.
    if (*devices) {
        listed_.clear();
        for (const auto& d : **devices)
            listed_.push_back(d.name);
    }
    for (const auto& request : std::exchange(waiting_, {})) {
        if (!*devices) {
            request.reply(PlayerAnswer{
                std::unexpected("Cannot list the audio devices: " + devices->error().to_text()),
                std::nullopt});
            continue;
        }
        DeviceListing listing;
        listing.current = device_.name();
        for (const auto& d : **devices)
            listing.devices.push_back(OutputDeviceEntry{d.name, d.description});
        request.reply(PlayerAnswer{{}, std::move(listing)});
    }
    if (checking_) {
        command::SetDevice request = std::move(*checking_);
        checking_.reset();
        // Devices come and go (a USB card plugged in since the host last listed them).
        if (std::ranges::find(listed_, request.name) != listed_.end()) {
            start_move(request);
        } else {
            refuse(request);
        }
    }
}

bool DeviceSwitch::offered_now(const std::string& name) const {
    // The device in use was chosen on the command line or offered before.
    if (name == device_.name())
        return true;
    if (std::ranges::any_of(output::output_backends(), [&](const output::OutputBackend& b) {
            return b.default_device == name;
        }))
        return true;
    return std::ranges::find(listed_, name) != listed_.end();
}

// A name may come here because of its control characters, so they are escaped before it goes into
// the log and the reply.
void DeviceSwitch::refuse(const command::SetDevice& request) {
    std::string why = "Unknown output device: " + log::escape_controls(lossy_utf8(request.name));
    log::player().warn("{}", why);
    request.reply(PlayerAnswer{std::unexpected(std::move(why)), std::nullopt});
}

void DeviceSwitch::list(const command::ListDevices& request) {
    // Checked before queueing: with 64 waiting, the next one is answered here and never stored.
    if (waiting_.size() >= max_waiting) {
        request.reply(PlayerAnswer{
            std::unexpected(std::string("Too many device listings are waiting; try again")),
            std::nullopt});
        return;
    }
    waiting_.push_back(request);
    start_listing();
}

void DeviceSwitch::move(command::SetDevice& request) {
    // A name still being looked up counts as a change under way; a second request would overwrite
    // the first, whose reply would then never be sent.
    if (moving_ || checking_) {
        request.reply(
            PlayerAnswer{std::unexpected(std::string("Another output device change is under way")),
                         std::nullopt});
        return;
    }
    if (has_controls(request.name)) {
        refuse(request);
        return;
    }
    if (offered_now(request.name)) {
        start_move(request);
        return;
    }
    // Stored before the listing starts, since a runner that lists in place has take_listing()
    // settle it before this call returns.
    checking_ = std::move(request);
    start_listing();
}

void DeviceSwitch::start_move(command::SetDevice& request) {
    log::player().info("Moving playback to output device {}", lossy_utf8(request.name));
    // The request is moved into moving_ only once the device has accepted, so it is still whole
    // for the error reply. A wake-up that comes before that loses nothing, as only collect(), on
    // this same thread, takes the outcome.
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
    // First, because a finished listing may start the move that is looked at next.
    take_listing();
    if (!moving_)
        return std::nullopt;
    auto outcome = device_.take_move();
    if (!outcome) {
        // The outcome is asked for before the deadline is looked at, so a move that finished late
        // still counts. If cancel_move() returns false, the request stays and the next collect()
        // tries again.
        if (now >= deadline_ && device_.cancel_move()) {
            // Rounded up: a timeout of 300 ms is reported as 1 s, not 0 s.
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
