// The whole server in-process: run_server_thread with a fake player thread, driven by raw
// WebSocket clients over loopback.
#include "ws_server/server_thread.hpp"

#include "log_capture.hpp"
#include "raw_ws_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kavro::ws {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

// Answers PAUSE with a state event; a SEEK to N seconds makes it send N position events, paced
// like a busy player (bursts of 50, then a short rest); EXIT ends it.
void fake_player(CommandReceiver commands, EventSender events) {
    for (;;) {
        auto received = commands.recv_timeout(20ms);
        if (std::holds_alternative<RecvDisconnected>(received))
            return;
        auto* command = std::get_if<PlayerCommand>(&received);
        if (command == nullptr)
            continue;
        if (std::holds_alternative<command::Exit>(*command))
            return;
        if (std::holds_alternative<command::Pause>(*command)) {
            (void)events.send(event::PlaybackStateChanged{PlaybackState::Paused});
        } else if (auto* seek = std::get_if<command::Seek>(&*command)) {
            for (std::uint64_t i = 0; i < seek->position.secs; ++i) {
                (void)events.send(event::PlaybackPosition{Duration{i, 0}});
                if (i % 50 == 49)
                    std::this_thread::sleep_for(1ms);
            }
        }
    }
}

class ServerTest : public testing::Test {
  protected:
    virtual ServerConfig config() const { return {}; }

    void SetUp() override {
        auto [command_sender, command_receiver] = make_command_channel();
        auto [event_sender, event_receiver] = make_event_channel();
        player_ = std::thread(fake_player, std::move(command_receiver), std::move(event_sender));
        std::promise<std::uint16_t> bound;
        auto port = bound.get_future();
        ServerHooks hooks{[&bound](std::uint16_t p) { bound.set_value(p); }, stop_};
        server_ = std::thread([this, hooks, cfg = config(), commands = std::move(command_sender),
                               events = std::move(event_receiver)]() mutable {
            outcome_ =
                run_server_thread(std::move(commands), std::move(events), std::move(cfg), hooks);
        });
        ASSERT_EQ(port.wait_for(10s), std::future_status::ready);
        port_ = port.get();
    }
    void TearDown() override {
        stop_->request_stop();
        server_.join();
        player_.join();
        EXPECT_EQ(outcome_, server_thread_stopped);
    }

    // Waits (bounded) until the log holds `count` lines containing `part`.
    // Bounded at 20 s: a flood of events on a loaded machine (a sanitizer or a second build)
    // has taken over 5 s to fill a slow client's queue.
    bool wait_for_log(const std::string& part, std::size_t count = 1) {
        for (int i = 0; i < 2000; ++i) {
            if (log_.count_containing(part) >= count)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::unique_ptr<RawClient> connected() {
        auto client = std::make_unique<RawClient>(port_);
        EXPECT_EQ(client->upgrade(), 101);
        return client;
    }

    test::LogCapture log_;
    std::shared_ptr<StopSource> stop_ = std::make_shared<StopSource>();
    std::thread player_;
    std::thread server_;
    int outcome_ = -1;
    std::uint16_t port_ = 0;
};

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
        EXPECT_TRUE(client.http("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                        .starts_with("HTTP/1.1 405"));
    }
    {
        RawClient client(port_);
        std::string answer = client.http("GET /ws HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer;
    }
    struct Case {
        std::string headers;
        int status;
    };
    const Case cases[] = {
        {"Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n", 403},
        {"Host: 127.0.0.1\r\nOrigin: null\r\n", 403},
        {"Host: evil.example:80\r\n", 403},
        {"Host: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n", 101},
        {"Host: localhost\r\nOrigin: tauri://localhost\r\n", 101},
        {"Host: [::1]:80\r\n", 101},
    };
    for (const auto& c : cases) {
        RawClient client(port_);
        EXPECT_EQ(client.upgrade(c.headers), c.status) << c.headers;
    }
    EXPECT_EQ(log_.count_containing("warning Refused WebSocket handshake: "), 3u);
    EXPECT_EQ(log_.count_containing("Origin http://evil.example is not allowed"), 1u);
}

TEST_F(ServerTest, AnswersInOrderAndEventsReachEveryClient) {
    auto a = connected();
    auto b = connected();
    a->send_text(R"({"id":"1","command":"pause"})");
    a->send_text(R"({"id":"2","command":"SEEK","args":-5})");
    a->send_text(R"({"id":"3","command":"VOLUME","args":0.5})");
    EXPECT_EQ(a->read_answer(), R"({"id":"1","message":"Paused playback","status":"SUCCESS"})");
    EXPECT_EQ(a->read_answer(), R"({"id":"2","message":"Invalid seek position","status":"ERROR"})");
    EXPECT_EQ(a->read_answer(), R"({"message":"Set volume to 0.50","status":"SUCCESS"})");
    const std::string paused = R"({"event":{"state":"Paused","type":"PlaybackStateChanged"}})";
    auto event = b->read_frame();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload, paused);

    // Binary frames and pongs are not answered; a ping is.
    a->send_frame(2, "binary");
    a->send_frame(9, "are you there");
    auto pong = a->read_frame();
    while (pong && pong->opcode == 1)
        pong = a->read_frame();  // the paused event
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "are you there");

    a->send_text(R"({"command":"EXIT"})");
    EXPECT_EQ(a->read_answer(), R"({"id":null,"message":"Exit command sent","status":"SUCCESS"})");
    // The player is gone; the server still answers.
    std::optional<std::string> answer;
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
    EXPECT_EQ(reply->payload, std::string("\x0f\xa1", 2) + "host shutting down");
    EXPECT_FALSE(a->read_frame(1s));  // the server half-closes; the client then closes
    a.reset();
    ASSERT_TRUE(wait_for_log("WebSocket connection closed (id: "));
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
    EXPECT_EQ(log_.count_containing("WebSocket connection closed: "), 0u);
    auto b = connected();
    b->send_text(R"({"command":"PAUSE"})");
    EXPECT_EQ(b->read_answer(), R"({"id":null,"message":"Paused playback","status":"SUCCESS"})");
}

TEST_F(ServerTest, PipeliningClientThatReadsGetsEveryAnswerInOrder) {
    // Every PAUSE also makes the player send an event, so answers and events share the queue.
    constexpr int requests = 20000;
    auto client = connected();
    std::thread writer([&] {
        for (int i = 0; i < requests; ++i)
            client->send_text(R"({"id":")" + std::to_string(i) + R"(","command":"PAUSE"})");
    });
    int answered = 0;
    for (; answered < requests; ++answered) {
        auto answer = client->read_answer();
        if (answer != R"({"id":")" + std::to_string(answered) +
                          R"(","message":"Paused playback","status":"SUCCESS"})") {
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
    ASSERT_TRUE(wait_for_log("WebSocket connection established", 2));
    stop_->request_stop();
    for (auto* client : {a.get(), b.get()}) {
        auto frame = client->read_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, 8);
        EXPECT_EQ(frame->payload, std::string("\x03\xe9", 2) + "going away");
    }
}

// Events are written by the player's thread, pongs by the connection's own thread, onto one
// socket. With the socket full (a small receive buffer, read late) and both in flight, every
// frame still arrives whole and each kind in its order.
TEST_F(ServerTest, EventsAndPongsFromTwoThreadsArriveWholeAndInOrder) {
    // About 3.9 MB of events: more than the kernel buffers take for a client that does not read
    // (some 2.8 MB), less than that plus the server's queue.
    constexpr std::uint64_t positions = 50000;
    constexpr int pings = 300;
    RawClient client(port_, 4096);
    ASSERT_EQ(client.upgrade(), 101);
    client.send_text(R"({"command":"SEEK","args":)" + std::to_string(positions) + "}");
    // Pings keep coming while the events fill the socket and then the server's queue.
    for (int i = 0; i < pings; ++i) {
        client.send_frame(9, "ping " + std::to_string(i));
        std::this_thread::sleep_for(5ms);
    }
    std::uint64_t next_position = 0;
    int next_pong = 0;
    bool answered = false;
    while (next_position < positions || next_pong < pings || !answered) {
        auto frame = client.read_frame(2s);
        ASSERT_TRUE(frame) << "positions " << next_position << ", pongs " << next_pong;
        if (frame->opcode == 10) {
            ASSERT_EQ(frame->payload, "ping " + std::to_string(next_pong));
            ++next_pong;
        } else if (frame->payload.find("PlaybackPosition") != std::string::npos) {
            ASSERT_NE(frame->payload.find(R"("secs":)" + std::to_string(next_position) + "}"),
                      std::string::npos)
                << frame->payload;
            ++next_position;
        } else {
            ASSERT_EQ(frame->payload,
                      R"({"id":null,"message":"Seeking to 50000.00 seconds","status":"SUCCESS"})");
            answered = true;
        }
    }
    EXPECT_EQ(log_.count_containing("client too slow"), 0u);
}

TEST_F(ServerTest, ClientThatStopsReadingIsClosedWhileOthersKeepReceiving) {
    // Some 10.5 MB of event frames. The kernel alone takes about 2.8 MB for a loopback client
    // that does not read, then the server's queue its 4 MiB. Not much more than that, so that
    // the reading client would have to fall most of the flood behind to count as slow itself.
    constexpr std::uint64_t flood = 140000;
    RawClient slow(port_, 4096);
    ASSERT_EQ(slow.upgrade(), 101);
    auto fast = connected();
    fast->send_text(R"({"command":"SEEK","args":)" + std::to_string(flood) + "}");
    std::uint64_t received = 0;
    std::thread reader([&] {
        const auto count = [&](const test::WsFrame& frame) {
            received += frame.payload.find("PlaybackPosition") != std::string::npos;
        };
        // Events may come before the answer.
        ASSERT_TRUE(fast->read_answer(count));
        while (received < flood) {
            auto frame = fast->read_frame();
            ASSERT_TRUE(frame) << "after " << received << " events";
            count(*frame);
        }
    });
    const bool closed_as_slow = wait_for_log("client too slow");
    // The slow client reads again, at once (the server drops it if it has not taken its close
    // frame within 2 s): what was already on its way ends with the close frame.
    std::optional<test::WsFrame> last;
    while (auto frame = slow.read_frame(1s))
        last = frame;
    reader.join();
    EXPECT_EQ(received, flood);
    ASSERT_TRUE(closed_as_slow);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->opcode, 8);
    EXPECT_EQ(last->payload, std::string("\x03\xf0", 2) + "client too slow");
    EXPECT_TRUE(wait_for_log("WebSocket connection closed (id: "));
    // The fast client is still served.
    fast->send_text(R"({"command":"PAUSE"})");
    EXPECT_EQ(fast->read_answer(), R"({"id":null,"message":"Paused playback","status":"SUCCESS"})");
}

// A connection limit small enough to reach quickly; the real one only changes the number.
class SmallLimitsServerTest : public ServerTest {
  protected:
    ServerConfig config() const override {
        return ServerConfig{std::nullopt, ServerLimits{outgoing_queue_bytes, 4}};
    }
};

TEST_F(SmallLimitsServerTest, MessageSizeNestingAndConnectionLimits) {
    auto client = connected();
    const auto nested = [](std::size_t depth) {
        return R"({"command":"PAUSE","x":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    const std::string paused = R"({"id":null,"message":"Paused playback","status":"SUCCESS"})";
    // The object itself is the first level.
    client->send_text(nested(64));
    EXPECT_EQ(client->read_answer(), paused);
    client->send_text(nested(65));
    EXPECT_EQ(
        client->read_answer(),
        R"x({"id":null,"message":"Failed to parse JSON: Error(\"recursion limit exceeded\", )x"
        R"x(line: 1, column: 87)","status":"ERROR"})x");
    // A message of exactly the limit is read; one byte more closes the connection with 1009.
    const std::string padding = R"({"command":"PAUSE","pad":")";
    client->send_text(padding + std::string(65536 - padding.size() - 2, 'x') + "\"}");
    EXPECT_EQ(client->read_answer(), paused);
    client->send_text(padding + std::string(65536 - padding.size() - 1, 'x') + "\"}");
    auto close = client->read_frame();
    while (close && close->payload.starts_with(R"({"event")"))
        close = client->read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 8);
    EXPECT_EQ(close->payload.substr(0, 2), std::string("\x03\xf1", 2));
    client.reset();
    ASSERT_TRUE(wait_for_log("WebSocket connection closed (id: "));

    // Four sessions fill the server; the fifth connection is refused at once, the sessions are
    // untouched, and a place that frees up is taken again.
    auto a = connected();
    std::vector<std::unique_ptr<RawClient>> others;
    for (int i = 0; i < 3; ++i)
        others.push_back(connected());
    ASSERT_TRUE(wait_for_log("WebSocket connection established", 5));
    {
        RawClient refused(port_);
        EXPECT_TRUE(refused.http("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                        .starts_with("HTTP/1.1 503 Service Unavailable"));
    }
    a->send_text(R"({"command":"PAUSE"})");
    EXPECT_EQ(a->read_answer(), paused);
    others.pop_back();
    bool accepted = false;
    for (int i = 0; i < 200 && !accepted; ++i) {
        RawClient next(port_);
        accepted = next.upgrade() == 101;
        if (!accepted)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(accepted);
    EXPECT_EQ(log_.count_containing("Session limit of 4 reached"), 1u);
}

// A pool of pending connections small enough to fill, and a short deadline.
class PendingLimitsServerTest : public ServerTest {
  protected:
    static constexpr std::size_t pool = 256;
    ServerConfig config() const override {
        return ServerConfig{std::nullopt,
                            ServerLimits{outgoing_queue_bytes, max_sessions, pool, 400ms}};
    }
};

TEST_F(PendingLimitsServerTest, SilentConnectionsEndAtTheirDeadlineOrMakeRoomOldestFirst) {
    // Silent, or served the page over and over: both end at the deadline counted from the
    // accept. A session is not pending and stays.
    auto session = connected();
    RawClient silent(port_);
    RawClient page(port_);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(
            page.http("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").starts_with("HTTP/1.1 200"));
    }
    EXPECT_TRUE(silent.closed_by_server(3s));
    EXPECT_TRUE(page.closed_by_server(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
    session->send_text(R"({"command":"PAUSE"})");
    EXPECT_TRUE(session->read_answer());

    // A full pool drops its oldest connection for each new one, and nothing else.
    std::vector<std::unique_ptr<RawClient>> full;
    for (std::size_t i = 0; i < pool; ++i)
        full.push_back(std::make_unique<RawClient>(port_));
    RawClient newest(port_);
    EXPECT_TRUE(full[0]->closed_by_server(300ms));
    for (std::size_t i = 1; i < pool; ++i)
        EXPECT_FALSE(full[i]->closed_by_server(0ms)) << i;
    EXPECT_FALSE(newest.closed_by_server(0ms));
    EXPECT_EQ(log_.count_containing("Pending connection limit of 256 reached"), 1u);
}

// Twice as many silent sockets as the pool holds, each reconnected as soon as the server drops
// it: a real host's handshake still completes within a second, every time. The pool is large
// enough for the window between a host's accept and its handshake, which grows with the load.
TEST_F(PendingLimitsServerTest, RealHostGetsInWhileSilentSocketsReconnectInALoop) {
    constexpr std::size_t siege_sockets = 2 * pool;
    if (raise_descriptor_limit() < 4 * siege_sockets)
        GTEST_SKIP() << "too few descriptors";
    std::atomic<std::size_t> reconnects{0};
    // Bounded: it ends when the test does, at the latest after its rounds.
    std::jthread siege([&](std::stop_token stop) {
        std::vector<std::unique_ptr<RawClient>> sockets;
        for (std::size_t i = 0; i < siege_sockets; ++i)
            sockets.push_back(std::make_unique<RawClient>(port_));
        std::vector<pollfd> polled(siege_sockets);
        for (int round = 0; round < 100'000 && !stop.stop_requested(); ++round) {
            for (std::size_t i = 0; i < siege_sockets; ++i)
                polled[i] = pollfd{sockets[i]->fd(), POLLIN, 0};
            if (::poll(polled.data(), polled.size(), 10) <= 0)
                continue;
            for (std::size_t i = 0; i < siege_sockets; ++i) {
                if (polled[i].revents != 0 && sockets[i]->closed_by_server(0ms)) {
                    sockets[i] = std::make_unique<RawClient>(port_);
                    ++reconnects;
                }
            }
        }
    });
    for (int i = 0; i < 1000 && reconnects < 10 * siege_sockets; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(reconnects, 10 * siege_sockets);

    for (int host = 0; host < 20; ++host) {
        const auto start = std::chrono::steady_clock::now();
        RawClient client(port_);
        ASSERT_EQ(client.upgrade(), 101) << "host " << host;
        client.send_text(R"({"command":"PAUSE"})");
        EXPECT_TRUE(client.read_answer());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "host " << host;
    }
    const std::size_t during = reconnects;
    for (int i = 0; i < 100 && reconnects == during; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(reconnects, during);  // the siege went on all along
}

class TokenServerTest : public ServerTest {
  protected:
    ServerConfig config() const override { return ServerConfig{"s3cret+/=", {}}; }
};

TEST_F(TokenServerTest, UpgradeNeedsTheTokenInHeaderOrQuery) {
    struct Case {
        std::string target;
        std::string headers;
        int status;
    };
    const Case cases[] = {
        {"/ws", "", 401},
        {"/ws", "Authorization: Bearer wrong-guess\r\n", 401},
        {"/ws", "Authorization: Basic s3cret+/=\r\n", 401},
        {"/ws", "Authorization: Bearer s3cret+/\r\n", 401},
        {"/ws?token=wrong-guess", "", 401},
        {"/ws?token=s3cret%2B%2F%3D", "Authorization: Bearer wrong-guess\r\n", 101},
        {"/ws", "Authorization: Bearer s3cret+/=\r\n", 101},
        {"/ws", "authorization: bearer s3cret+/=\r\n", 101},
        {"/ws?a=1&token=s3cret%2B%2F%3D", "", 101},
    };
    for (const auto& c : cases) {
        RawClient client(port_);
        const std::string response = client.http(
            "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers +
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        ASSERT_GE(response.size(), 12u);
        EXPECT_EQ(std::stoi(response.substr(9, 3)), c.status) << c.target << " " << c.headers;
    }
    EXPECT_EQ(log_.count_containing("warning Refused WebSocket handshake: missing or wrong token"),
              5u);
    EXPECT_EQ(log_.count_containing("wrong-guess"), 0u);
    EXPECT_EQ(log_.count_containing("s3cret"), 0u);
    // The page needs no token.
    RawClient page(port_);
    EXPECT_TRUE(page.http("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace kavro::ws
