// The whole server in-process: the page, answers and events, close frames, fresh clients, stop.
#include "server_fixture.hpp"

#include <atomic>
#include <future>
#include <thread>

namespace kavro::ws {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::ServerTest;

// The refusal count at the end covers the whole test, so the plain GET of /ws must not log a
// refused handshake either. A new refused row in the table means raising that count.
TEST_F(ServerTest, PageRefusalsAndBrowserChecks) {
    EXPECT_EQ(
        log_.count_containing("Starting WebSocket server on 127.0.0.1:" + std::to_string(port_)),
        1u);
    {
        RawClient client(port_);
        std::string page = client.http("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
        EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);
        EXPECT_NE(page.find("<title>VORLUNE WebSocket Player</title>"), std::string::npos);
        // Same connection, kept alive.
        EXPECT_TRUE(client.http("GET /nothing HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404"));
        // Content-Length: 0 declares an empty body, so the server has nothing more to wait for
        // before it answers.
        EXPECT_TRUE(client.http("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                        .starts_with("HTTP/1.1 405"));
    }
    {
        // A request for the WebSocket path without the upgrade headers. Only the 4xx class is
        // checked, not the exact status.
        RawClient client(port_);
        std::string answer = client.http("GET /ws HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer;
    }
    struct Case {
        std::string headers;
        int status;
    };
    // The third row sends no Origin, so its Host alone gets it refused, while the last row shows
    // that a missing Origin is accepted. The fourth passes with an Origin port that is not the
    // server's.
    const Case cases[] = {
        {"Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n", 403},
        {"Host: 127.0.0.1\r\nOrigin: null\r\n", 403},
        {"Host: evil.example:80\r\n", 403},
        {"Host: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n", 101},
        {"Host: localhost\r\nOrigin: tauri://localhost\r\n", 101},
        {"Host: [::1]:80\r\n", 101},
    };
    for (const auto& c : cases) {
        // Each case needs its own connection: after a 101 the socket speaks WebSocket and can take
        // no second handshake.
        RawClient client(port_);
        EXPECT_EQ(client.upgrade(c.headers), c.status) << c.headers;
    }
    EXPECT_EQ(log_.count_containing("warning Refused WebSocket handshake: "), 3u);
    // The third row has the same name in its Host but sends no Origin, so one match is expected,
    // not two.
    EXPECT_EQ(log_.count_containing("Origin http://evil.example is not allowed"), 1u);
}

TEST_F(ServerTest, AnswersInOrderAndEventsReachEveryClient) {
    // Both clients connect before the first command, so that b is there when the paused event goes
    // out.
    auto a = connected();
    auto b = connected();
    // All three requests are sent before an answer is read, which puts their order to the test.
    // The lower-case "pause" gets the same answer as "PAUSE" does below.
    a->send_text(R"({"id":"1","command":"pause"})");
    a->send_text(R"({"id":"2","command":"SEEK","args":-5})");
    a->send_text(R"({"id":"3","command":"VOLUME","args":0.5})");
    EXPECT_EQ(a->read_answer(), R"({"id":"1","message":"Paused playback","status":"SUCCESS"})");
    EXPECT_EQ(a->read_answer(), R"({"id":"2","message":"Invalid seek position","status":"ERROR"})");
    EXPECT_EQ(a->read_answer(), R"({"message":"Set volume to 0.50","status":"SUCCESS"})");
    const std::string paused = R"({"event":{"state":"Paused","type":"PlaybackStateChanged"}})";
    // b has sent nothing, so no answer can precede the event and its first frame must be the event
    // itself.
    auto event = b->read_frame();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload, paused);

    // Binary frames and pongs are not answered; a ping is.
    a->send_frame(2, "binary");
    a->send_frame(9, "are you there");
    auto pong = a->read_frame();
    // The reads above may or may not have passed the paused event already, so text frames are
    // skipped until another kind comes. A failed read also ends the loop, and the assertion below
    // reports it.
    while (pong && pong->opcode == 1)
        pong = a->read_frame();  // the paused event
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "are you there");

    a->send_text(R"({"command":"EXIT"})");
    EXPECT_EQ(a->read_answer(), R"({"id":null,"message":"Exit command sent","status":"SUCCESS"})");
    // The player is gone; the server still answers.
    std::optional<std::string> answer;
    // The answer to EXIT can arrive before the player has stopped, so a PAUSE may still succeed at
    // first. It is retried up to 100 times, 10 ms apart, which adds up to about a second of sleep.
    for (int i = 0; i < 100; ++i) {
        a->send_text(R"({"command":"PAUSE"})");
        answer = a->read_answer();
        if (answer && answer->find("Failed") != std::string::npos)
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(answer, R"({"id":null,"message":"Failed to send pause command","status":"ERROR"})");
}

TEST_F(ServerTest, CloseFrameIsEchoedWithItsReason) {
    auto a = connected();
    ASSERT_TRUE(wait_for_log("WebSocket connection established (id: "));
    a->send_close(4001, "host shutting down");
    auto reply = a->read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, 8);
    // A close payload starts with its code as two bytes, high byte first: 0x0fa1 is 15 * 256 + 161
    // = 4001.
    EXPECT_EQ(reply->payload, std::string("\x0f\xa1", 2) + "host shutting down");
    EXPECT_FALSE(a->read_frame(1s));  // the server half-closes; the client then closes
    a.reset();
    ASSERT_TRUE(wait_for_log("WebSocket connection closed (id: "));
    // The copy is taken once the id line has been seen. If the reason line is missing, its
    // iterator is end(), which is not less than id_line, so the comparison below fails as it
    // should.
    const auto lines = log_.lines();
    auto reason_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find(
                   "WebSocket connection closed: code 4001, description \"host shutting "
                   "down\"") != std::string::npos;
    });
    auto id_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("WebSocket connection closed (id: ") != std::string::npos;
    });
    EXPECT_LT(reason_line, id_line);
}

TEST_F(ServerTest, DroppedConnectionIsSurvived) {
    {
        auto a = connected();
        ASSERT_TRUE(wait_for_log("WebSocket connection established"));
    }  // closed without a close frame
    ASSERT_TRUE(wait_for_log("WebSocket connection closed (id: "));
    // The line with a code and description is written before the id line, as the test above
    // checks, so after the wait a count of zero is final.
    EXPECT_EQ(log_.count_containing("WebSocket connection closed: "), 0u);
    auto b = connected();
    b->send_text(R"({"command":"PAUSE"})");
    EXPECT_EQ(b->read_answer(), R"({"id":null,"message":"Paused playback","status":"SUCCESS"})");
}

TEST_F(ServerTest, PipeliningClientThatReadsGetsEveryAnswerInOrder) {
    // Every PAUSE also makes the player send an event, so answers and events share the queue.
    constexpr int requests = 20000;
    auto client = connected();
    // Sending needs its own thread: if nobody read during 20000 requests, unread answers and
    // events would pile up on the server's side.
    std::thread writer([&] {
        for (int i = 0; i < requests; ++i)
            client->send_text(R"({"id":")" + std::to_string(i) + R"(","command":"PAUSE"})");
    });
    int answered = 0;
    for (; answered < requests; ++answered) {
        auto answer = client->read_answer();
        if (answer != R"({"id":")" + std::to_string(answered) +
                          R"(","message":"Paused playback","status":"SUCCESS"})") {
            // Not an ASSERT, which would return from the test with the writer still joinable, and
            // destroying a joinable std::thread terminates the program.
            ADD_FAILURE() << "answer " << answered << ": " << answer.value_or("(none)");
            break;
        }
    }
    writer.join();
    EXPECT_EQ(answered, requests);
    EXPECT_EQ(log_.count_containing("client too slow"), 0u);
}

// Every event reaches every client, the first one after a crowd of fresh connections included
// (a lost writer wake-up shows as one client short of a frame). Rounds of fresh clients, each
// taking a state event and a burst of position events; every read is bounded.
TEST_F(ServerTest, EveryEventReachesEveryFreshlyConnectedClient) {
    constexpr int rounds = 8;
    constexpr std::size_t clients_per_round = 60;
    constexpr std::uint64_t positions = 30;
    const std::string paused = R"({"event":{"state":"Paused","type":"PlaybackStateChanged"}})";
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (std::size_t i = 0; i < clients_per_round; ++i)
            clients.push_back(connected());
        // The whole round is connected before the first command, so each client is owed the same
        // 31 frames: one paused event and positions 0 to 29. Client 0 also gets two answers, which
        // match neither branch below and are skipped.
        clients[0]->send_text(R"({"command":"PAUSE"})");
        clients[0]->send_text(R"({"command":"SEEK","args":)" + std::to_string(positions) + "}");
        for (std::size_t i = 0; i < clients.size(); ++i) {
            std::uint64_t next_position = 0;
            bool got_paused = false;
            while (!got_paused || next_position < positions) {
                auto frame = clients[i]->read_frame(2s);
                ASSERT_TRUE(frame) << "round " << round << ", client " << i << ": paused "
                                   << got_paused << ", positions " << next_position;
                if (frame->payload == paused) {
                    got_paused = true;
                } else if (frame->payload.find("PlaybackPosition") != std::string::npos) {
                    // The closing brace makes the number match whole: "secs":1} is not found in
                    // "secs":10}. As the expected position moves by one each time, a lost,
                    // repeated or swapped event fails here.
                    ASSERT_NE(
                        frame->payload.find(R"("secs":)" + std::to_string(next_position) + "}"),
                        std::string::npos)
                        << frame->payload;
                    ++next_position;
                }
            }
        }
    }
}

TEST_F(ServerTest, StopClosesEveryClientWithGoingAway) {
    auto a = connected();
    auto b = connected();
    // Both connections must be established before the stop, or one might still be in its handshake
    // and get no close frame.
    ASSERT_TRUE(wait_for_log("WebSocket connection established", 2));
    stop_->request_stop();
    for (auto* client : {a.get(), b.get()}) {
        auto frame = client->read_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, 8);
        // 0x03e9 is 3 * 256 + 233 = 1001, the standard WebSocket close code for an endpoint that
        // is going away.
        EXPECT_EQ(frame->payload, std::string("\x03\xe9", 2) + "going away");
    }
}

}  // namespace
}  // namespace kavro::ws
