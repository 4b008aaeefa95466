/*
 * Asks the sound server two questions, each over a short-lived connection of its own: which kind
 * of server it is, and which sinks it has. Both follow one pattern: start a libpulse operation
 * with a callback that fills a local struct, run the loop until the struct's done flag is set,
 * then release the operation. An operation that has not finished is cancelled first, because its
 * callback holds a pointer to that local.
 */
#include "output/pulse/pulse_devices.hpp"

#include "output/pulse/pulse_connection.hpp"
#include "output/pulse/pulse_stream.hpp"

#include <pulse/introspect.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace kavro::output {
namespace {

// The whole listing, connection included. A listing thread lists for DEVICES: a server that
// does not answer may hold it this long, and is then left out of the list.
constexpr std::chrono::milliseconds list_limit{500};

struct Listing {
    std::vector<PlaybackDevice> devices;
    bool done = false;
};

// Called once per sink, then once more with a nonzero eol and no sink, which ends the wait. The
// strings are copied because libpulse's info lasts only for the call.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* listing = static_cast<Listing*>(data);
    if (eol != 0 || info == nullptr) {
        listing->done = true;
        return;
    }
    listing->devices.push_back(
        PlaybackDevice{std::string(pulse_device_prefix) + ":" + info->name,
                       info->description != nullptr ? info->description : ""});
}

constexpr std::chrono::milliseconds probe_limit{250};

struct ServerName {
    std::string name;
    bool done = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
    auto* server = static_cast<ServerName*>(data);
    if (info != nullptr && info->server_name != nullptr) {
        server->name = info->server_name;
    }
    // Set even when no info came, so that a failed query does not wait out the limit.
    server->done = true;
}

}  // namespace

SoundServer probe_sound_server() {
    // The connection and the query each get the full limit, so a probe may take about 500 ms;
    // running out of time in either gives None.
    auto connection = PulseConnection::connect(probe_limit);
    if (!connection) {
        return SoundServer::None;
    }
    ServerName server;
    pa_operation* op = pa_context_get_server_info(connection->context(), &on_server_info, &server);
    if (op == nullptr) {
        return SoundServer::None;
    }
    const bool done = connection->run_until([&server] { return server.done; }, probe_limit);
    if (!done) {
        pa_operation_cancel(op);  // no callback may reach `server` once it is gone
    }
    pa_operation_unref(op);
    if (!done) {
        return SoundServer::None;
    }
    // PipeWire's service calls itself "PulseAudio (on PipeWire X.Y.Z)".
    return server.name.find("PipeWire") != std::string::npos ? SoundServer::PipeWire
                                                             : SoundServer::PulseAudio;
}

std::expected<std::vector<PlaybackDevice>, OutputError> list_pulse_devices() {
    // One deadline covers both steps: if connecting takes 120 ms, the listing has 380 ms left.
    const auto deadline = std::chrono::steady_clock::now() + list_limit;
    auto connection = PulseConnection::connect(list_limit);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    Listing listing;
    // Added before the query starts, so the default sink comes first, ahead of the named ones.
    listing.devices.push_back(
        PlaybackDevice{std::string(pulse_device_prefix), "The sound server's default sink"});
    pa_operation* op = pa_context_get_sink_info_list(connection->context(), &on_sink, &listing);
    if (op == nullptr) {
        return std::unexpected(connection->last_error());
    }
    // The floor of 1 ms matters when connecting used up the time: with a limit of zero or less,
    // run_until() would return without turning the loop once.
    const bool done =
        connection->run_until([&listing] { return listing.done; },
                              std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now()),
                                       std::chrono::milliseconds{1}));
    if (!done) {
        pa_operation_cancel(op);  // no callback may reach the listing once it is gone
    }
    pa_operation_unref(op);
    if (!done) {
        return std::unexpected(connection->ready()
                                   ? OutputError{"the sound server did not list its sinks"}
                                   : connection->last_error());
    }
    // A member of a local is not moved implicitly on return, so without std::move the vector would
    // be copied.
    return std::move(listing.devices);
}

}  // namespace kavro::output
