// The server's limits on messages, sessions and pending connections, and its token.
#include "server_fixture.hpp"

#include <atomic>
#include <thread>

namespace kavro::ws {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::ServerTest;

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
