// Which output plays when the user names no device: a pure decision over what was found on the
// machine, so that it can be tested on made-up machines. The backend table (output_device.cpp)
// gathers the facts and walks the steps.
//
// The rule: where ALSA's `default` leads to a sound server (its `pulse` plugin, or a `pipewire`
// one), that server is played natively, by the PipeWire output when the server is PipeWire and
// by the PulseAudio output otherwise, since only a native stream can take back what it queued
// and so fade from where the listener is. Where `default` is something else (a card, a `dmix`,
// a `file` plugin), the user chose it: it plays, as configured. Where it cannot be opened, the
// native outputs come next, and then ALSA's other devices (cards and sound-server plugins).
//
// Threads: any. No errors: every machine gets a list of steps, which may all fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::output {

// What ALSA's configuration makes of `default`.
enum class AlsaDefault {
    Missing,   // not defined at all
    Pulse,     // the `pulse` plugin (possibly behind a `plug`)
    PipeWire,  // the `pipewire` plugin
    Other,     // a card, a `dmix`, a `file` plugin, anything else
};

// What answers on the PulseAudio protocol.
enum class SoundServer {
    None,
    PulseAudio,
    PipeWire,  // PipeWire's PulseAudio service
};

struct RouteStep {
    enum class Kind {
        Device,     // open `device` on backend `backend`
        Fallbacks,  // ALSA's devices other than `default`: cards and sound-server plugins
    };
    Kind kind = Kind::Device;
    std::string_view backend;  // a row's name: "alsa", "pulseaudio", "pipewire"
    std::string device;
};

struct DefaultRoute {
    std::vector<RouteStep> steps;  // in the order they are tried
    std::string why;               // why the first step leads, for the info record
};

DefaultRoute choose_default_route(AlsaDefault alsa, SoundServer server);

}  // namespace kavro::output
