/*
 * Feeds request texts to handle_request and compares what comes back: a player command or none,
 * and the exact JSON of the answers. In a RequestOutcome, answer_on_success is the text for a
 * command that was sent or for a request that needs no sending, answer_on_send_failure() the text
 * for a failed send, and answer_from_player() builds the answer once the player has replied.
 * Nothing is sent here: the tests play the sender and the player by calling the matching member.
 * STATE is answered from a StateBoard handed in through RequestOptions.
 */
#include "ws_server/request.hpp"

#include "ws_server/event_frame.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kavro::ws {
namespace {

// One request with everything it can lead to. Rows with a command have a failure answer; rows
// without one have their error in answer and an empty failure_answer, since no send can fail.
struct RequestCase {
    const char* name;
    std::string text;
    // Compared as an optional, so a row with nullopt also fails if a command turns up where none
    // is expected.
    std::optional<PlayerCommand> command;
    std::string answer;          // on success, or the only answer when nothing is sent
    std::string failure_answer;  // when the send fails; empty when nothing is sent
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter;
// without it a failure would show the struct as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

// Both arguments are pasted in as they are. The id must already be JSON, either a quoted string
// such as "7" with its quotes or the word null, and the message must already be escaped. Members
// stand in alphabetical order because the comparison is on text, not on parsed JSON.
std::string ok(const std::string& id, const std::string& message) {
    return R"({"id":)" + id + R"(,"message":")" + message + R"(","status":"SUCCESS"})";
}
// Takes its arguments in the same form as ok(): a raw JSON id and a message already escaped.
std::string err(const std::string& id, const std::string& message) {
    return R"({"id":)" + id + R"(,"message":")" + message + R"(","status":"ERROR"})";
}

// As the answer's JSON writes it.
const std::string bad_replaygain =
    R"(Invalid ReplayGain settings: \"mode\" is off, track or album; \"preamp_db\" and )"
    R"(\"missing_preamp_db\" are numbers from -15 to 15; \"prevent_clipping\" is a boolean; )"
    R"(no other member)";

// Defined after bad_replaygain because its rows copy that string while the table is initialized,
// and initialization within a translation unit follows the order of definition. Ranges differ by
// command: a seek of -1 is refused but a volume of -1 is sent, and a volume of 1e300 becomes
// infinity as a float. Speed takes 0.25 and 4 themselves but not 0.2 or 4.01. 18446744073709551616
// is 2^64, one more than a 64-bit unsigned integer holds. A successful VOLUME answer carries no
// id, though its failure does.
const RequestCase request_cases[] = {
    {"pause_lower_case_with_id", R"({"id":"7","command":"pause"})", command::Pause{},
     ok(R"("7")", "Paused playback"), err(R"("7")", "Failed to send pause command")},
    {"pause_mixed_case", R"({"command":"pAuSe","id":"a"})", command::Pause{},
     ok(R"("a")", "Paused playback"), err(R"("a")", "Failed to send pause command")},
    {"numeric_id_counts_as_absent", R"({"id":7,"command":"PAUSE"})", command::Pause{},
     ok("null", "Paused playback"), err("null", "Failed to send pause command")},
    {"resume", R"({"command":"Resume"})", command::Resume{}, ok("null", "Resumed playback"),
     err("null", "Failed to send resume command")},
    {"stop_ignores_args", R"({"command":"stop","args":[1,2]})", command::Stop{},
     ok("null", "Stopped playback"), err("null", "Failed to send stop command")},
    {"exit", R"({"command":"EXIT","id":"x"})", command::Exit{}, ok(R"("x")", "Exit command sent"),
     err(R"("x")", "Failed to send exit command")},
    {"quit", R"({"command":"quit"})", command::Exit{}, ok("null", "Exit command sent"),
     err("null", "Failed to send exit command")},
    {"play", R"({"command":"PLAY","args":{"path":"/music/a.flac","duration":0,"is_paused":false}})",
     command::Play{"/music/a.flac", Duration{0, 0}, false}, ok("null", "Playing /music/a.flac"),
     err("null", "Failed to send command")},
    {"play_with_fractional_offset_paused",
     R"({"id":"p","command":"play","args":{"path":"b.opus","duration":12.5,"is_paused":true}})",
     command::Play{"b.opus", Duration{12, 500'000'000}, true}, ok(R"("p")", "Playing b.opus"),
     err(R"("p")", "Failed to send command")},
    {"play_args_bare_string", R"({"command":"PLAY","args":"/path/to/file.mp3"})", std::nullopt,
     err("null", "Missing path or duration argument"), ""},
    {"play_without_is_paused", R"({"command":"PLAY","args":{"path":"a","duration":0}})",
     std::nullopt, err("null", "Missing path or duration argument"), ""},
    {"play_is_paused_as_string",
     R"({"command":"PLAY","args":{"path":"a","duration":0,"is_paused":"false"}})", std::nullopt,
     err("null", "Missing path or duration argument"), ""},
    {"play_negative_duration",
     R"({"id":"n","command":"PLAY","args":{"path":"a","duration":-1,"is_paused":false}})",
     std::nullopt, err(R"("n")", "Missing path or duration argument"), ""},
    {"play_duration_2_pow_64",
     R"({"command":"PLAY","args":{"path":"a","duration":18446744073709551616,"is_paused":false}})",
     std::nullopt, err("null", "Missing path or duration argument"), ""},
    {"play_path_not_string",
     R"({"command":"PLAY","args":{"path":1,"duration":0,"is_paused":false}})", std::nullopt,
     err("null", "Missing path or duration argument"), ""},
    {"seek_fraction", R"({"command":"seek","args":12.5})", command::Seek{Duration{12, 500'000'000}},
     ok("null", "Seeking to 12.50 seconds"), err("null", "Failed to send seek command")},
    {"seek_integer", R"({"command":"SEEK","args":30})", command::Seek{Duration{30, 0}},
     ok("null", "Seeking to 30.00 seconds"), err("null", "Failed to send seek command")},
    {"seek_number_as_string", R"({"command":"SEEK","args":"12.5"})", std::nullopt,
     err("null", "Invalid seek position"), ""},
    {"seek_without_args", R"({"command":"SEEK","id":"s"})", std::nullopt,
     err(R"("s")", "Invalid seek position"), ""},
    {"seek_negative", R"({"command":"SEEK","args":-1})", std::nullopt,
     err("null", "Invalid seek position"), ""},
    {"seek_2_pow_64", R"({"command":"SEEK","args":18446744073709551616})", std::nullopt,
     err("null", "Invalid seek position"), ""},
    {"volume_has_no_id", R"({"id":"v","command":"VOLUME","args":0.5})", command::SetVolume{0.5f},
     R"({"message":"Set volume to 0.50","status":"SUCCESS"})",
     err(R"("v")", "Failed to send volume command")},
    {"volume_integer", R"({"command":"volume","args":2})", command::SetVolume{2.0f},
     R"({"message":"Set volume to 2.00","status":"SUCCESS"})",
     err("null", "Failed to send volume command")},
    {"volume_negative_is_sent", R"({"command":"VOLUME","args":-1})", command::SetVolume{-1.0f},
     R"({"message":"Set volume to -1.00","status":"SUCCESS"})",
     err("null", "Failed to send volume command")},
    {"volume_beyond_float_range", R"({"command":"VOLUME","args":1e300})",
     command::SetVolume{std::numeric_limits<float>::infinity()},
     R"({"message":"Set volume to inf","status":"SUCCESS"})",
     err("null", "Failed to send volume command")},
    {"volume_as_string", R"({"command":"VOLUME","args":"0.5"})", std::nullopt,
     err("null", "Invalid volume level"), ""},
    {"speed", R"({"id":"t","command":"speed","args":1.5})", command::SetSpeed{1.5f},
     ok(R"("t")", "Speed set to 1.50"), err(R"("t")", "Failed to send speed command")},
    {"speed_limits_included", R"({"command":"SPEED","args":0.25})", command::SetSpeed{0.25f},
     ok("null", "Speed set to 0.25"), err("null", "Failed to send speed command")},
    {"speed_integer", R"({"command":"SPEED","args":4})", command::SetSpeed{4.0f},
     ok("null", "Speed set to 4.00"), err("null", "Failed to send speed command")},
    {"speed_below_range", R"({"command":"SPEED","args":0.2})", std::nullopt,
     err("null", "Invalid speed: a number from 0.25 to 4.0"), ""},
    {"speed_above_range", R"({"id":"u","command":"SPEED","args":4.01})", std::nullopt,
     err(R"("u")", "Invalid speed: a number from 0.25 to 4.0"), ""},
    {"speed_zero", R"({"command":"SPEED","args":0})", std::nullopt,
     err("null", "Invalid speed: a number from 0.25 to 4.0"), ""},
    {"speed_as_string", R"({"command":"SPEED","args":"1.5"})", std::nullopt,
     err("null", "Invalid speed: a number from 0.25 to 4.0"), ""},
    {"speed_without_args", R"({"command":"SPEED"})", std::nullopt,
     err("null", "Invalid speed: a number from 0.25 to 4.0"), ""},
    // The player answers these itself (see PlayerAnswers below): no answer until it has.
    {"devices", R"({"command":"devices","id":"d"})", command::ListDevices{}, "",
     err(R"("d")", "Failed to send devices command")},
    {"device", R"({"command":"DEVICE","args":{"name":"usb_dac"}})",
     command::SetDevice{"usb_dac", {}}, "", err("null", "Failed to send device command")},
    {"device_without_args", R"({"command":"DEVICE","id":"e"})", std::nullopt,
     err(R"("e")", "Missing device name"), ""},
    {"device_name_bare_string", R"({"command":"DEVICE","args":"usb_dac"})", std::nullopt,
     err("null", "Missing device name"), ""},
    {"device_name_not_string", R"({"command":"DEVICE","args":{"name":1}})", std::nullopt,
     err("null", "Missing device name"), ""},
    {"replaygain_every_member",
     R"({"id":"r","command":"replaygain","args":{"mode":"album","preamp_db":-3,"missing_preamp_db":15,"prevent_clipping":false}})",
     command::SetReplayGain{ReplayGainMode::Album, -3.0f, 15.0f, false},
     ok(R"("r")",
        "Set ReplayGain: mode album, preamp -3.00 dB, missing preamp 15.00 dB, "
        "clipping prevention off"),
     err(R"("r")", "Failed to send replaygain command")},
    {"replaygain_one_member", R"({"command":"REPLAYGAIN","args":{"preamp_db":-15}})",
     command::SetReplayGain{std::nullopt, -15.0f, std::nullopt, std::nullopt},
     ok("null", "Set ReplayGain: preamp -15.00 dB"),
     err("null", "Failed to send replaygain command")},
    {"replaygain_empty_object", R"({"command":"REPLAYGAIN","args":{}})", command::SetReplayGain{},
     ok("null", "Set ReplayGain: no change"), err("null", "Failed to send replaygain command")},
    {"replaygain_without_args", R"({"command":"REPLAYGAIN"})", std::nullopt,
     err("null", bad_replaygain), ""},
    {"replaygain_unknown_mode", R"({"command":"REPLAYGAIN","args":{"mode":"Track"}})", std::nullopt,
     err("null", bad_replaygain), ""},
    {"replaygain_preamp_out_of_range", R"({"command":"REPLAYGAIN","args":{"preamp_db":15.5}})",
     std::nullopt, err("null", bad_replaygain), ""},
    {"replaygain_missing_preamp_out_of_range",
     R"({"command":"REPLAYGAIN","args":{"missing_preamp_db":-16}})", std::nullopt,
     err("null", bad_replaygain), ""},
    {"replaygain_flag_as_string", R"({"command":"REPLAYGAIN","args":{"prevent_clipping":"no"}})",
     std::nullopt, err("null", bad_replaygain), ""},
    {"replaygain_unknown_member", R"({"command":"REPLAYGAIN","args":{"preamp":3}})", std::nullopt,
     err("null", bad_replaygain), ""},
    {"replaygain_number", R"({"command":"REPLAYGAIN","args":3})", std::nullopt,
     err("null", bad_replaygain), ""},
    {"status_is_unknown", R"({"command":"status"})", std::nullopt,
     err("null", "Unknown command: STATUS"), ""},
    {"position_is_unknown", R"({"command":"Position","id":"q"})", std::nullopt,
     err(R"("q")", "Unknown command: POSITION"), ""},
    {"empty_command", R"({"command":""})", std::nullopt, err("null", "Unknown command: "), ""},
    {"full_unicode_upper_casing", R"({"command":"straße"})", std::nullopt,
     err("null", "Unknown command: STRASSE"), ""},
    {"missing_command_keeps_id", R"({"id":"m"})", std::nullopt,
     err(R"("m")", "Missing command field"), ""},
    {"command_not_string", R"({"command":5})", std::nullopt, err("null", "Missing command field"),
     ""},
    {"member_names_are_case_sensitive", R"({"Command":"PAUSE"})", std::nullopt,
     err("null", "Missing command field"), ""},
    {"array", R"(["PAUSE"])", std::nullopt, err("null", "Missing command field"), ""},
    {"string", R"("PAUSE")", std::nullopt, err("null", "Missing command field"), ""},
    {"number", "42", std::nullopt, err("null", "Missing command field"), ""},
};

class RequestTable : public testing::TestWithParam<RequestCase> {};

// Runs once for each row. The options are left at their defaults, so no state board is given.
TEST_P(RequestTable, CommandAndAnswers) {
    const RequestCase& c = GetParam();
    // Decides on the command and its answers without sending anything, which is why the success
    // and failure texts can both be read from the same outcome.
    RequestOutcome outcome = handle_request(c.text);
    EXPECT_EQ(outcome.command, c.command);
    // For DEVICES and DEVICE this is empty even though a command exists: their answer has to wait
    // for the player.
    EXPECT_EQ(outcome.answer_on_success, c.answer);
    EXPECT_EQ(outcome.answer_on_send_failure(), c.failure_answer);
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores; a space or a hyphen would be rejected.
INSTANTIATE_TEST_SUITE_P(Requests, RequestTable, testing::ValuesIn(request_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the route answers once the player has: the listing's members sorted in with the others,
// and the player's own reason on failure.
TEST(PlayerAnswers, ListingSuccessAndFailure) {
    const RequestOutcome devices = handle_request(R"({"command":"DEVICES","id":"d"})");
    // An assertion that stops the test, because the calls below make sense only for a request
    // whose answer is left to the player.
    ASSERT_TRUE(devices.player_answers);
    // Pairs of name and description, then the name of the current device. The empty description is
    // there to show that it is written as an empty string and not left out.
    DeviceListing listing{{{"default", "Default audio output"}, {"hw:1,0", ""}}, "hw:1,0"};
    EXPECT_EQ(
        devices.answer_from_player(PlayerAnswer{{}, listing}),
        R"({"current":"hw:1,0","devices":[{"description":"Default audio output","name":"default"},)"
        R"({"description":"","name":"hw:1,0"}],"id":"d","message":"Devices","status":"SUCCESS"})");
    // On failure the reason becomes the message and the listing's members disappear, leaving the
    // same three members as in any other error. The id still comes from the request, kept in the
    // outcome.
    EXPECT_EQ(devices.answer_from_player(PlayerAnswer{std::unexpected("Cannot list"), {}}),
              err(R"("d")", "Cannot list"));

    const RequestOutcome device =
        handle_request(R"({"command":"DEVICE","args":{"name":"usb_dac"},"id":"m"})");
    ASSERT_TRUE(device.player_answers);
    // A default PlayerAnswer means success. The player returns no name here, so the one in the
    // message comes from the request that the outcome remembers.
    EXPECT_EQ(device.answer_from_player(PlayerAnswer{}),
              ok(R"("m")", "Output device set to usb_dac"));
    // The player's text is passed on whole, in place of a general failure message. Single quotes
    // need no escape in JSON, so it can go through err() unchanged.
    EXPECT_EQ(device.answer_from_player(PlayerAnswer{
                  std::unexpected("Cannot open ALSA PCM 'usb_dac': No such device"), {}}),
              err(R"("m")", "Cannot open ALSA PCM 'usb_dac': No such device"));
}

// A text that does not parse and the place its answer must name.
struct ParseErrorCase {
    const char* text;
    // Counted from 1, so a text without a line break gives 1, and so does an empty one.
    int line;
    // Counts bytes within the line up to and including the last one read. That makes it 0 for an
    // empty text, where nothing was read.
    int column;
};

// Line and column come from the byte position; they agree with the parser's own count.
TEST(RequestParseError, AnswerNamesDescriptionLineAndColumn) {
    const ParseErrorCase cases[] = {
        {"x", 1, 1},
        {"", 1, 0},
        {"{", 1, 1},
        {"[1,2] x", 1, 7},
        {"{\n  \"a\": ?}", 2, 8},
        {"{\"a\":1}\n\nz", 3, 1},
        {"1e400", 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto outcome = handle_request(c.text);
        EXPECT_FALSE(outcome.command);
        // The error is in answer_on_success because nothing is to be sent. Parsing it back also
        // proves that the parser's description was escaped properly on its way into the answer.
        auto answer = nlohmann::json::parse(outcome.answer_on_success);
        // A text that did not parse has no id to return, so the member is null rather than
        // missing.
        EXPECT_EQ(answer["id"], nullptr);
        EXPECT_EQ(answer["status"], "ERROR");
        const std::string message = answer["message"];
        // The position sits inside the parentheses of Error(...), so the closing one belongs to
        // the text compared.
        const std::string tail =
            ", line: " + std::to_string(c.line) + ", column: " + std::to_string(c.column) + ")";
        // The description is checked by its opening alone; its wording belongs to the JSON
        // library.
        EXPECT_TRUE(message.starts_with("Failed to parse JSON: Error(\"")) << message;
        EXPECT_TRUE(message.ends_with(tail)) << message;
        // The description is the parser's text without its own position prefix.
        EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
        // The library puts its own position in front of its message; left in, the answer would
        // name the place twice.
        EXPECT_EQ(message.find("parse error at"), std::string::npos) << message;
    }
}

// Three ways to upset an error answer: a valid object followed by a second one, a byte that cannot
// occur in UTF-8, and a quoted text followed by a control character. The library may quote the
// offending input in its description, so these bytes can find their way into the answer.
TEST(RequestParseError, TrailingTextAndBadBytesStillGiveValidJson) {
    for (std::string text :
         {std::string(R"({"command":"PAUSE"} {})"), std::string("{\"command\":\"\xff\"}"),
          std::string("\"a\\\"b\" \x01")}) {
        auto outcome = handle_request(text);
        // The first text begins with a complete PAUSE request, yet it must not be carried out: the
        // whole text has to parse, not just its start.
        EXPECT_FALSE(outcome.command);
        // The parser throws on ill-formed UTF-8 and on bare control characters in a string, so
        // getting past this line is the main check.
        auto answer = nlohmann::json::parse(outcome.answer_on_success);
        EXPECT_TRUE(
            answer["message"].get<std::string>().starts_with("Failed to parse JSON: Error("));
    }
    // Quotes inside the description are escaped so the Error(...) form stays readable.
    auto text = json_parse_error_text(R"("abc)");
    // Holds a value only when the text fails to parse, as this unterminated string does; asserted
    // because the lines below dereference it.
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("Error(\"")) << *text;
    // Looks for a backslash followed by a quote. This is the text before it goes into JSON, where
    // both characters are escaped once more.
    EXPECT_NE(text->find("\\\""), std::string::npos) << *text;
}

// STATE gives no command to send: the answer is complete when handle_request returns. The test
// covers a full board, no board, and a board published to again.
TEST(StateRequest, AnsweredFromTheBoardWithoutACommand) {
    StateBoard board;
    // In order: playback, position, source, queued path, volume, device, speed. The values differ
    // from those given without a board, so a member that was not read from the board would show.
    board.publish(PlayerState{PlaybackState::Paused, Duration{1, 500'000'000},
                              SourceInfo{"/m/a.flac", Duration{10, 0}, 2, 48000}, "/m/b.flac", 0.5f,
                              "default", 1.25f});
    // Holds a pointer to the board, not a copy, so the board must outlive its use. The same
    // options serve again below and then see the newly published state.
    const RequestOptions options{false, &board};
    // The args are of no use to STATE and are ignored instead of refused.
    auto outcome = handle_request(R"({"id":"s","command":"state","args":7})", options);
    EXPECT_FALSE(outcome.command);
    EXPECT_EQ(outcome.answer_on_success,
              R"({"id":"s","message":"State","state":{"device":"default","playback":"Paused",)"
              R"("position":{"nanos":500000000,"secs":1},"queued":"/m/b.flac","source":)"
              R"({"channels":2,"duration":{"nanos":0,"secs":10},"path":"/m/a.flac",)"
              R"("sample_rate":48000},"speed":1.25,"volume":0.5},"status":"SUCCESS"})");
    // Empty because there was no command whose sending could fail.
    EXPECT_EQ(outcome.answer_on_send_failure(), "");
    // Members sorted, as the JSON library would print them.
    EXPECT_EQ(nlohmann::json::parse(outcome.answer_on_success).dump(), outcome.answer_on_success);

    // Without a board (and without an id): a player with nothing loaded.
    outcome = handle_request(R"({"command":"STATE"})");
    // Members without a value are written as null and stay in the object, so a client finds the
    // same members whether or not a track is loaded. Volume and speed have the neutral 1.0
    // instead.
    EXPECT_EQ(outcome.answer_on_success,
              R"({"id":null,"message":"State","state":{"device":null,"playback":"Stopped",)"
              R"("position":null,"queued":null,"source":null,"speed":1.0,"volume":1.0},)"
              R"("status":"SUCCESS"})");

    // A path that is not UTF-8 is shown, not refused.
    board.publish(PlayerState{.queued = "/m/\xff.flac"});
    outcome = handle_request(R"({"command":"STATE"})", options);
    // The byte 0xff is replaced by the three bytes of U+FFFD. They stand in an ordinary literal
    // between two raw ones, because a raw literal would keep the backslashes as text.
    EXPECT_NE(outcome.answer_on_success.find(R"("queued":"/m/)"
                                             "\xef\xbf\xbd"
                                             R"(.flac")"),
              std::string::npos);
}

// The cause is the request's id carried inside the command. The first two rows send the same text
// and differ in the option alone; a numeric id counts as absent here too.
TEST(EventCauses, OnlyWithTheOptionAndAStringId) {
    struct Case {
        const char* text;
        bool event_causes;
        std::optional<std::string> cause;
    } cases[] = {
        {R"({"id":"a","command":"PAUSE"})", true, "a"},
        {R"({"id":"a","command":"PAUSE"})", false, std::nullopt},
        {R"({"id":7,"command":"PAUSE"})", true, std::nullopt},
        {R"({"command":"PAUSE"})", true, std::nullopt},
        {R"({"id":"v","command":"VOLUME","args":0.5})", true, "v"},
        {R"({"id":"x","command":"EXIT"})", true, std::nullopt},  // causes no event
        {R"({"id":"d","command":"DEVICE","args":{"name":"usb"}})", true, "d"},
    };
    for (const auto& c : cases) {
        auto outcome = handle_request(c.text, RequestOptions{c.event_causes, nullptr});
        // Stops the test before the next line dereferences an empty optional.
        ASSERT_TRUE(outcome.command) << c.text;
        EXPECT_EQ(cause_of(*outcome.command), c.cause) << c.text;
    }
}

// The texts the clients read, written where escaping and number forms matter: quotes, control
// characters, text that is not UTF-8 and floats with and without an exponent, in answers, event
// frames and STATE alike.
TEST(WrittenTexts, ByteForByte) {
    const RequestOutcome devices = handle_request(R"({"command":"DEVICES","id":"d"})");
    // The id contains a quote, so answers built later, from the player's reply, must escape it
    // again.
    const RequestOutcome device =
        handle_request(R"({"command":"DEVICE","args":{"name":"x"},"id":"q\"uote"})");
    StateBoard board;
    // Chosen for its awkward values: a path with a bad byte, a quote and a backslash, a tab in the
    // device name, a source without duration or channels, and floats that print badly if widened
    // to double. 0.3f would then come out as 0.30000001192092896 instead of 0.3.
    board.publish(PlayerState{PlaybackState::Playing, Duration{0, 1},
                              SourceInfo{"/m/\xff\"\\.wav", std::nullopt, std::nullopt, 44100},
                              std::nullopt, 1e20f, "tab\there", 0.3f});
    // A frame that cannot be built turns into a text no row expects, so the failure shows as a
    // mismatch under the row's name.
    const auto frame = [](PlayerEvent e) { return build_event_frame(e).value_or("<failed>"); };
    struct Case {
        const char* name;
        // Filled while the table is built, so all the requests and frames have been handled before
        // the first comparison.
        std::string written;
        std::string expected;
    };
    // Kept apart from the raw literals below, where the escapes would stay as plain text.
    const std::string fffd = "\xef\xbf\xbd";  // U+FFFD
    const Case cases[] = {
        {"id_with_escapes",
         handle_request(R"({"id":"a\"b\\c\u0001\n\u007f\u00e9\/","command":"PAUSE"})")
             .answer_on_success,
         "{\"id\":\"a\\\"b\\\\c\\u0001\\n\x7f\xc3\xa9/\",\"message\":\"Paused "
         "playback\",\"status\":\"SUCCESS\"}"},
        {"unknown_command_upper_cased",
         handle_request(R"({"command":"stra\u00dfe\b"})").answer_on_success,
         R"({"id":null,"message":"Unknown command: STRASSE\b","status":"ERROR"})"},
        {"parse_error_with_bad_bytes", handle_request("{\"a\":\"\xff\x01").answer_on_success,
         R"({"id":null,"message":"Failed to parse JSON: Error(\"syntax error while parsing )"
         R"(value - invalid string: ill-formed UTF-8 byte; last read: '\\\")" +
             fffd + R"j('\", line: 1, column: 7)","status":"ERROR"})j"},
        // The listing's names are shown one U+FFFD a bad byte; a failure's text one a bad
        // sequence.
        {"listing_with_bad_bytes",
         devices.answer_from_player(
             PlayerAnswer{{}, DeviceListing{{{"hw:\xff", "line\nout \x1f"}}, "hw:\xe2\x82"}}),
         R"({"current":"hw:)" + fffd + fffd +
             R"(","devices":[{"description":"line\nout \u001f","name":"hw:)" + fffd +
             R"("}],"id":"d","message":"Devices","status":"SUCCESS"})"},
        {"player_failure_with_bad_bytes",
         device.answer_from_player(
             PlayerAnswer{std::unexpected("Cannot open \xe2\x82x\xff\xe0\x80\xf0\x9f"), {}}),
         R"({"id":"q\"uote","message":"Cannot open )" + fffd + "x" + fffd + fffd + fffd + fffd +
             R"(","status":"ERROR"})"},
        {"state",
         handle_request(R"({"command":"STATE"})", RequestOptions{false, &board}).answer_on_success,
         R"({"id":null,"message":"State","state":{"device":"tab\there","playback":"Playing",)"
         R"("position":{"nanos":1,"secs":0},"queued":null,"source":{"channels":null,)"
         R"("duration":null,"path":"/m/)" +
             fffd +
             R"(\"\\.wav","sample_rate":44100},"speed":0.3,"volume":1e+20},"status":"SUCCESS"})"},
        {"error_event", frame(event::PlaybackError{"bad \xff \"\r\f", "c\\1"}),
         R"({"event":{"cause":"c\\1","message":"bad )" + fffd +
             R"( \"\r\f","type":"PlaybackError"}})"},
        {"volume_exponent", frame(event::PlaybackVolumeChanged{1e20f}),
         R"({"event":{"type":"PlaybackVolumeChanged","volume":1e+20}})"},
        {"volume_whole", frame(event::PlaybackVolumeChanged{1.0f}),
         R"({"event":{"type":"PlaybackVolumeChanged","volume":1.0}})"},
        {"speed_shortest", frame(event::PlaybackSpeedChanged{0.3f}),
         R"({"event":{"speed":0.3,"type":"PlaybackSpeedChanged"}})"},
        {"gain_tiny", frame(event::GainApplied{-1.5e-7f, GainSource::Track}),
         R"({"event":{"gain_db":-1.5e-07,"source":"track","type":"GainApplied"}})"},
        {"device_name_bad_bytes", frame(event::OutputDeviceChanged{"usb\xff"}),
         R"({"event":{"name":"usb)" + fffd + R"(","type":"OutputDeviceChanged"}})"},
        {"track_changed", frame(event::TrackChanged{"/\u00e9\t.flac"}),
         "{\"event\":{\"path\":\"/\xc3\xa9\\t.flac\",\"type\":\"TrackChanged\"}}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.written, c.expected) << c.name;
}

}  // namespace
}  // namespace kavro::ws
