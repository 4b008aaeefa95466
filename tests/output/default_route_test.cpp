/*
 * Checks, row by row, the order in which outputs are tried for a given ALSA default and running
 * sound server. Each row's two inputs go through choose_default_route(), and steps_of() flattens
 * the resulting route into strings that are compared with the expected list. No sound device is
 * needed, since both inputs are plain enum values.
 */
#include "output/default_route.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::output {
namespace {

// The steps as "backend:device", with "alsa:*" for ALSA's fall-backs.
std::vector<std::string> steps_of(const DefaultRoute& route) {
    std::vector<std::string> out;
    for (const RouteStep& step : route.steps) {
        // A fall-backs step shows as "*" whatever its device holds, so that field goes unchecked
        // for it.
        out.push_back(std::string(step.backend) + ":" +
                      (step.kind == RouteStep::Kind::Fallbacks ? "*" : step.device));
    }
    return out;
}

// Rows are filled by position, so a reordered field means reordering every row.
struct Machine {
    const char* what;
    AlsaDefault alsa;
    SoundServer server;
    std::vector<std::string> steps;
};

// A desktop is played through its server natively; a configured card or file is kept; without
// a usable default the native outputs come before ALSA's other devices.
TEST(DefaultRoute, ChoosesTheServerNativelyAndKeepsWhatTheUserConfigured) {
    // All rows expect the same four steps with "alsa:*" last; only the order of the first three
    // varies.
    const std::vector<Machine> machines{
        {"PulseAudio desktop",
         AlsaDefault::Pulse,
         SoundServer::PulseAudio,
         {"pulseaudio:pulseaudio", "alsa:default", "pipewire:pipewire", "alsa:*"}},
        {"PipeWire desktop through its PulseAudio service",
         AlsaDefault::Pulse,
         SoundServer::PipeWire,
         {"pipewire:pipewire", "pulseaudio:pulseaudio", "alsa:default", "alsa:*"}},
        {"PipeWire's own ALSA plugin",
         AlsaDefault::PipeWire,
         SoundServer::None,
         {"pipewire:pipewire", "alsa:default", "pulseaudio:pulseaudio", "alsa:*"}},
        {"pulse plugin, server down",
         AlsaDefault::Pulse,
         SoundServer::None,
         {"alsa:default", "pipewire:pipewire", "pulseaudio:pulseaudio", "alsa:*"}},
        {"a DAC, dmix or file plugin",
         AlsaDefault::Other,
         SoundServer::PulseAudio,
         {"alsa:default", "pipewire:pipewire", "pulseaudio:pulseaudio", "alsa:*"}},
        {"no default at all",
         AlsaDefault::Missing,
         SoundServer::None,
         {"alsa:default", "pipewire:pipewire", "pulseaudio:pulseaudio", "alsa:*"}},
    };
    for (const Machine& m : machines) {
        const DefaultRoute route = choose_default_route(m.alsa, m.server);
        // Vector equality also catches a missing, extra or repeated step.
        EXPECT_EQ(steps_of(route), m.steps) << m.what;
        EXPECT_FALSE(route.why.empty()) << m.what;
    }
}

}  // namespace
}  // namespace kavro::output
