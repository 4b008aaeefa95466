// The request protocol of the control endpoint as a pure function: the text of one WebSocket
// text frame in, the command for the player and the answer frames out. No sockets, no channel,
// no logging, so every row of the protocol's tables is testable on its own. STATE is answered
// here from the snapshot the player publishes (messages/state_board.hpp).
//
// Any thread may call these; they never throw (library exceptions are caught inside).
#pragma once

#include "messages/messages.hpp"
#include "messages/state_board.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavro::ws {

struct RequestOutcome {
    // The command to send on the command channel; nullopt when the request failed a check (the
    // answer then reports why).
    std::optional<PlayerCommand> command;
    // Compact JSON, members sorted: the answer when the command was queued or when there was no
    // command to send.
    std::string answer_on_success;
    // What the answer says when the command could not be sent because the player thread is
    // gone (empty when `command` is nullopt), and the request's id. The answer itself is built
    // only in that rare case, by answer_on_send_failure().
    std::string_view send_failure_message;
    std::optional<std::string> id;

    std::string answer_on_send_failure() const;

    // A command the player answers itself (see Reply in messages.hpp): the route sets the
    // command's Reply, and answers with answer_from_player() once it is called;
    // answer_on_success is then empty. `success_message` is the answer's message on success.
    bool player_answers = false;
    std::string success_message;
    std::string answer_from_player(const PlayerAnswer& answer) const;
};

struct RequestOptions {
    // Commands carry the request's string id, which the events they cause then carry as
    // "cause" (--event-causes).
    bool event_causes = false;
    // Where STATE reads the player's state; without one, STATE answers the state of a player
    // with nothing loaded.
    const StateBoard* state = nullptr;
};

RequestOutcome handle_request(std::string_view text, const RequestOptions& options = {});

// `Error("<description>", line: L, column: C)` for JSON that did not parse; nullopt when it did.
// Line and column count bytes from 1 up to the last byte the parser read (column 0 when the
// input ended at the start of a line).
std::optional<std::string> json_parse_error_text(std::string_view text);

}  // namespace kavro::ws
