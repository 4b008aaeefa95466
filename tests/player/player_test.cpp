#include "player/player.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace kavro {
namespace {

using namespace std::chrono_literals;

// Health changes a test makes the device report.
struct Changes {
    std::mutex mutex;
    std::deque<audio::OutputChange> queue;
    void push(audio::OutputChange change) {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(change));
    }
};

// Plays on its own thread, five times faster than real time, and throws the audio away.
class FastDevice final : public audio::OutputDevice {
  public:
    explicit FastDevice(std::shared_ptr<Changes> changes) : changes_(std::move(changes)) {}
    ~FastDevice() override { stop(); }
    audio::StreamFormat format() const override { return {}; }
    std::expected<void, audio::OutputError> start(audio::Renderer& renderer) override {
        running_ = true;
        thread_ = std::thread([this, &renderer] {
            std::vector<float> chunk(format().chunk_samples());
            std::uint64_t written = 0;
            audio::Controls seen;
            while (running_) {
                const audio::Controls c = renderer.controls();
                const bool discard = c.discard_epoch != seen.discard_epoch;
                seen = c;
                if (discard)
                    renderer.heard(written, true, false);
                if (!c.paused)
                    written += renderer.render(chunk, written, true);
                renderer.heard(written, false, false);
                std::this_thread::sleep_for(1ms);
            }
        });
        return {};
    }
    void wake() noexcept override {}
    bool stop() override {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
        return true;
    }
    std::optional<audio::OutputChange> take_change() override {
        std::lock_guard lock(changes_->mutex);
        if (changes_->queue.empty())
            return std::nullopt;
        auto change = std::move(changes_->queue.front());
        changes_->queue.pop_front();
        return change;
    }

  private:
    const std::shared_ptr<Changes> changes_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class PlayerLoop : public ::testing::Test {
  protected:
    void start(bool with_device = true) {
        auto [ctx, crx] = make_command_channel();
        auto [etx, erx] = make_event_channel();
        commands_.emplace(std::move(ctx));
        events_.emplace(std::move(erx));
        thread_ =
            std::thread([this, with_device, crx = std::move(crx), etx = std::move(etx)]() mutable {
                result_ = run_player(
                    std::move(crx), std::move(etx),
                    [with_device, changes = changes_]()
                        -> std::expected<std::unique_ptr<audio::OutputDevice>, audio::OutputError> {
                        if (!with_device)
                            return std::unexpected(audio::OutputError{"No such device"});
                        return std::make_unique<FastDevice>(changes);
                    });
            });
    }
    void TearDown() override {
        if (commands_)
            (void)commands_->send(command::Exit{});
        if (thread_.joinable())
            thread_.join();
    }
    void send(PlayerCommand c) { ASSERT_TRUE(commands_->send(std::move(c))); }
    PlayerEvent next() {
        auto ev = events_->receive_for(5000ms);
        EXPECT_TRUE(ev.has_value());
        return ev.value_or(event::PlaybackError{"<no event>"});
    }

    const std::shared_ptr<Changes> changes_ = std::make_shared<Changes>();
    std::optional<CommandSender> commands_;
    std::optional<EventReceiver> events_;
    std::thread thread_;
    std::expected<void, PlayerFault> result_;
};

PlayerEvent state(PlaybackState s) {
    return event::PlaybackStateChanged{s};
}

TEST_F(PlayerLoop, CommandsWithNothingLoaded) {
    start();
    send(command::Pause{});
    EXPECT_EQ(next(), state(PlaybackState::Stopped));
    send(command::Resume{});
    EXPECT_EQ(next(), state(PlaybackState::Stopped));
    send(command::Seek{Duration{5, 0}});
    EXPECT_EQ(next(),
              PlayerEvent(event::PlaybackError{"Cannot seek when stopped or sink is empty."}));
    send(command::GetPosition{});
    EXPECT_EQ(next(), PlayerEvent(event::PlaybackPosition{Duration{}}));
    send(command::Stop{});
    EXPECT_EQ(next(), state(PlaybackState::Stopped));
    // No play command yet: no End and no periodic reports.
    EXPECT_FALSE(events_->receive_for(300ms).has_value());
}

TEST_F(PlayerLoop, VolumeIsClampedBelowOnly) {
    start();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (auto [in, out] : {std::pair{-1.0f, 0.0f},
                           {nan, 0.0f},
                           {-0.0f, 0.0f},
                           {3.0f, 3.0f},
                           {inf, inf},
                           {0.5f, 0.5f}}) {
        send(command::SetVolume{in});
        auto ev = next();
        auto* v = std::get_if<event::PlaybackVolumeChanged>(&ev);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->volume, out);
        EXPECT_FALSE(std::signbit(v->volume));
    }
}

TEST_F(PlayerLoop, MissingFileGivesErrorStoppedEnd) {
    start();
    send(command::Play{"/nonexistent/a.opus", {}, false});
    EXPECT_EQ(next(),
              PlayerEvent(event::PlaybackError{
                  "Failed to open Opus file /nonexistent/a.opus: No such file or directory"}));
    EXPECT_EQ(next(), state(PlaybackState::Stopped));
    EXPECT_EQ(next(), state(PlaybackState::End));
    EXPECT_FALSE(events_->receive_for(300ms).has_value());
}

TEST_F(PlayerLoop, ExitEndsTheThreadWithoutEventsAndClosesTheChannel) {
    start();
    send(command::Exit{});
    thread_.join();
    EXPECT_TRUE(result_.has_value());
    EXPECT_FALSE(events_->receive_for(100ms).has_value());
    EXPECT_TRUE(events_->closed());
    EXPECT_FALSE(commands_->send(command::Pause{}).has_value());
}

TEST_F(PlayerLoop, EachLossOfTheDeviceIsOneErrorAndItsReturnNone) {
    using Kind = audio::OutputChange::Kind;
    changes_->push({Kind::Lost, "Input/output error"});
    changes_->push({Kind::Restored, "default"});
    changes_->push({Kind::Lost, "Connection timed out"});
    start();
    EXPECT_EQ(next(), PlayerEvent(event::PlaybackError{"Audio output lost: Input/output error"}));
    EXPECT_EQ(next(), PlayerEvent(event::PlaybackError{"Audio output lost: Connection timed out"}));
    EXPECT_FALSE(events_->receive_for(300ms).has_value());
}

TEST_F(PlayerLoop, NoDeviceSendsOneErrorAndEnds) {
    start(false);
    thread_.join();
    EXPECT_EQ(next(), PlayerEvent(event::PlaybackError{
                          "Failed to initialize audio output stream: No such device"}));
    EXPECT_FALSE(events_->receive_for(100ms).has_value());
    EXPECT_TRUE(events_->closed());
    EXPECT_FALSE(commands_->send(command::Pause{}).has_value());
}

TEST_F(PlayerLoop, ClosedCommandChannelEndsTheLoop) {
    start();
    commands_.reset();
    thread_.join();
    EXPECT_TRUE(result_.has_value());
}

}  // namespace
}  // namespace kavro
