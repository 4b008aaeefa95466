#include "output/alsa/alsa_devices.hpp"

#include "output/alsa/alsa_log.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::output {
namespace {

constexpr std::string_view default_name = "default";
// Shown for `default` when its configuration carries no description of its own.
constexpr std::string_view default_description = "Default audio output";

struct HintsFree {
    void operator()(void** hints) const noexcept { snd_device_name_free_hint(hints); }
};
struct CharFree {
    void operator()(char* s) const noexcept { std::free(s); }
};
using HintText = std::unique_ptr<char, CharFree>;

struct ConfigUnref {
    void operator()(snd_config_t* top) const noexcept { snd_config_unref(top); }
};

// Card descriptions span two lines ("card, device" then the device's role); a listing has one
// line per device, and a tab or a line break inside a field would split it.
std::string one_line(std::string_view text) {
    std::string out;
    bool gap = false;
    for (char c : text) {
        const bool space = static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
        if (space) {
            gap = !out.empty();
            continue;
        }
        if (gap) {
            out += ' ';
            gap = false;
        }
        out += c;
    }
    return out;
}

// `default` is defined by the configuration, usually without a hint of its own, so the hints
// alone would leave out the very PCM the player opens first.
bool default_is_defined() {
    snd_config_t* raw = nullptr;
    if (snd_config_update_ref(&raw) < 0 || raw == nullptr) {
        return false;
    }
    std::unique_ptr<snd_config_t, ConfigUnref> top(raw);
    snd_config_t* node = nullptr;
    return snd_config_search(top.get(), "pcm.default", &node) >= 0;
}

struct ConfigDelete {
    void operator()(snd_config_t* node) const noexcept { snd_config_delete(node); }
};

// A member's string value; empty when it is missing or not a string (an inline slave).
std::string string_member(snd_config_t* node, const char* key) {
    snd_config_t* member = nullptr;
    const char* value = nullptr;
    if (snd_config_search(node, key, &member) < 0 || snd_config_get_string(member, &value) < 0 ||
        value == nullptr) {
        return {};
    }
    return value;
}

}  // namespace

AlsaDefault alsa_default_kind() {
    route_alsa_errors_to_log();
    snd_config_t* raw = nullptr;
    if (snd_config_update_ref(&raw) < 0 || raw == nullptr) {
        return AlsaDefault::Missing;
    }
    std::unique_ptr<snd_config_t, ConfigUnref> top(raw);
    std::string name(default_name);
    // A few wrappers deep at most; a configuration that loops is something else.
    for (int depth = 0; depth < 8; ++depth) {
        snd_config_t* found = nullptr;
        if (snd_config_search_definition(top.get(), "pcm", name.c_str(), &found) < 0) {
            return depth == 0 ? AlsaDefault::Missing : AlsaDefault::Other;
        }
        std::unique_ptr<snd_config_t, ConfigDelete> definition(found);
        const std::string type = string_member(definition.get(), "type");
        if (type == "pulse") {
            return AlsaDefault::Pulse;
        }
        if (type == "pipewire") {
            return AlsaDefault::PipeWire;
        }
        if (type == "file") {
            return AlsaDefault::Other;
        }
        name = string_member(definition.get(), "slave.pcm");
        if (name.empty()) {
            return AlsaDefault::Other;
        }
    }
    return AlsaDefault::Other;
}

bool alsa_fallback_candidate(std::string_view name) {
    return name.find("CARD=") != std::string_view::npos || name == "pulse" || name == "pipewire";
}

std::expected<std::vector<PlaybackDevice>, OutputError> list_alsa_devices() {
    route_alsa_errors_to_log();
    void** raw_hints = nullptr;
    if (int rc = snd_device_name_hint(-1, "pcm", &raw_hints); rc < 0) {
        return std::unexpected(OutputError{snd_strerror(rc)});
    }
    std::vector<PlaybackDevice> devices;
    if (raw_hints != nullptr) {
        std::unique_ptr<void*, HintsFree> hints(raw_hints);
        for (void** hint = hints.get(); *hint != nullptr; ++hint) {
            HintText name(snd_device_name_get_hint(*hint, "NAME"));
            HintText ioid(snd_device_name_get_hint(*hint, "IOID"));
            // No IOID means both directions.
            if (!name || (ioid && std::string_view(ioid.get()) != "Output")) {
                continue;
            }
            if (std::ranges::any_of(devices, [&](const auto& d) { return d.name == name.get(); })) {
                continue;
            }
            HintText desc(snd_device_name_get_hint(*hint, "DESC"));
            devices.push_back({name.get(), desc ? one_line(desc.get()) : std::string()});
        }
    }
    auto found = std::ranges::find(devices, default_name, &PlaybackDevice::name);
    if (found != devices.end()) {
        std::rotate(devices.begin(), found, found + 1);
    } else if (default_is_defined()) {
        devices.insert(devices.begin(),
                       {std::string(default_name), std::string(default_description)});
    }
    return devices;
}

}  // namespace kavro::output
