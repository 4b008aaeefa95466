// Tells the host when the audio output is lost or comes back. The device's writer thread only
// records such changes (it must never block on the event channel or log while playing); the
// player thread passes them on once a loop turn.
//
// Threads: the player thread. Errors: none; a closed event channel drops the event.
#pragma once

#include "messages/event_channel.hpp"
#include "output/output_device.hpp"

namespace kavro::player {

// Every change not yet reported, oldest first: a loss is a warning and a PlaybackError
// "Audio output lost: " + the device's text; a return is logged at info.
void report_output_changes(output::OutputDevice& device, const EventSender& events);

}  // namespace kavro::player
