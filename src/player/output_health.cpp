/*
 * Drains the device's recorded changes until take_change() has none left, so several that gathered
 * between two calls all go out; only a loss also sends an event.
 */
#include "player/output_health.hpp"

#include "log/log.hpp"

namespace kavro::player {

void report_output_changes(output::OutputDevice& device, const EventSender& events) {
    while (auto change = device.take_change()) {
        if (change->kind == output::OutputChange::Kind::Lost) {
            std::string message = "Audio output lost: " + change->text;
            log::player().warn("{}", message);
            (void)events.send(event::PlaybackError{std::move(message)});
        } else {
            log::player().info("Audio output restored: {}", change->text);
        }
    }
}

}  // namespace kavro::player
