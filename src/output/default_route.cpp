/*
 * Builds the ordered list of outputs to try: the ALSA finding picks the leading steps and the
 * reason, then the same closing steps follow in every case. The server found matters only when
 * ALSA's default is Pulse.
 */
#include "output/default_route.hpp"

#include <algorithm>

namespace kavro::output {

namespace {

// The step keeps the backend as a view, so the text passed in must outlive the route, as the
// literals used here do.
RouteStep native(std::string_view backend) {
    return RouteStep{RouteStep::Kind::Device, backend, std::string(backend)};
}

}  // namespace

DefaultRoute choose_default_route(AlsaDefault alsa, SoundServer server) {
    DefaultRoute route;
    // Drops a step equal in kind, backend and device to one already listed, so the closing steps
    // can be added whatever led, and a repeated step keeps its earliest place.
    auto add = [&route](RouteStep step) {
        const bool seen = std::ranges::any_of(route.steps, [&](const RouteStep& s) {
            return s.kind == step.kind && s.backend == step.backend && s.device == step.device;
        });
        if (!seen)
            route.steps.push_back(std::move(step));
    };
    const RouteStep alsa_default{RouteStep::Kind::Device, "alsa", "default"};

    switch (alsa) {
        case AlsaDefault::Pulse:
            if (server == SoundServer::PipeWire) {
                route.why = "ALSA's default leads to a PipeWire server";
                add(native("pipewire"));
            } else if (server == SoundServer::PulseAudio) {
                route.why = "ALSA's default leads to a PulseAudio server";
            } else {
                route.why =
                    "ALSA's default leads to a sound server the native outputs do not reach";
            }
            // With PipeWire answering, the route is pipewire, pulseaudio, ALSA's default,
            // fallbacks; with no server, ALSA's default comes first, then pipewire, pulseaudio,
            // fallbacks.
            if (server != SoundServer::None)
                add(native("pulseaudio"));
            add(alsa_default);
            break;
        case AlsaDefault::PipeWire:
            route.why = "ALSA's default leads to a PipeWire server";
            add(native("pipewire"));
            add(alsa_default);
            break;
        case AlsaDefault::Other:
            route.why = "ALSA's default is configured to play elsewhere than a sound server";
            add(alsa_default);
            break;
        case AlsaDefault::Missing:
            // Still tried first, so that the report of a machine without sound says why.
            route.why = "ALSA has no default device";
            add(alsa_default);
            break;
    }
    // Whatever led failed: the native outputs, then ALSA's other devices.
    add(native("pipewire"));
    add(native("pulseaudio"));
    add(RouteStep{RouteStep::Kind::Fallbacks, "alsa", {}});
    return route;
}

}  // namespace kavro::output
