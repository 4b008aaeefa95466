#include "audio/output_device.hpp"

#include "audio/alsa_devices.hpp"
#include "audio/alsa_pcm.hpp"
#include "audio/output_controller.hpp"
#include "audio/pipewire_devices.hpp"
#include "audio/pipewire_stream.hpp"
#include "audio/pulse_devices.hpp"
#include "audio/pulse_stream.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace kavro::audio {

namespace {

// ALSA first: its `default` is what the user's system configured. The PulseAudio and PipeWire
// rows take the names they claim ("pulseaudio[:SINK]", "pipewire[:NODE]"), and are the
// fall-backs, in that order, when no ALSA device opens.
constexpr std::array backends{
    OutputBackend{"alsa", "ALSA", "PCM", "default", "null", &open_alsa_pcm, &list_alsa_devices},
    OutputBackend{"pulseaudio", "PulseAudio", "sink", pulse_device_prefix, "", &open_pulse_stream,
                  &list_pulse_devices, pulse_device_prefix},
    OutputBackend{"pipewire", "PipeWire", "sink", pipewire_device_prefix, "", &open_pipewire_stream,
                  &list_pipewire_devices, pipewire_device_prefix},
};

std::expected<std::unique_ptr<OutputDevice>, OutputError> open_on(const OutputBackend& backend,
                                                                  const std::string& name) {
    auto opened = OutputController::open(backend, name);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return std::unique_ptr<OutputDevice>(std::move(*opened));
}

// The backend's default device, falling back to the other devices it lists; the error names
// every device tried with its reason.
std::expected<std::unique_ptr<OutputDevice>, OutputError> open_backend_default(
    const OutputBackend& backend) {
    const std::string default_name(backend.default_device);
    auto first = open_on(backend, default_name);
    if (first) {
        return first;
    }
    const std::string& first_error = first.error().to_text();
    log::player().debug("Cannot open {} {} {}: {}", backend.label, backend.device_word,
                        default_name, first_error);
    // Every device tried and why it failed, for the one record a user without sound reads.
    std::string tried = default_name + " (" + first_error + ")";

    auto devices = backend.list();
    if (devices) {
        for (const auto& device : *devices) {
            if (device.name == default_name ||
                (!backend.silent_device.empty() && device.name == backend.silent_device)) {
                continue;
            }
            auto other = open_on(backend, device.name);
            if (other) {
                log::player().info("Default audio output unavailable ({}); using {} {} {}",
                                   first_error, backend.label, backend.device_word, device.name);
                return other;
            }
            log::player().debug("Cannot open {} {} {}: {}", backend.label, backend.device_word,
                                device.name, other.error().to_text());
            tried += ", " + device.name + " (" + other.error().to_text() + ")";
        }
    } else {
        tried += "; the device list is unavailable (" + devices.error().to_text() + ")";
    }
    return std::unexpected(OutputError{"No " + std::string(backend.label) +
                                       " playback device opened; tried " + tried});
}

}  // namespace

std::span<const OutputBackend> output_backends() {
    return backends;
}

std::optional<std::string> name_after_prefix(std::string_view prefix, const std::string& name) {
    if (name == prefix) {
        return std::string();
    }
    if (name.size() > prefix.size() + 1 && name.starts_with(prefix) && name[prefix.size()] == ':') {
        return name.substr(prefix.size() + 1);
    }
    return std::nullopt;
}

std::expected<std::unique_ptr<OutputDevice>, OutputError> open_default_output() {
    // The first backend's error is the one worth reporting when none opens.
    std::optional<OutputError> first_error;
    for (const OutputBackend& backend : output_backends()) {
        auto opened = open_backend_default(backend);
        if (opened) {
            return opened;
        }
        if (!first_error) {
            first_error = std::move(opened.error());
        }
    }
    // The first run on a machine without sound ends here: say what to do next.
    OutputError error = first_error.value_or(OutputError{"No audio output backend"});
    error.message +=
        ". See the devices with --list-devices and choose one with --device NAME; without a "
        "sound card, scripts/test-audio-device.sh (in the source tree) starts a virtual one";
    return std::unexpected(std::move(error));
}

std::expected<std::unique_ptr<OutputDevice>, OutputError> open_output(const std::string& name) {
    const auto rows = output_backends();
    const bool claimed =
        std::ranges::any_of(rows, [&](const OutputBackend& b) { return b.claims(name); });
    std::optional<OutputError> first_error;
    for (const OutputBackend& backend : rows) {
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
    std::optional<std::vector<PlaybackDevice>> all;
    for (const OutputBackend& backend : output_backends()) {
        auto listed = backend.list();
        if (!listed) {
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

}  // namespace kavro::audio
