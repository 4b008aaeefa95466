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
    return std::unexpected(first_error.value_or(OutputError{"No audio output backend"}));
}

std::expected<std::unique_ptr<OutputDevice>, OutputError> open_output(const std::string& name) {
    return output_backends().front().open_named(name);
}

}  // namespace kavro::audio
