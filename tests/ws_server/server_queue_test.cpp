// The server's writes to a full socket: events and pongs interleaved, a client that stops reading.
#include "server_fixture.hpp"

#include <thread>

namespace kavro::ws {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::ServerTest;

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

}  // namespace
}  // namespace kavro::ws
