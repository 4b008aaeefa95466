// ALSA's playback PCMs: the list a host can offer its user (--list-devices), and opening an
// output on a PCM the user named (--device) or, without a name, on `default` with the listed
// PCMs as fall-backs.
//
// Threads: any one thread at a time (main for the list, the player thread for opening). Errors
// come back as OutputError values carrying alsa-lib's snd_strerror() text.
#pragma once

#include "audio/output_device.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kavro::audio {

struct PlaybackDevice {
    std::string name;         // what --device and snd_pcm_open take
    std::string description;  // one line; empty when the configuration gives none
};

// The PCMs that ALSA's device hints list for playback (capture-only ones left out), in hint
// order and each name once, with `default` first whenever the configuration defines it.
std::expected<std::vector<PlaybackDevice>, OutputError> list_playback_devices();

// Opens exactly the named PCM; the error text names it.
std::expected<std::unique_ptr<OutputDevice>, OutputError> open_alsa_output(const std::string& name);
// Opens `default`, falling back to the other listed playback PCMs (never "null"); the error
// names every PCM tried with its reason.
std::expected<std::unique_ptr<OutputDevice>, OutputError> open_default_alsa_output();

}  // namespace kavro::audio
