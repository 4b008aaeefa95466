// Who may open the control endpoint. The endpoint listens on loopback, but any web page the user
// opens can still reach a loopback port from the browser; these checks keep such pages out while
// native hosts (no Origin header) and embedded web views of non-web schemes get through.
//
// Pure functions of header values; any thread. A header that is absent is passed as nullopt.
#pragma once

#include <optional>
#include <string_view>

namespace kavro::ws {

// Refused: "null", anything unparsable, and http/https/ws/wss origins whose host is not
// 127.0.0.1, localhost or [::1]. Allowed: no header, loopback web origins, other schemes
// ("tauri://localhost").
bool origin_allowed(std::optional<std::string_view> origin);

// The Host header must name the loopback interface (127.0.0.1, localhost or [::1], with an
// optional port) so that a rebound DNS name cannot reach the endpoint. No header is allowed.
bool host_allowed(std::optional<std::string_view> host);

}  // namespace kavro::ws
