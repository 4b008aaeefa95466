#include "ws_server/broadcast_pacer.hpp"
#include "ws_server/deadline_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::ws {
namespace {

using namespace std::chrono_literals;
using Clock = BroadcastPacer::Clock;

Frame frame(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// A pacer on a hand-advanced clock: each pass takes `pass` of it and is recorded, and so is
// every timer the pacer asks for.
struct PacedRun {
    Clock::duration pass = 10us;
    std::size_t sessions = 20;
    Clock::time_point now{};
    std::vector<std::vector<std::string>> passes;
    std::vector<Clock::time_point> timers;
    BroadcastPacer pacer{[this](std::span<const Frame> frames) {
                             auto& texts = passes.emplace_back();
                             for (const auto& f : frames)
                                 texts.push_back(*f);
                             now += pass;
                             return sessions;
                         },
                         [this](Clock::time_point at) { timers.push_back(at); },
                         [this] { return now; },
                         PacerSettings{.paced_pass = 50us,
                                       .paced_sessions = 16,
                                       .share = 3,
                                       .max_pause = 1ms,
                                       .quiet_gap = 100us,
                                       .max_pending = 4}};
    using Passes = std::vector<std::vector<std::string>>;
};

TEST(BroadcastPacer, ShortPassesAndEventsApartAreNeverHeld) {
    PacedRun run;
    run.pacer.add(frame("a"));  // short passes, back to back
    run.pacer.add(frame("b"));
    run.pass = 200us;
    run.pacer.add(frame("c"));  // a long pass ...
    run.now += 150us;           // ... then quiet for longer than the gap
    run.sessions = 15;          // long passes to a few sessions, back to back
    run.pacer.add(frame("d"));
    run.pacer.add(frame("e"));
    run.pacer.add(frame("f"));
    EXPECT_EQ(run.passes, (PacedRun::Passes{{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}));
    EXPECT_TRUE(run.timers.empty());
}

TEST(BroadcastPacer, BurstAfterALongPassGathersUntilItsShareHasGoneBy) {
    PacedRun run;
    run.pass = 200us;
    const auto start = run.now;
    run.pacer.add(frame("a"));  // written at once; the next pass is due at start + 3 * 200 us
    run.now += 10us;
    run.pacer.add(frame("b"));
    run.pacer.add(frame("c"));
    EXPECT_EQ(run.passes, (PacedRun::Passes{{"a"}}));
    EXPECT_EQ(run.timers, (std::vector{start + 600us}));  // asked for once

    run.now = start + 500us;  // past the quiet gap, but the pause is not over
    run.pacer.add(frame("c2"));
    EXPECT_EQ(run.passes, (PacedRun::Passes{{"a"}}));

    run.now = start + 600us;
    run.pacer.on_timer();
    EXPECT_EQ(run.passes, (PacedRun::Passes{{"a"}, {"b", "c", "c2"}}));

    // The burst goes on: the next pause counts from this pass.
    run.pacer.add(frame("d"));
    EXPECT_EQ(run.timers.back(), start + 600us + 600us);
    // The bound ends a pause early, and the pass takes everything gathered.
    for (const char* f : {"e", "f", "g"})
        run.pacer.add(frame(f));
    EXPECT_EQ(run.passes.back(), (std::vector<std::string>{"d", "e", "f", "g"}));
    run.pacer.on_timer();  // late, and with nothing left to write
    EXPECT_EQ(run.passes.size(), 3u);
}

TEST(BroadcastPacer, FinishWritesWhatIsHeldAndLaterEventsAtOnce) {
    PacedRun run;
    run.pass = 200us;
    run.pacer.add(frame("a"));
    run.pacer.add(frame("b"));  // held
    run.pacer.finish();
    run.pacer.add(frame("c"));  // a burst, but finished
    EXPECT_EQ(run.passes, (PacedRun::Passes{{"a"}, {"b"}, {"c"}}));
}

TEST(BroadcastPacer, PauseHasACeiling) {
    PacedRun run;
    run.pass = 800us;  // three times that would be 2.4 ms
    const auto start = run.now;
    run.pacer.add(frame("a"));
    run.pacer.add(frame("b"));
    EXPECT_EQ(run.timers, (std::vector{start + 1ms}));
}

// Events added on one thread while held passes run on another: each arrives once, in order.
TEST(BroadcastPacer, HeldPassesOnTheirOwnThreadKeepTheOrder) {
    std::vector<std::string> written;  // only the thread of a pass touches it
    std::atomic<int> written_count = 0;
    std::atomic<int> held_passes = 0;
    std::shared_ptr<BroadcastPacer> pacer;
    std::optional<DeadlineThread> timer;
    timer.emplace("test-pacer", [&] {
        ++held_passes;
        pacer->on_timer();
    });
    pacer = std::make_shared<BroadcastPacer>(
        [&](std::span<const Frame> frames) {
            for (const auto& f : frames)
                written.push_back(*f);
            written_count += static_cast<int>(frames.size());
            std::this_thread::sleep_for(60us);  // a long pass: what follows is paced
            return std::size_t{100};
        },
        [&](Clock::time_point at) { timer->schedule(at); });
    constexpr int n = 2000;
    std::thread sender([&] {
        for (int i = 0; i < n; ++i)
            pacer->add(frame(std::to_string(i)));
    });
    sender.join();
    // The end of the burst is held: the timer, not finish(), writes it.
    const auto deadline = Clock::now() + 2s;
    while (written_count.load() < n && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    pacer->finish();
    timer.reset();  // a pass still running on it ends first
    ASSERT_EQ(written.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(written[i], std::to_string(i));
    EXPECT_GT(held_passes.load(), 0);
}

}  // namespace
}  // namespace kavro::ws
