// The PulseAudio stream of the output controller: a playback stream of interleaved 32-bit float
// samples on one server sink, with a connection of its own (pulse_connection.hpp). Unlike a PCM
// behind the server's ALSA plugin, it can take back what it queued and the server has not yet
// mixed (take_back()), so a fade written after a control follows what the listener heard without a
// break, a few milliseconds after the control.
//
// Device names: "pulseaudio" is the server's default sink, "pulseaudio:SINK" the named sink.
//
// Threads: opened by the player thread at start, a move's opening thread or the writer thread
// reopening a lost device, then used by the controller's writer thread alone (see
// pcm_stream.hpp), which also runs the stream's main loop. Opening fails with an OutputError
// carrying libpulse's text, alone (the caller names the device); the stream's failures are
// StreamError values, lost ones carrying libpulse's code for that text.
#pragma once

#include "output/pcm_stream.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::output {

// The prefix of every device name of this backend, and the server's default sink.
inline constexpr std::string_view pulse_device_prefix = "pulseaudio";

// Opens a playback stream on the named sink (48000 Hz, 2 channels, float).
std::expected<std::unique_ptr<PcmStream>, OutputError> open_pulse_stream(const std::string& name);

}  // namespace kavro::output
