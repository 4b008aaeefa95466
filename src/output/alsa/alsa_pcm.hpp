// The ALSA stream of the output controller: one PCM opened non-blocking for interleaved 32-bit
// float read/write access (the plug layer converts to whatever the hardware takes), with its
// buffer and period sized for low CPU (see alsa_pcm.cpp) and started explicitly by the writer.
//
// Threads: opened by the player thread at start, a move's opening thread or the writer thread
// reopening a lost device, then used by the controller's writer thread alone (see
// pcm_stream.hpp). Opening fails with an OutputError
// carrying alsa-lib's snd_strerror() text, alone (the caller names the PCM); the stream's
// failures are StreamError values carrying alsa-lib's code, which describe() turns into that
// text.
#pragma once

#include "output/pcm_stream.hpp"

#include <expected>
#include <memory>
#include <string>

namespace kavro::output {

// Opens the named PCM for playback and configures it (48000 Hz, 2 channels, float).
std::expected<std::unique_ptr<PcmStream>, OutputError> open_alsa_pcm(const std::string& name);

}  // namespace kavro::output
