// ALSA's playback PCMs, as the ALSA output backend lists them for a host's device menu
// (--list-devices, the DEVICES request; both through the backend table, output_device.hpp).
//
// Threads: any one thread at a time (main for --list-devices, a kavro-list thread for DEVICES).
// Errors come back as OutputError values carrying alsa-lib's snd_strerror() text.
#pragma once

#include "output/default_route.hpp"
#include "output/output_device.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace kavro::output {

// The PCMs that ALSA's device hints list for playback (capture-only ones left out), in hint
// order and each name once, with `default` first whenever the configuration defines it.
std::expected<std::vector<PlaybackDevice>, OutputError> list_alsa_devices();

// Where ALSA's configuration leads `default`: its own type, or that of the PCM a wrapper (a
// `plug`) names as its slave. A `file` plugin counts as something else, whatever it writes to.
// Reads the configuration only; nothing is opened.
AlsaDefault alsa_default_kind();

// Whether a listed PCM is a device that a missing default may fall back to: one of a sound card
// (its name says CARD=) or a sound-server plugin (`pulse`, `pipewire`). The other listed PCMs
// are plugins that convert or forward (rate converters, `jack`, `oss`, up- and downmixers):
// probing them only prints the library's complaints.
bool alsa_fallback_candidate(std::string_view name);

}  // namespace kavro::output
