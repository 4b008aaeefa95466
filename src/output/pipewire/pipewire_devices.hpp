// A PipeWire server's sinks, as the PipeWire output backend lists them for a host's device menu
// (--list-devices, the DEVICES request; both through the backend table, output_device.hpp) and
// as its stream looks up the one it is named.
//
// Threads: any one thread at a time. Errors come back as OutputError values carrying the
// library's or the server's text; a server that does not answer costs half a second at most for
// a listing.
#pragma once

#include "output/output_device.hpp"
#include "output/pipewire/pipewire_connection.hpp"

#include <expected>
#include <string>
#include <vector>

namespace kavro::output {

// "pipewire" (the server's default sink) first, then "pipewire:NODE" for each sink node, by the
// node's name, in the order the server announces them.
std::expected<std::vector<PlaybackDevice>, OutputError> list_pipewire_devices();

// The sink nodes of the server `connection` reaches, as "pipewire:NODE" devices, by `deadline`;
// the connection's lock held.
std::expected<std::vector<PlaybackDevice>, OutputError> pipewire_sinks_locked(
    PipeWireConnection& connection, PipeWireConnection::Clock::time_point deadline);

}  // namespace kavro::output
