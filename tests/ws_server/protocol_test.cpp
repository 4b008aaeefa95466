// Event frames, the browser and token checks and the bounded outgoing queue.
#include "ws_server/event_frame.hpp"
#include "ws_server/origin.hpp"
#include "ws_server/outgoing_queue.hpp"
#include "ws_server/token.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace kavro::ws {
namespace {

// Each frame is compared as a whole string, so the order of the members is part of the check, as
// is the absence of spaces.
TEST(EventFrame, WrapsTheEventWithMembersSortedAtEveryLevel) {
    struct Case {
        PlayerEvent event;
        std::string frame;
    };
    // The cases cover the values JSON has no direct form for: an absent position or duration and
    // an infinite volume all become null. The gain 0.91515f must print with its short digits and
    // not with the longer expansion it gets as a double.
    const Case cases[] = {
        {event::PlaybackStateChanged{PlaybackState::Playing},
         R"({"event":{"state":"Playing","type":"PlaybackStateChanged"}})"},
        {event::PlaybackStateChanged{PlaybackState::End},
         R"({"event":{"state":"End","type":"PlaybackStateChanged"}})"},
        {event::PlaybackPosition{Duration{2, 0}},
         R"({"event":{"position":{"nanos":0,"secs":2},"type":"PlaybackPosition"}})"},
        {event::PlaybackPosition{std::nullopt},
         R"({"event":{"position":null,"type":"PlaybackPosition"}})"},
        {event::PlaybackVolumeChanged{std::numeric_limits<float>::infinity()},
         R"({"event":{"type":"PlaybackVolumeChanged","volume":null}})"},
        {event::PlaybackVolumeChanged{0.5f},
         R"({"event":{"type":"PlaybackVolumeChanged","volume":0.5}})"},
        {event::SourceInfoChanged{SourceInfo{"/a/b.opus", std::nullopt, 2, 48000}},
         R"({"event":{"source":{"channels":2,"duration":null,"path":"/a/b.opus","sample_rate":48000},"type":"SourceInfoChanged"}})"},
        {event::GainApplied{-6.5f, GainSource::Album},
         R"({"event":{"gain_db":-6.5,"source":"album","type":"GainApplied"}})"},
        {event::GainApplied{0.91515f, GainSource::Missing},
         R"({"event":{"gain_db":0.91515,"source":"missing","type":"GainApplied"}})"},
        {event::PlaybackError{"Failed to open file: \"x\""},
         R"({"event":{"message":"Failed to open file: \"x\"","type":"PlaybackError"}})"},
    };
    for (const auto& c : cases) {
        auto frame = build_event_frame(c.event);
        // Stops the test before the result is dereferenced, which is valid only when it holds a
        // frame.
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, c.frame);
    }
}

TEST(EventFrame, PathThatIsNotUtf8CannotBeSerialised) {
    // The hex escape ends at the dot because that is not a hex digit, so the path holds the single
    // byte 0xff in front of ".mp3".
    auto frame = build_event_frame(event::SourceInfoChanged{SourceInfo{"/a/\xff.mp3", {}, {}, {}}});
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), MessageError::InvalidUtf8Path);
}

TEST(BrowserChecks, Origin) {
    struct Case {
        std::optional<std::string_view> origin;
        bool allowed;
    };
    // For the web schemes the host has to be a loopback name as a whole, in any letter case: a
    // longer name that starts with one is refused, and so is one placed before an @, where it is
    // user information and not the host. Other schemes pass whatever their host is. A port has to
    // be numeric, and an empty origin is not treated like an absent one.
    const Case cases[] = {
        {std::nullopt, true},  // native host
        {"http://127.0.0.1:5173", true},
        {"http://localhost", true},
        {"HTTPS://LOCALHOST:8443", true},
        {"ws://[::1]:9000", true},
        {"tauri://localhost", true},  // embedded web view
        {"app://whatever.example", true},
        {"null", false},  // sandboxed frames, file pages
        {"http://evil.example", false},
        {"https://127.0.0.1.evil.example", false},
        {"http://localhost.evil.example:80", false},
        {"http://localhost@evil.example", false},
        {"http://[::2]", false},
        {"http://localhost:port", false},
        {"", false},
        {"garbage", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(origin_allowed(c.origin), c.allowed) << (c.origin ? *c.origin : "(none)");
    }
}

TEST(BrowserChecks, Host) {
    struct Case {
        std::optional<std::string_view> host;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {"127.0.0.1:41234", true},
        {"localhost:1", true},
        {"LOCALHOST", true},
        {"[::1]:80", true},
        {"127.0.0.1", true},
        {"evil.example:41234", false},
        {"127.0.0.2:80", false},
        {"[::1]x", false},
        {"localhost:", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_allowed(c.host), c.allowed) << (c.host ? *c.host : "(none)");
    }
}

// Makes the unframed text of a message; the queue puts the WebSocket header in front of it, so a
// text of n short bytes takes n + 2 in the counts below.
Frame frame(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// A socket that takes at most `room` more bytes (EAGAIN when it has none) or fails with `error`.
struct FakeSocket {
    std::string out;
    // SIZE_MAX stands for no limit and is not reduced by writes; any other value shrinks until the
    // socket reports EAGAIN.
    std::size_t room = SIZE_MAX;
    int error = 0;
    int closes = 0;
    int sends = 0;

    Wire wire() {
        // The callbacks capture `this`, so the socket has to stay in place and outlive the queue
        // that holds its wire. The tests declare it first for that reason.
        return Wire{[this](std::span<const iovec> iov) -> std::expected<std::size_t, int> {
                        // Counts attempts, including those that fail or find no room.
                        ++sends;
                        if (error)
                            return std::unexpected(error);
                        if (room == 0)
                            return std::unexpected(EAGAIN);
                        std::size_t taken = 0;
                        for (const auto& v : iov) {
                            // With room for 3 bytes, a 2-byte buffer followed by one of 6 gives 2
                            // and then 1, the way a real gathered write can stop in the middle of
                            // a buffer.
                            const std::size_t n = std::min(v.iov_len, room - taken);
                            out.append(static_cast<const char*>(v.iov_base), n);
                            taken += n;
                            if (taken == room)
                                break;
                        }
                        if (room != SIZE_MAX)
                            room -= taken;
                        return taken;
                    },
                    [this] { ++closes; }};
    }

    // The frames written so far as (first header byte, payload); a torn frame fails the test.
    std::vector<std::pair<int, std::string>> frames() const {
        std::vector<std::pair<int, std::string>> result;
        std::size_t at = 0;
        while (at < out.size()) {
            EXPECT_GE(out.size() - at, 2u);
            const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(out[i]); };
            // The top bit of the second byte is the mask flag; the lower seven are the length
            // itself or, as 126 and 127, a sign that a longer length follows.
            std::size_t len = byte(at + 1) & 0x7f;
            std::size_t head = 2;
            if (len == 126) {
                // Big-endian: a length of 300 arrives as the bytes 1 and 44, and 1 * 256 + 44 is
                // 300.
                len = (byte(at + 2) << 8) | byte(at + 3);
                head = 4;
            } else if (len == 127) {
                len = 0;
                // Folds in eight bytes, highest first. For 70000 the last three are 1, 17 and 112,
                // giving 65536 + 4352 + 112.
                for (int i = 0; i < 8; ++i)
                    len = (len << 8) | byte(at + 2 + i);
                head = 10;
            }
            EXPECT_EQ(byte(at + 1) & 0x80, 0) << "a server frame is never masked";
            // The loop has to end here, since stepping past a torn frame would move `at` beyond
            // the written bytes.
            if (at + head + len > out.size()) {
                ADD_FAILURE() << "torn frame at byte " << at;
                break;
            }
            // The first byte is kept whole, with the final-fragment bit and the opcode: 0x81 is a
            // complete text frame, 0x88 a close and 0x8a a pong.
            result.emplace_back(byte(at), out.substr(at + head, len));
            at += head + len;
        }
        return result;
    }
};

using Frames = std::vector<std::pair<int, std::string>>;

TEST(OutgoingQueue, WritesAtOnceWhileTheSocketHasRoomAndInOrderAfterItFills) {
    FakeSocket socket;
    OutgoingQueue queue(socket.wire(), 1000);
    EXPECT_EQ(queue.push_event(frame("early")), PushResult::Queued);  // handshake not done
    EXPECT_TRUE(socket.out.empty());
    // Opening writes what was queued during the handshake, without waiting for a flush.
    EXPECT_EQ(queue.open(), PushResult::Queued);
    EXPECT_EQ(socket.frames(), (Frames{{0x81, "early"}}));

    // Three bytes of room: the answer is torn after its first letter and the rest waits.
    socket.room = 3;
    EXPECT_EQ(queue.push_answer(frame("abcdef")), PushResult::Wait);
    // Room alone does not restart writing. After a Wait the owner has to call flush() when the
    // socket is writable, and pushes made before that just join the queue.
    socket.room = SIZE_MAX;
    EXPECT_EQ(queue.push_event(frame("x")), PushResult::Queued);  // only flush() writes now
    // The length is given explicitly because the frame's second byte is zero and would end a plain
    // C string.
    EXPECT_EQ(queue.push_raw(std::string("\x8a\x00", 2)), PushResult::Queued);
    EXPECT_EQ(queue.bytes(), 8u + 3u + 2u);  // the torn frame counts whole
    EXPECT_EQ(queue.flush(), PushResult::Queued);
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_EQ(socket.frames(),
              (Frames{{0x81, "early"}, {0x81, "abcdef"}, {0x81, "x"}, {0x8a, ""}}));

    // Long payloads take the 16-bit and 64-bit length forms.
    const std::string medium(300, 'm'), large(70000, 'l');
    socket.out.clear();
    EXPECT_EQ(queue.push_event(frame(medium)), PushResult::Queued);
    // This answer is far above the bound of 1000. It is accepted because the event before it was
    // written at once and left the queue empty.
    EXPECT_EQ(queue.push_answer(frame(large)), PushResult::Queued);
    EXPECT_EQ(socket.frames(), (Frames{{0x81, medium}, {0x81, large}}));
}

// A paced broadcast hands a session several events at once, as texts or framed together: one
// write takes them all, the bytes are the same either way, and events past the bound still
// close the queue.
TEST(OutgoingQueue, EventsPushedTogetherGoOutInOneWrite) {
    const std::string medium(300, 'm');
    const std::vector<Frame> three{frame("a"), frame(medium), frame("c")};
    // 310 bytes framed are waiting when these 104 come, against a bound of 400.
    const std::vector<Frame> too_many{frame(std::string(50, 'x')), frame(std::string(50, 'y'))};
    for (const bool framed : {false, true}) {
        SCOPED_TRACE(framed ? "framed together" : "texts");
        const auto run = [&](const std::vector<Frame>& texts) {
            // A null second member means the queue has to frame the texts itself; otherwise it
            // gets bytes that were framed once for all sessions.
            return EventRun{texts, framed ? OutgoingQueue::frame_together(texts) : nullptr};
        };
        FakeSocket socket;
        OutgoingQueue queue(socket.wire(), 400);
        ASSERT_EQ(queue.open(), PushResult::Queued);
        EXPECT_EQ(queue.push_events(run(three)), PushResult::Queued);
        // The count also shows that opening an empty queue does not touch the socket.
        EXPECT_EQ(socket.sends, 1);
        EXPECT_EQ(socket.frames(), (Frames{{0x81, "a"}, {0x81, medium}, {0x81, "c"}}));

        socket.room = 0;
        // With no room at all the whole run stays queued, so its full 310 bytes count against the
        // bound in the next push.
        EXPECT_EQ(queue.push_events(run(three)), PushResult::Wait);
        EXPECT_EQ(queue.push_events(run(too_many)), PushResult::Overflow);
        EXPECT_TRUE(queue.closed());
    }
}

TEST(OutgoingQueue, BoundInBytesAnswersWaitEventsClose) {
    FakeSocket socket;
    OutgoingQueue queue(socket.wire(), 20);
    queue.open();
    socket.room = 0;  // the client reads nothing
    EXPECT_EQ(queue.push_answer(frame("0123456789ab")), PushResult::Wait);  // 14 bytes framed
    // Past half the bound an answer waits, however small, while an event still fits.
    EXPECT_EQ(queue.push_answer(frame("x")), PushResult::Full);
    // Landing exactly on the bound is allowed; an event overflows only when it would go past it.
    EXPECT_EQ(queue.push_event(frame("0123")), PushResult::Queued);  // 20 bytes: the bound
    EXPECT_EQ(queue.bytes(), 20u);
    // The written frame gives its bytes back; the answer fits again.
    socket.room = 14;
    // The 14 bytes of room take exactly the first frame. The event behind it, 4 + 2 bytes, stays
    // and makes the flush report Wait.
    EXPECT_EQ(queue.flush(), PushResult::Wait);
    EXPECT_EQ(queue.bytes(), 6u);
    // With 6 bytes waiting the queue is under half its bound, so the small answer is taken and
    // brings the total to 9.
    EXPECT_EQ(queue.push_answer(frame("x")), PushResult::Queued);
    EXPECT_FALSE(queue.closed());
    // An event that would pass the bound closes the queue; raw frames are still taken.
    EXPECT_EQ(queue.push_event(frame("0123456789ab")), PushResult::Overflow);
    EXPECT_TRUE(queue.closed());
    // The event of 14 bytes would have made 23. Closing discards the 9 that were waiting, and
    // since no frame was partly written, nothing of them has to be kept.
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_EQ(queue.push_event(frame("4")), PushResult::Closed);
    EXPECT_EQ(queue.push_answer(frame("5")), PushResult::Closed);
    // A close frame with a 2-byte payload: 0x03f0 is status 1008. It has to pass the closed queue
    // so that the client can learn why the connection ends.
    EXPECT_EQ(queue.push_raw("\x88\x02\x03\xf0"), PushResult::Queued);
    socket.room = SIZE_MAX;
    EXPECT_EQ(queue.flush(), PushResult::Queued);
    // Neither "0123" nor "x" appears: what was waiting at the overflow is not sent later.
    EXPECT_EQ(socket.frames(), (Frames{{0x81, "0123456789ab"}, {0x88, "\x03\xf0"}}));
}

TEST(OutgoingQueue, ClosingFinishesTheFrameBeingWrittenAndDropsTheRest) {
    FakeSocket socket;
    OutgoingQueue queue(socket.wire(), 1000);
    queue.open();
    // Four bytes let out the header and "to" of a 13-byte frame.
    socket.room = 4;
    EXPECT_EQ(queue.push_event(frame("torn in two")), PushResult::Wait);
    EXPECT_EQ(queue.push_event(frame("dropped")), PushResult::Queued);
    // The rest of the torn frame must survive closing. Without it the client would take the bytes
    // of the close frame for the missing payload.
    queue.close();
    EXPECT_EQ(queue.push_raw("\x88\x02\x03\xe9"), PushResult::Queued);
    socket.room = SIZE_MAX;
    EXPECT_EQ(queue.flush(), PushResult::Queued);
    EXPECT_EQ(socket.frames(), (Frames{{0x81, "torn in two"}, {0x88, "\x03\xe9"}}));
}

TEST(OutgoingQueue, AnswerLargerThanTheBoundStillGoesIntoAnEmptyQueue) {
    FakeSocket socket;
    OutgoingQueue queue(socket.wire(), 4);
    queue.open();
    // The framed answer has 15 bytes against a bound of 4. An empty queue waives the limit for
    // answers, as otherwise this one could not be accepted however long the sender waited.
    EXPECT_EQ(queue.push_answer(frame("a long answer")), PushResult::Queued);
}

TEST(OutgoingQueue, DrainedCallbackAndTheEndsOfTheWire) {
    FakeSocket socket;
    OutgoingQueue queue(socket.wire(), 1000);
    queue.open();
    socket.room = 0;
    EXPECT_EQ(queue.push_event(frame("last")), PushResult::Wait);
    int drained = 0;
    // The callback is kept until the last queued byte is written, so a teardown started from it
    // does not cut off a frame.
    queue.when_drained([&] { ++drained; });
    EXPECT_EQ(drained, 0);  // "last" is still queued
    socket.room = SIZE_MAX;
    EXPECT_EQ(queue.flush(), PushResult::Queued);
    EXPECT_EQ(drained, 1);
    // From then on nothing is written: the socket belongs to the teardown.
    EXPECT_EQ(queue.push_raw("\x8a\x00"), PushResult::Closed);
    EXPECT_EQ(socket.frames(), (Frames{{0x81, "last"}}));

    // A closed wire runs a pending callback and closes the socket once.
    FakeSocket other;
    OutgoingQueue stuck(other.wire(), 1000);
    stuck.open();
    other.room = 0;
    EXPECT_EQ(stuck.push_event(frame("never read")), PushResult::Wait);
    // Adds to the same counter, which stood at 1 after the first queue, so the expected value
    // below is 2.
    stuck.when_drained([&] { ++drained; });
    // Nothing can be written any more, so the waiting callback runs although "never read" was not
    // sent; otherwise whoever waits for the drain would hang.
    stuck.close_wire();
    EXPECT_EQ(drained, 2);
    EXPECT_EQ(other.closes, 1);
    EXPECT_EQ(stuck.push_event(frame("x")), PushResult::Closed);

    // A failed write closes the queue.
    FakeSocket broken;
    // EAGAIN means wait for room, whereas an error such as EPIPE is final. Opening does not notice
    // it because there is nothing to write; the first push does.
    broken.error = EPIPE;
    OutgoingQueue failing(broken.wire(), 1000);
    failing.open();
    EXPECT_EQ(failing.push_answer(frame("a")), PushResult::Closed);
    EXPECT_TRUE(failing.closed());
}

TEST(Token, QueryAndComparison) {
    // The parameter name has to match in full and the first match wins. Escapes are decoded but a
    // plus sign stays a plus, so a%2Bb%3d+c becomes a+b=+c. A cut-off or non-hex escape yields no
    // token at all, "token=" yields an empty one, and a fragment is not part of the value.
    const struct {
        const char* target;
        std::optional<std::string> token;
    } queries[] = {
        {"/ws", std::nullopt},
        {"/ws?", std::nullopt},
        {"/ws?token=abc", "abc"},
        {"/ws?x=1&token=a%2Bb%3d+c&token=second", "a+b=+c"},
        {"/ws?tokens=abc", std::nullopt},
        {"/ws?token=", ""},
        {"/ws?token=ab%2", std::nullopt},
        {"/ws?token=ab%zz", std::nullopt},
        {"/ws?token=abc#frag", "abc"},
    };
    for (const auto& q : queries)
        EXPECT_EQ(query_token(q.target), q.token) << q.target;

    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    // A difference in length counts as unequal, even when one text begins with the other.
    EXPECT_FALSE(constant_time_equal("secret", "secret2"));
    EXPECT_FALSE(constant_time_equal("secret", ""));
    // An empty token in the query never matches a configured one.
    EXPECT_FALSE(carries_token("secret", std::nullopt, "/ws?token="));
    // Spaces around the header's token are ignored, but at least one has to separate it from the
    // word Bearer, which the next check shows.
    EXPECT_TRUE(carries_token("secret", "Bearer   secret ", "/ws"));
    EXPECT_FALSE(carries_token("secret", "Bearersecret", "/ws"));
}

}  // namespace
}  // namespace kavro::ws
