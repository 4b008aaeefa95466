// ALSA's playback PCMs, as the ALSA output backend lists them for a host's device menu
// (--list-devices, the DEVICES request; both through the backend table, output_device.hpp).
//
// Threads: any one thread at a time (main for --list-devices, the player thread for DEVICES).
// Errors come back as OutputError values carrying alsa-lib's snd_strerror() text.
#pragma once

#include "audio/output_device.hpp"

#include <expected>
#include <vector>

namespace kavro::audio {

// The PCMs that ALSA's device hints list for playback (capture-only ones left out), in hint
// order and each name once, with `default` first whenever the configuration defines it.
std::expected<std::vector<PlaybackDevice>, OutputError> list_alsa_devices();

}  // namespace kavro::audio
