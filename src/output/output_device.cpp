/*
 * Turns a device name, or the lack of one, into an open OutputDevice by walking one constant table
 * of backends in row order. Opening ends in OutputController::open(), whichever path leads there:
 * a named device goes to the rows its name selects, while a default follows the steps that
 * choose_default_route() returns and may fall back to listed devices. The failures on the way to a
 * default are gathered in a Tried local to the call, which words the log line or the final error.
 * Listing merges the rows' devices into one list.
 */
#include "output/output_device.hpp"

#include "log/log.hpp"
#include "output/alsa/alsa_devices.hpp"
#include "output/alsa/alsa_pcm.hpp"
#include "output/default_route.hpp"
#include "output/output_controller.hpp"
#include "output/pipewire/pipewire_devices.hpp"
#include "output/pipewire/pipewire_stream.hpp"
#include "output/pulse/pulse_devices.hpp"
#include "output/pulse/pulse_stream.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace kavro::output {

namespace {

// ALSA first: its `default` is what the user's system configured, and a name no other row
// claims is ALSA's. The PulseAudio and PipeWire rows take the names they claim
// ("pulseaudio[:SINK]", "pipewire[:NODE]"); default_route.hpp says when they play by default.
constexpr std::array backends{
    OutputBackend{"alsa", "ALSA", "PCM", "default", "null", &open_alsa_pcm, &list_alsa_devices, "",
                  &alsa_fallback_candidate},
    OutputBackend{"pulseaudio", "PulseAudio", "sink", pulse_device_prefix, "", &open_pulse_stream,
                  &list_pulse_devices, pulse_device_prefix},
    OutputBackend{"pipewire", "PipeWire", "sink", pipewire_device_prefix, "", &open_pipewire_stream,
                  &list_pipewire_devices, pipewire_device_prefix},
};

// Looks a row up by the backend's own name, as the route steps give it, and not by a device name,
// which is what claims() decides.
const OutputBackend* find_backend(std::string_view name) {
    auto found = std::ranges::find(backends, name, &OutputBackend::name);
    return found == backends.end() ? nullptr : &*found;
}

// Hands on the error without the device's name; callers put the name in through Tried::add() or
// cannot_open().
std::expected<std::unique_ptr<OutputDevice>, OutputError> open_on(const OutputBackend& backend,
                                                                  const std::string& name) {
    auto opened = OutputController::open(backend, name);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return std::unique_ptr<OutputDevice>(std::move(*opened));
}

// What was tried on the way to a default, for the one record a user without sound reads.
struct Tried {
    std::string alsa;    // "default (REASON), hw:CARD=x,DEV=0 (REASON)"
    std::string native;  // "; the PulseAudio output: REASON"

    void add(const OutputBackend& backend, const std::string& device, const OutputError& error) {
        log::player().debug("Cannot open {} {} {}: {}", backend.label, backend.device_word, device,
                            error.to_text());
        // The prefix decides which text grows. Two failures on the row without one read "default
        // (busy), hw:CARD=x,DEV=0 (gone)", while each native entry brings its own leading "; " so
        // that it can follow the ALSA text directly.
        if (backend.prefix.empty()) {
            alsa += (alsa.empty() ? "" : ", ") + device + " (" + error.to_text() + ")";
        } else {
            native += "; the " + std::string(backend.label) + " output: " + error.to_text();
        }
    }
};

// The backend's listed devices that a default may fall back to, but its default and its silent
// device.
std::expected<std::unique_ptr<OutputDevice>, OutputError> open_fallback(
    const OutputBackend& backend, Tried& tried) {
    auto devices = backend.list();
    if (!devices) {
        // Recorded here because the caller adds only the failures of Device steps.
        tried.alsa += "; the device list is unavailable (" + devices.error().to_text() + ")";
        return std::unexpected(devices.error());
    }
    for (const auto& device : *devices) {
        // The default device has its own place in the route, and the silent one would open and end
        // the search without a sound. A row without a candidate function lets its other devices
        // through.
        if (device.name == backend.default_device ||
            (!backend.silent_device.empty() && device.name == backend.silent_device) ||
            (backend.fallback_candidate != nullptr && !backend.fallback_candidate(device.name))) {
            continue;
        }
        auto opened = open_on(backend, device.name);
        if (opened) {
            return opened;
        }
        tried.add(backend, device.name, opened.error());
    }
    // The caller never shows this text: the reason for each device is already in `tried`.
    return std::unexpected(OutputError{"none opened"});
}

}  // namespace

// The rows have static storage, so a pointer to one stays valid as long as a controller may need
// its backend.
std::span<const OutputBackend> output_backends() {
    return backends;
}

std::optional<std::string> name_after_prefix(std::string_view prefix, const std::string& name) {
    if (name == prefix) {
        return std::string();
    }
    // With the prefix "pulseaudio", "pulseaudio:x" gives "x", but "pulseaudio:" and "pulseaudiox"
    // give none: the size check asks for at least one character after the colon.
    if (name.size() > prefix.size() + 1 && name.starts_with(prefix) && name[prefix.size()] == ':') {
        return name.substr(prefix.size() + 1);
    }
    return std::nullopt;
}

std::expected<std::unique_ptr<OutputDevice>, OutputError> open_default_output() {
    const AlsaDefault alsa = alsa_default_kind();
    // Which server answers matters only where ALSA's default leads to one.
    const SoundServer server =
        alsa == AlsaDefault::Pulse ? probe_sound_server() : SoundServer::None;
    const DefaultRoute route = choose_default_route(alsa, server);
    Tried tried;
    // Cleared only by a step that was tried and failed. A step skipped for want of a row leaves it
    // set, so the next success is still logged with the route's reason.
    bool leading = true;
    for (const RouteStep& step : route.steps) {
        const OutputBackend* backend = find_backend(step.backend);
        if (backend == nullptr) {
            continue;  // a row this build does not have
        }
        auto opened = step.kind == RouteStep::Kind::Fallbacks ? open_fallback(*backend, tried)
                                                              : open_on(*backend, step.device);
        if (opened) {
            // Asked of the device itself, since a Fallbacks step may have opened any of the listed
            // names.
            const std::string chosen = (*opened)->name();
            if (leading) {
                log::player().info("Audio output: {} {} {} ({})", backend->label,
                                   backend->device_word, chosen, route.why);
            } else {
                // The ALSA failures take precedence; when there are none, substr(2) cuts the "; "
                // that the first native entry starts with.
                log::player().info("Audio output: {} {} {} (what led is unavailable: {})",
                                   backend->label, backend->device_word, chosen,
                                   tried.alsa.empty() ? tried.native.substr(2) : tried.alsa);
            }
            return opened;
        }
        // A Fallbacks step has already recorded its devices one by one in open_fallback().
        if (step.kind == RouteStep::Kind::Device) {
            tried.add(*backend, step.device, opened.error());
        }
        leading = false;
    }
    // The first run on a machine without sound ends here: say what to do next.
    OutputError error{"No ALSA playback device opened; tried " + tried.alsa + tried.native +
                      ". See the devices with --list-devices and choose one with --device NAME; "
                      "without a sound card, scripts/test-audio-device.sh (in the source tree) "
                      "starts a virtual one"};
    return std::unexpected(std::move(error));
}

std::expected<std::unique_ptr<OutputDevice>, OutputError> open_output(const std::string& name) {
    const auto rows = output_backends();
    // Settled before the loop so that a claimed name which fails to open is not then tried on a
    // row without a prefix.
    const bool claimed =
        std::ranges::any_of(rows, [&](const OutputBackend& b) { return b.claims(name); });
    std::optional<OutputError> first_error;
    for (const OutputBackend& backend : rows) {
        // "pulseaudio:x" visits only the row that claims it, and "hw:0", claimed by none, only
        // rows without a prefix.
        if (claimed ? !backend.claims(name) : !backend.prefix.empty()) {
            continue;
        }
        auto opened = open_on(backend, name);
        if (opened) {
            return opened;
        }
        if (!first_error) {
            first_error = cannot_open(backend, name, opened.error());
        }
    }
    return std::unexpected(first_error.value_or(OutputError{"No audio output backend"}));
}

std::expected<std::vector<PlaybackDevice>, OutputError> list_output_devices() {
    std::optional<OutputError> first_error;
    // Stays unset until one backend answers, which keeps "no backend could list" apart from
    // "listed, but there are no devices"; the latter is a success with an empty vector.
    std::optional<std::vector<PlaybackDevice>> all;
    for (const OutputBackend& backend : output_backends()) {
        auto listed = backend.list();
        if (!listed) {
            // Kept for the case that no backend lists; one success is enough for these errors to
            // be dropped.
            if (!first_error) {
                first_error = std::move(listed.error());
            }
            continue;
        }
        if (!all) {
            all.emplace();
        }
        for (auto& device : *listed) {
            // A name a second backend shares opens on the first (see open_output()).
            if (std::ranges::none_of(*all, [&](const auto& d) { return d.name == device.name; })) {
                all->push_back(std::move(device));
            }
        }
    }
    if (!all) {
        return std::unexpected(first_error.value_or(OutputError{"No audio output backend"}));
    }
    return std::move(*all);
}

}  // namespace kavro::output
