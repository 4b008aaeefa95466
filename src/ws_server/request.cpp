#include "ws_server/request.hpp"

#include "messages/command_table.hpp"
#include "messages/json_writer.hpp"
#include "text/unicode.hpp"
#include "ws_server/limits.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <vector>

namespace kavro::ws {

namespace {

using nlohmann::json;

// A DOM builder on the library's SAX interface, which hands every error with its position
// (number overflow included, which the plain parse reports as an exception without one) and
// lets nesting be counted so that a deep text is refused before it is built.
class RecordingDomParser final : public nlohmann::json_sax<json> {
  public:
    explicit RecordingDomParser(json& result) : root_(result) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        return put(value);
    }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t& value) override { return put(json::binary(std::move(value))); }
    bool start_object(std::size_t /*elements*/) override { return open(json::object()); }
    bool key(string_t& name) override {
        key_ = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*elements*/) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t byte, const std::string& /*last_token*/,
                     const json::exception& ex) override {
        error_byte = byte;
        error_what = ex.what();
        return false;
    }

    std::optional<std::size_t> error_byte;
    std::string error_what;
    bool too_deep = false;

  private:
    // Where the next value goes: the root, the open array's end, or the open object's key.
    json& place(json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return parent.back();
        }
        json& slot = parent[key_];  // a repeated key keeps its last value
        slot = std::move(value);
        return slot;
    }
    bool put(json value) {
        place(std::move(value));
        return true;
    }
    // Only containers on the path from the root are held, so growing an array never moves one.
    bool open(json container) {
        if (open_.size() >= max_json_depth) {
            too_deep = true;
            return false;
        }
        open_.push_back(&place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> open_;
    std::string key_;
};

// The byte (counted from 1) of the bracket that opens nesting level max_json_depth + 1. Only
// called for a text the parser has accepted up to that bracket, so strings are well formed.
std::size_t too_deep_byte(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_json_depth)
                return i + 1;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." keeps
// only "syntax error ...": the position is written in a form of its own.
std::string_view error_description(std::string_view what) {
    if (auto bracket = what.find("] "); bracket != std::string_view::npos) {
        what.remove_prefix(bracket + 2);
    }
    if (what.starts_with("parse error")) {
        if (auto colon = what.find(": "); colon != std::string_view::npos) {
            what.remove_prefix(colon + 2);
        }
    }
    return what;
}

// Quoted the way a debug print quotes a string.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

struct ParseResult {
    json value;
    std::optional<std::string> error;
};

ParseResult parse(std::string_view text) {
    ParseResult result;
    RecordingDomParser sax(result.value);
    try {
        json::sax_parse(text, &sax);
    } catch (const std::exception& ex) {
        // Not expected with a SAX that reports errors; keep the answer well-formed anyway.
        result.error = fmt::format("Error({}, line: 0, column: 0)", debug_quoted(ex.what()));
        return result;
    }
    if (sax.too_deep) {
        sax.error_byte = too_deep_byte(text);
        sax.error_what = "recursion limit exceeded";
    }
    if (!sax.error_byte)
        return result;
    // The parser counts the end of input as one more byte read; the column stops at the text.
    const std::size_t end = std::min(*sax.error_byte, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i + 1 < *sax.error_byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column = end > line_start ? end - line_start : 0;
    result.error =
        fmt::format("Error({}, line: {}, column: {})",
                    debug_quoted(lossy_utf8(error_description(sax.error_what))), line, column);
    return result;
}

std::string error_answer(std::string_view message, const std::optional<std::string>& id) {
    return to_json_text(Response::error(message, id));
}

// REPLAYGAIN's object; unlike the other arguments, a member of the wrong type (or an unknown
// one) is an error, not absent: a typo must not pass for "no change".
commands::RawReplayGain raw_replaygain(const json& args) {
    commands::RawReplayGain raw;
    if (!args.is_object()) {
        raw.malformed = true;
        return raw;
    }
    for (const auto& [name, value] : args.items()) {
        if (name == "mode" && value.is_string())
            raw.mode = value.get<std::string>();
        else if (name == "preamp_db" && value.is_number())
            raw.preamp_db = value.get<double>();
        else if (name == "missing_preamp_db" && value.is_number())
            raw.missing_preamp_db = value.get<double>();
        else if (name == "prevent_clipping" && value.is_boolean())
            raw.prevent_clipping = value.get<bool>();
        else
            raw.malformed = true;
    }
    return raw;
}

// What `args` holds for an argument of `kind`; members of the wrong type count as absent.
commands::RawArgument raw_argument(commands::ArgumentKind kind, const json* args) {
    commands::RawArgument raw;
    if (args == nullptr) {
        raw.replaygain.malformed = true;  // REPLAYGAIN needs its object, even an empty one
        return raw;
    }
    switch (kind) {
        case commands::ArgumentKind::None:
            break;
        case commands::ArgumentKind::Play:
            if (args->is_object()) {
                if (auto it = args->find("path"); it != args->end() && it->is_string())
                    raw.text = it->get<std::string>();
                if (auto it = args->find("duration"); it != args->end() && it->is_number())
                    raw.number = it->get<double>();
                if (auto it = args->find("is_paused"); it != args->end() && it->is_boolean())
                    raw.flag = it->get<bool>();
            }
            break;
        case commands::ArgumentKind::Seconds:
        case commands::ArgumentKind::Level:
        case commands::ArgumentKind::Speed:
            if (args->is_number())
                raw.number = args->get<double>();
            break;
        case commands::ArgumentKind::Queue:
            raw.null = args->is_null();
            if (args->is_object()) {
                if (auto it = args->find("path"); it != args->end() && it->is_string())
                    raw.text = it->get<std::string>();
                if (auto it = args->find("duration"); it != args->end()) {
                    // Absent means 0; present, it must be a number like PLAY's.
                    raw.number = it->is_number() ? it->get<double>() : -1.0;
                }
            }
            break;
        case commands::ArgumentKind::Device:
            if (args->is_object()) {
                if (auto it = args->find("name"); it != args->end() && it->is_string())
                    raw.text = it->get<std::string>();
            }
            break;
        case commands::ArgumentKind::ReplayGain:
            raw.replaygain = raw_replaygain(*args);
            break;
    }
    return raw;
}

RequestOutcome outcome_without_command(std::string answer) {
    return RequestOutcome{std::nullopt, std::move(answer), {}};
}

RequestOutcome outcome_with_command(PlayerCommand command, std::string success,
                                    std::string_view failure_message,
                                    const std::optional<std::string>& id) {
    return RequestOutcome{std::move(command), std::move(success), failure_message, id};
}

}  // namespace

std::string RequestOutcome::answer_on_send_failure() const {
    if (send_failure_message.empty())
        return {};
    return error_answer(send_failure_message, id);
}

std::string RequestOutcome::answer_from_player(const PlayerAnswer& answer) const {
    if (!answer.result)
        return error_answer(answer.result.error(), id);
    JsonObject o;
    add_members(o, Response::success(success_message, id));
    std::vector<JsonObject> devices;
    if (answer.listing) {
        devices.resize(answer.listing->devices.size());
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const OutputDeviceEntry& d = answer.listing->devices[i];
            devices[i]
                .string("description", lossy_utf8(d.description))
                .string("name", lossy_utf8(d.name));
        }
        o.objects("devices", devices).string("current", lossy_utf8(answer.listing->current));
    }
    return o.text();
}

std::optional<std::string> json_parse_error_text(std::string_view text) {
    return parse(text).error;
}

RequestOutcome handle_request(std::string_view text, const RequestOptions& options) {
    ParseResult parsed = parse(text);
    if (parsed.error) {
        return outcome_without_command(error_answer("Failed to parse JSON: " + *parsed.error, {}));
    }
    const json& request = parsed.value;
    const bool is_object = request.is_object();

    std::optional<std::string> id;
    if (is_object) {
        if (auto it = request.find("id"); it != request.end() && it->is_string()) {
            id = it->get<std::string>();
        }
    }

    const json* command_field = nullptr;
    if (is_object) {
        if (auto it = request.find("command"); it != request.end() && it->is_string()) {
            command_field = &*it;
        }
    }
    if (command_field == nullptr) {
        return outcome_without_command(error_answer("Missing command field", id));
    }
    const std::string command = to_upper_unicode(command_field->get_ref<const std::string&>());

    const commands::CommandRow* row = commands::find(command, commands::websocket);
    if (row == nullptr)
        return outcome_without_command(error_answer("Unknown command: " + command, id));
    const json* args = nullptr;
    if (auto it = request.find("args"); it != request.end())
        args = &*it;
    auto argument = commands::parse_argument(row->argument, raw_argument(row->argument, args));
    if (!argument)
        return outcome_without_command(error_answer(row->invalid, id));
    std::string message = row->success(*argument);
    if (row->make == nullptr) {
        // STATE: answered here, with one member more than the other answers.
        JsonObject state;
        add_members(state, options.state ? options.state->read() : PlayerState{});
        JsonObject answer;
        add_members(answer, Response::success(message, id));
        answer.object("state", state);
        return outcome_without_command(answer.text());
    }
    PlayerCommand player_command = row->make(std::move(*argument));
    if (options.event_causes && id)
        set_cause(player_command, *id);
    if (row->player_answers) {
        RequestOutcome outcome =
            outcome_with_command(std::move(player_command), {}, row->send_failure, id);
        outcome.player_answers = true;
        outcome.success_message = std::move(message);
        return outcome;
    }
    std::string success =
        row->answer_has_id
            ? to_json_text(Response::success(message, id))
            : JsonObject().string("message", message).string("status", "SUCCESS").text();
    return outcome_with_command(std::move(player_command), std::move(success), row->send_failure,
                                id);
}

}  // namespace kavro::ws
