/*
 * Drives broadcast_event and handle_player_events with in-memory sessions and checks what arrives
 * at each one and what gets logged. A session's canned SendOutcome decides whether the broadcast
 * keeps it in the SessionMap, and its recorded frames show how often it was tried. LogCapture is
 * built first in the broadcast tests so that it sees the records the calls under test write. The
 * task test adds a real io_context and a sending thread, because the channel's back-pressure needs
 * both ends running at once. The last test checks the form of the session ids by pattern.
 */
#include "ws_server/broadcast.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <regex>
#include <thread>

namespace kavro::ws {
namespace {

// Records the frames before it returns the canned outcome, so a session that reports a failure
// still shows that it was tried. The tests hold their own shared_ptr, which keeps the frames
// readable after the map has dropped the session.
class FakeSession : public SessionHandle {
  public:
    FakeSession(std::string id, SendOutcome outcome) : id_(std::move(id)), outcome_(outcome) {}
    const std::string& id() const override { return id_; }
    SendOutcome send_events(const EventRun& run) override {
        frames.insert(frames.end(), run.texts.begin(), run.texts.end());
        return outcome_;
    }
    void close_going_away() override {}
    std::vector<Frame> frames;

  private:
    std::string id_;
    SendOutcome outcome_;
};

const PlayerEvent paused = event::PlaybackStateChanged{PlaybackState::Paused};

TEST(Broadcast, SameFrameToEverySessionAndFailedOnesRemovedAfterThePass) {
    test::LogCapture log;
    SessionMap sessions;
    auto a = std::make_shared<FakeSession>("a", SendOutcome::Queued);
    auto b = std::make_shared<FakeSession>("b", SendOutcome::Queued);
    auto closed = std::make_shared<FakeSession>("closed", SendOutcome::Closed);
    auto slow = std::make_shared<FakeSession>("slow", SendOutcome::TooSlow);
    for (auto s : {a, b, closed, slow})
        sessions.insert(s);

    broadcast_event(paused, sessions);
    ASSERT_EQ(a->frames.size(), 1u);
    ASSERT_EQ(b->frames.size(), 1u);
    EXPECT_EQ(a->frames[0], b->frames[0]);  // one serialisation, shared
    EXPECT_EQ(*a->frames[0], R"({"event":{"state":"Paused","type":"PlaybackStateChanged"}})");
    // Four sessions went in; the ones answering Closed and TooSlow are gone after the pass.
    EXPECT_EQ(sessions.size(), 2u);
    EXPECT_EQ(log.count_containing("error Failed to send event to client closed: Closed"), 1u);
    EXPECT_EQ(
        log.count_containing("warning Closing WebSocket connection (id: slow): client too slow"),
        1u);

    broadcast_event(paused, sessions);  // the failed ones are not tried again
    EXPECT_EQ(closed->frames.size(), 1u);
    EXPECT_EQ(slow->frames.size(), 1u);
    // One frame from each pass, while the log still holds just the two records of the first.
    EXPECT_EQ(a->frames.size(), 2u);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(Broadcast, UnserialisableEventIsLoggedAndReachesNobody) {
    test::LogCapture log;
    SessionMap sessions;
    auto a = std::make_shared<FakeSession>("a", SendOutcome::Queued);
    sessions.insert(a);
    // The byte 0xff cannot occur in UTF-8, so the path has no JSON form and the event fails before
    // any session is offered a frame.
    broadcast_event(event::SourceInfoChanged{SourceInfo{"\xff", {}, {}, {}}}, sessions);
    EXPECT_TRUE(a->frames.empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("error Failed to serialize event: ")) << log.lines()[0];
}

TEST(Broadcast, TaskDeliversInChannelOrderAndEndsWhenThePlayerIsGone) {
    test::LogCapture log;
    auto sessions = std::make_shared<SessionMap>();
    auto a = std::make_shared<FakeSession>("a", SendOutcome::Queued);
    sessions->insert(a);
    auto [sender, receiver] = make_event_channel();

    boost::asio::io_context io;
    bool finished = false;
    boost::asio::co_spawn(io, handle_player_events(std::move(receiver), sessions),
                          [&](std::exception_ptr) { finished = true; });
    // The sender moves into the closure so that it dies with the thread. That closes the channel,
    // the task returns, and io.run() runs out of work; a sender kept alive in the test body would
    // leave the task waiting.
    std::thread player([sender = std::move(sender)] {
        // More than the channel holds: the sender waits while the task drains.
        for (std::uint64_t i = 0; i < 250; ++i) {
            ASSERT_TRUE(sender.send(event::PlaybackPosition{Duration{i, 0}}));
        }
    });
    io.run();
    // Joining has to come after io.run(): the thread blocks once the channel is full, and the task
    // that empties it runs inside io.run().
    player.join();
    EXPECT_TRUE(finished);
    ASSERT_EQ(a->frames.size(), 250u);
    // The position sent as Duration{i, 0} comes back as "secs":i, so frame 17 has to carry 17; a
    // lost, doubled or swapped event shows up as a mismatch.
    const std::regex secs(R"("secs":(\d+))");
    for (std::size_t i = 0; i < a->frames.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(*a->frames[i], m, secs));
        EXPECT_EQ(m[1], std::to_string(i));
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(SessionIds, RandomVersionFourCanonicalLowerCase) {
    // The third group starts with the version digit 4 and the fourth with 8, 9, a or b, the
    // variant bits of a random UUID. Upper-case hex digits fail the match.
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::string first = new_session_id();
    EXPECT_TRUE(std::regex_match(first, uuid_v4)) << first;
    EXPECT_NE(first, new_session_id());
}

}  // namespace
}  // namespace kavro::ws
