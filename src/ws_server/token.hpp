// The optional access token of the control endpoint. When the host sets KAVRO_TOKEN, a WebSocket
// upgrade must carry the same token, either as "Authorization: Bearer <token>" or as the query
// parameter "token" of the request target (for clients that cannot set headers), so only the
// process that started the player can drive it.
//
// Pure functions of the request's texts, any thread; nothing here logs or sees a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::ws {

// KAVRO_TOKEN when it is set and not empty.
std::optional<std::string> token_from_env();

// Equal texts, in a time that depends on the lengths only, not on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// The value of the first "token" parameter of the target's query, percent-decoded ("+" stays
// a plus sign); nullopt when there is none or it is malformed.
std::optional<std::string> query_token(std::string_view target);

// True when `authorization` (the header's value, if any) is "Bearer <expected>" (scheme in any
// case) or the target's "token" parameter equals `expected`.
bool carries_token(std::string_view expected, std::optional<std::string_view> authorization,
                   std::string_view target);

}  // namespace kavro::ws
