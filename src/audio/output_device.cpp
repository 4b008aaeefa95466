#include "audio/output_device.hpp"

#include "audio/alsa_devices.hpp"

#include <array>
#include <optional>

namespace kavro::audio {

namespace {

constexpr std::array backends{
    OutputBackend{"alsa", &open_default_alsa_output, &open_alsa_output},
};

}  // namespace

std::span<const OutputBackend> output_backends() {
    return backends;
}

std::expected<std::unique_ptr<OutputDevice>, OutputError> open_default_output() {
    // The first backend's error is the one worth reporting when none opens.
    std::optional<OutputError> first_error;
    for (const OutputBackend& backend : output_backends()) {
        auto opened = backend.open_default();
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
    return output_backends().front().open_named(name);
}

}  // namespace kavro::audio
