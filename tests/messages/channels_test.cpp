#include "messages/command_channel.hpp"
#include "messages/event_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace kavro {
namespace {

using namespace std::chrono_literals;

TEST(CommandChannel, DeliversInOrderAndReportsEnds) {
    auto [tx, rx] = make_command_channel();
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(command::Pause{}));
    ASSERT_TRUE(tx2.send(command::Seek{Duration{1, 0}}));
    EXPECT_EQ(std::get<PlayerCommand>(rx.recv_timeout(10ms)), PlayerCommand(command::Pause{}));
    EXPECT_EQ(std::get<PlayerCommand>(rx.recv_timeout(10ms)),
              PlayerCommand(command::Seek{Duration{1, 0}}));
    EXPECT_TRUE(std::holds_alternative<RecvTimeout>(rx.recv_timeout(10ms)));
    { auto gone = std::move(tx); }
    { auto gone = std::move(tx2); }
    EXPECT_TRUE(std::holds_alternative<RecvDisconnected>(rx.recv_timeout(10ms)));
}

TEST(CommandChannel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = make_command_channel();
    { auto gone = std::move(rx); }
    auto r = tx.send(command::Exit{});
    ASSERT_FALSE(r);
    EXPECT_EQ(to_text(r.error()), "sending on a closed channel");
}

TEST(CommandChannel, CopyOfAMovedFromSenderIsClosed) {
    auto [tx, rx] = make_command_channel();
    auto moved = std::move(tx);
    CommandSender copy = tx;  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_FALSE(copy.send(command::Stop{}));
    copy = tx;
    EXPECT_FALSE(copy.send(command::Stop{}));
    { auto gone = std::move(moved); }
    EXPECT_TRUE(std::holds_alternative<RecvDisconnected>(rx.recv_timeout(10ms)));
}

// Receiver and last sender let go at the same moment: whichever goes last frees the queue, which
// the other must no longer touch (ASan and TSan see it when it does).
TEST(CommandChannel, EndsRacingFromBothSidesAreSafe) {
    for (int i = 0; i < 200; ++i) {
        auto [tx, rx] = make_command_channel();
        ASSERT_TRUE(tx.send(command::Stop{}));
        std::thread sender([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
        { auto gone = std::move(rx); }
        sender.join();
    }
}

TEST(CommandChannel, WaitEndsAsSoonAsACommandArrives) {
    auto [tx, rx] = make_command_channel();
    std::thread sender([tx = std::move(tx)] {
        std::this_thread::sleep_for(20ms);
        (void)tx.send(command::Stop{});
    });
    auto start = std::chrono::steady_clock::now();
    auto got = rx.recv_timeout(5000ms);
    EXPECT_TRUE(std::holds_alternative<PlayerCommand>(got));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    sender.join();
}

// A command queued without waking is there for a receiver that looks, and a receiver already
// asleep wakes when the wake is dropped, not at its timeout.
TEST(CommandChannel, UnwokenCommandIsQueuedAtOnceAndWakesTheReceiverLater) {
    auto [tx, rx] = make_command_channel();
    {
        auto wake = tx.send_unwoken(command::Pause{});
        ASSERT_TRUE(wake);
        EXPECT_EQ(std::get<PlayerCommand>(rx.recv_timeout(0ms)), PlayerCommand(command::Pause{}));
    }
    std::thread sender([tx = std::move(tx)] {
        auto wake = tx.send_unwoken(command::Stop{});
        std::this_thread::sleep_for(20ms);
    });
    auto start = std::chrono::steady_clock::now();
    auto got = rx.recv_timeout(5000ms);
    EXPECT_EQ(std::get<PlayerCommand>(got), PlayerCommand(command::Stop{}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    sender.join();
}

TEST(EventChannel, BlocksWhenFullAndDrainsBeforeClosing) {
    auto [tx, rx] = make_event_channel();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(tx.send(event::PlaybackPosition{Duration{0, 0}}));
    std::atomic<bool> sent{false};
    std::thread player([&, tx = std::move(tx)]() mutable {
        (void)tx.send(event::PlaybackStateChanged{PlaybackState::End});  // the 101st waits
        sent = true;
        auto gone = std::move(tx);  // closes behind the last event
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load());
    int received = 0;
    std::optional<PlayerEvent> last;
    while (auto ev = rx.receive_for(2000ms)) {
        ++received;
        last = std::move(ev);
    }
    player.join();
    EXPECT_EQ(received, 101);
    EXPECT_EQ(*last, PlayerEvent(event::PlaybackStateChanged{PlaybackState::End}));
    EXPECT_TRUE(rx.closed());
}

TEST(EventChannel, AwaitedFromACoroutine) {
    auto [tx, rx] = make_event_channel();
    boost::asio::io_context io;
    std::vector<PlayerEvent> got;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (auto ev = co_await rx.receive())
                got.push_back(std::move(*ev));
        },
        boost::asio::detached);
    std::thread player([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 250; ++i)
            (void)tx.send(event::PlaybackVolumeChanged{float(i)});
        auto gone = std::move(tx);
    });
    io.run();
    player.join();
    ASSERT_EQ(got.size(), 250u);
    EXPECT_EQ(got.back(), PlayerEvent(event::PlaybackVolumeChanged{249.0f}));
}

// A sender blocked on a full channel, events queued before the delivery is set and events
// sent while it is set all arrive once and in order; the ones after the guard is dropped queue.
TEST(EventChannel, InlineDeliveryKeepsTheOrderAcrossItsStartAndEnd) {
    auto [tx, rx] = make_event_channel();
    const auto volume = [](int i) { return PlayerEvent(event::PlaybackVolumeChanged{float(i)}); };
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(tx.send(volume(i)));
    std::vector<PlayerEvent> delivered;
    std::vector<std::thread::id> threads;
    std::thread player([&] {
        for (int i = 100; i < 200; ++i)  // the first of these waits for room
            ASSERT_TRUE(tx.send(volume(i)));
    });
    std::this_thread::sleep_for(20ms);
    {
        auto delivery = rx.deliver_on_sender_thread([&](const PlayerEvent& e) {
            delivered.push_back(e);
            threads.push_back(std::this_thread::get_id());
        });
        player.join();
    }
    ASSERT_EQ(delivered.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(delivered[i], volume(i));
    // The queued hundred were delivered by the caller, the rest by the sender.
    EXPECT_EQ(threads.front(), std::this_thread::get_id());
    EXPECT_NE(threads.back(), std::this_thread::get_id());

    ASSERT_TRUE(tx.send(volume(200)));
    EXPECT_EQ(rx.receive_for(1000ms), volume(200));
}

TEST(EventChannel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = make_event_channel();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(event::PlaybackError{"x"}));
}

}  // namespace
}  // namespace kavro
