// Event frames, the browser and token checks and the bounded outgoing queue.
#include "ws_server/event_frame.hpp"
#include "ws_server/origin.hpp"
#include "ws_server/outgoing_queue.hpp"
#include "ws_server/token.hpp"

#include <gtest/gtest.h>

namespace kavro::ws {
namespace {

TEST(EventFrame, WrapsTheEventWithMembersSortedAtEveryLevel) {
    struct Case {
        PlayerEvent event;
        std::string frame;
    };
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
        {event::PlaybackError{"Failed to open file: \"x\""},
         R"({"event":{"message":"Failed to open file: \"x\"","type":"PlaybackError"}})"},
    };
    for (const auto& c : cases) {
        auto frame = build_event_frame(c.event);
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, c.frame);
    }
}

TEST(EventFrame, DirectlyPrintedEventsMatchTheGeneralPath) {
    std::vector<PlayerEvent> events;
    for (std::optional<Duration> d :
         {std::optional<Duration>{}, std::optional{Duration{0, 0}}, std::optional{Duration{0, 1}},
          std::optional{Duration{12, 345'679'283}},
          std::optional{Duration{UINT64_MAX, Duration::nanos_per_sec - 1}}})
        events.emplace_back(event::PlaybackPosition{d});
    for (auto state : {PlaybackState::Stopped, PlaybackState::Playing, PlaybackState::Paused,
                       PlaybackState::End})
        events.emplace_back(event::PlaybackStateChanged{state});
    for (const auto& e : events) {
        auto direct = build_event_frame(e);
        auto general = build_general_event_frame(e);
        ASSERT_TRUE(direct && general);
        EXPECT_EQ(*direct, *general);
    }
}

TEST(EventFrame, PathThatIsNotUtf8CannotBeSerialised) {
    auto frame = build_event_frame(event::SourceInfoChanged{SourceInfo{"/a/\xff.mp3", {}, {}, {}}});
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), MessageError::InvalidUtf8Path);
}

TEST(BrowserChecks, Origin) {
    struct Case {
        std::optional<std::string_view> origin;
        bool allowed;
    };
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

Frame frame(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

TEST(OutgoingQueue, OneWriterAtATimeAndNothingBeforeOpen) {
    OutgoingQueue queue(100);
    EXPECT_EQ(queue.push_event(frame("early")), PushResult::Queued);  // handshake not done
    EXPECT_TRUE(queue.open());                                        // caller starts writer
    EXPECT_EQ(queue.push_answer(frame("a")), PushResult::Queued);     // writer already runs
    EXPECT_EQ(**queue.next_to_write(), "early");
    queue.pop_written();
    EXPECT_EQ(**queue.next_to_write(), "a");
    queue.pop_written();
    EXPECT_FALSE(queue.next_to_write());                               // writer stops
    EXPECT_EQ(queue.push_event(frame("b")), PushResult::StartWriter);  // so the next push restarts
}

TEST(OutgoingQueue, BoundInBytesAnswersWaitEventsClose) {
    OutgoingQueue queue(20);
    queue.open();
    EXPECT_EQ(queue.push_answer(frame("0123456789ab")), PushResult::StartWriter);  // 12 bytes
    // Past half the bound an answer waits, however small, while an event still fits.
    EXPECT_EQ(queue.push_answer(frame("x")), PushResult::Full);
    EXPECT_EQ(queue.push_event(frame("01234567")), PushResult::Queued);  // 20 bytes: the bound
    EXPECT_EQ(queue.bytes(), 20u);
    // The written frame gives its bytes back; the answer fits again.
    ASSERT_TRUE(queue.next_to_write());
    queue.pop_written();
    EXPECT_EQ(queue.bytes(), 8u);
    EXPECT_EQ(queue.push_answer(frame("x")), PushResult::Queued);
    EXPECT_FALSE(queue.closed());
    // An event that would pass the bound closes the queue.
    EXPECT_EQ(queue.push_event(frame("0123456789ab")), PushResult::Overflow);
    EXPECT_TRUE(queue.closed());
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_EQ(queue.push_event(frame("4")), PushResult::Closed);
    EXPECT_EQ(queue.push_answer(frame("5")), PushResult::Closed);
    EXPECT_FALSE(queue.next_to_write());
}

TEST(OutgoingQueue, AnswerLargerThanTheBoundStillGoesIntoAnEmptyQueue) {
    OutgoingQueue queue(4);
    queue.open();
    EXPECT_EQ(queue.push_answer(frame("a long answer")), PushResult::StartWriter);
}

TEST(Token, QueryAndComparison) {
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
    EXPECT_FALSE(constant_time_equal("secret", "secret2"));
    EXPECT_FALSE(constant_time_equal("secret", ""));
    // An empty token in the query never matches a configured one.
    EXPECT_FALSE(carries_token("secret", std::nullopt, "/ws?token="));
    EXPECT_TRUE(carries_token("secret", "Bearer   secret ", "/ws"));
    EXPECT_FALSE(carries_token("secret", "Bearersecret", "/ws"));
}

}  // namespace
}  // namespace kavro::ws
