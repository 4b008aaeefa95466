// A PulseAudio server's sinks, as the PulseAudio output backend lists them for a host's device
// menu (--list-devices, the DEVICES request; both through the backend table, output_device.hpp).
//
// Threads: any one thread at a time. Errors come back as OutputError values carrying libpulse's
// pa_strerror() text; a server that does not answer costs half a second, not more.
#pragma once

#include "output/default_route.hpp"
#include "output/output_device.hpp"

#include <expected>
#include <vector>

namespace kavro::output {

// "pulseaudio" (the server's default sink) first, then "pulseaudio:SINK" for each sink, in the
// server's order.
std::expected<std::vector<PlaybackDevice>, OutputError> list_pulse_devices();

// What answers on the PulseAudio protocol (PULSE_SERVER, else the user's own server), told
// apart by the name it gives itself; None when nothing answers within a quarter of a second.
SoundServer probe_sound_server();

}  // namespace kavro::output
