// The output controller's moves to another device: failures, withdrawn and slow opens, fades.
#include "controller_fixture.hpp"

namespace kavro::output {
namespace {

using namespace test_support;

TEST_F(OutputControllerTest, MovesToAnotherDeviceOrNamesTheOneThatDidNotOpen) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    auto move = [&](const std::string& name) {
        done = false;
        EXPECT_TRUE(output_->move_to(name, [&] {
            std::lock_guard lock(mutex);
            done = true;
            cv.notify_all();
        }));
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return done; }));
        lock.unlock();
        auto outcome = output_->take_move();
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(std::unexpected(OutputError{"no outcome"}));
    };

    auto moved = move("other");
    ASSERT_TRUE(moved.has_value()) << moved.error().to_text();
    EXPECT_EQ(*moved, "other");
    EXPECT_EQ(output_->name(), "other");

    auto failed = move("missing");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_text(), "Cannot open Fake device 'missing': no such fake device");
    // A name another backend claims goes to that backend (here, to a server that is not there).
    auto elsewhere = move("pulseaudio:sink");
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_TRUE(
        elsewhere.error().to_text().starts_with("Cannot open PulseAudio sink 'pulseaudio:sink': "))
        << elsewhere.error().to_text();
    EXPECT_EQ(output_->name(), "other");
    EXPECT_FALSE(output_->take_change().has_value());
    EXPECT_FALSE(renderer_.skipped.load());
}

// A device that takes long to open: the move is withdrawn, what it opens later is closed unused
// and never replaces the device in use, and another move can start at once.
// A shutdown with a move still opening on a device that does not answer: stop waits for the
// opening thread only within its bound (so that none is left inside the backend when it need
// not be), withdraws the move, and the stream opened late is closed unused.
TEST_F(OutputControllerTest, StopWaitsForAMoveStillOpeningWithinItsBound) {
    std::atomic<int> done_calls{0};
    const int alive = fake().streams.load();
    fake().opens_hang = true;
    ASSERT_TRUE(output_->move_to("slow", [&] { ++done_calls; }));
    auto t0 = Clock::now();
    EXPECT_TRUE(output_->stop_by(t0 + 150ms));
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 140ms);
    EXPECT_LT(waited, 400ms);
    const int opened_before = fake().opened.load();
    fake().opens_hang = false;
    for (int i = 0;
         i < 1000 && (fake().opened.load() == opened_before || fake().streams.load() != alive - 1);
         ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(fake().opened.load(), opened_before + 1);
    EXPECT_EQ(fake().streams.load(), alive - 1);  // the old one closed, the late one too
    EXPECT_EQ(done_calls.load(), 0);
    output_.reset();

    // An opening thread that ends in time is waited for, not the whole bound.
    auto opened = OutputController::open(fake_backend, "dev");
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE((*opened)->start(renderer_).has_value());
    fake().opens_hang = true;
    ASSERT_TRUE((*opened)->move_to("slow", [] {}));
    std::jthread answer([] {
        std::this_thread::sleep_for(50ms);
        fake().opens_hang = false;
    });
    t0 = Clock::now();
    EXPECT_TRUE((*opened)->stop_by(t0 + 2s));
    EXPECT_LT(Clock::now() - t0, 300ms);
}

TEST_F(OutputControllerTest, WithdrawnMoveClosesWhatItOpensLater) {
    std::atomic<int> done_calls{0};
    fake().opens_hang = true;
    ASSERT_TRUE(output_->move_to("slow", [&] { ++done_calls; }));
    EXPECT_FALSE(output_->move_to("other", [] {}));  // one at a time
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(output_->cancel_move());
    EXPECT_FALSE(output_->cancel_move());

    const int alive = fake().streams.load();
    const int opened = fake().opened.load();
    fake().opens_hang = false;
    for (int i = 0; i < 1000 && (fake().opened.load() == opened || fake().streams.load() != alive);
         ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(fake().opened.load(), opened + 1);
    EXPECT_EQ(fake().streams.load(), alive);
    EXPECT_EQ(output_->name(), "dev");
    EXPECT_FALSE(output_->take_move().has_value());
    EXPECT_EQ(done_calls.load(), 0);

    std::atomic<bool> moved{false};
    ASSERT_TRUE(output_->move_to("other", [&] { moved = true; }));
    for (int i = 0; i < 400 && !moved.load(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    auto outcome = output_->take_move();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->value_or("failed"), "other");
    EXPECT_FALSE(renderer_.skipped.load());
}

// Renders the frame number (from 1) on the left and 1 on the right, so that what a device
// played says which frame each one was and at what gain; fades over `fade` frames.
class FadedRenderer final : public Renderer {
  public:
    static constexpr std::uint64_t fade = 240;
    Controls controls() noexcept override {
        return Controls{.paused = false, .busy = true, .fade_frames = fade};
    }
    std::size_t render(std::span<float> chunk, std::uint64_t first_frame, bool) noexcept override {
        for (std::size_t i = 0; i < chunk.size() / 2; ++i) {
            chunk[2 * i] = static_cast<float>(first_frame + i + 1);
            chunk[2 * i + 1] = 1.0f;
        }
        return chunk.size() / 2;
    }
    void heard(std::uint64_t, bool, std::uint64_t) noexcept override {}
};

// A frame a device played: which one, at what gain (the priming silence left out).
struct PlayedFrame {
    std::uint64_t frame;
    float gain;
};
std::vector<PlayedFrame> heard_frames(Played& played) {
    std::lock_guard lock(played.mutex);
    std::vector<PlayedFrame> out;
    for (const auto& [left, right] : played.frames) {
        if (right > 0.0f) {
            out.push_back({static_cast<std::uint64_t>(std::lround(left / right)), right});
        }
    }
    return out;
}

// A move while playing: from a device that can take back what it queued, the old one fades
// out the very frames the new one fades in (equal power: the squared gains add up to one) and
// nothing else is played twice or lost; from one that cannot, the old one is cut and the new one
// fades in from the first frame not heard.
TEST(OutputControllerMove, FadesTheOldDeviceOutAndTheNewOneIn) {
    for (const OutputBackend* backend : {&device_rate_rewinding_backend, &device_rate_backend}) {
        const bool rewinds = backend == &device_rate_rewinding_backend;
        SCOPED_TRACE(rewinds ? "rewinds" : "cannot rewind");
        fake().reset();
        auto opened = OutputController::open(*backend, "dev");
        ASSERT_TRUE(opened.has_value());
        FadedRenderer renderer;
        ASSERT_TRUE((*opened)->start(renderer).has_value());
        auto played_count = [&](std::size_t stream) {
            std::lock_guard lock(fake().played_mutex);
            if (fake().played.size() <= stream) {
                return std::size_t{0};
            }
            std::lock_guard frames_lock(fake().played[stream]->mutex);
            return fake().played[stream]->frames.size();
        };
        ASSERT_TRUE(audio::testing::eventually([&] { return played_count(0) > 4800; }, 2s));
        std::atomic<bool> moved{false};
        ASSERT_TRUE((*opened)->move_to("other", [&] { moved = true; }));
        ASSERT_TRUE(audio::testing::eventually([&] { return moved.load(); }, 2s));
        auto outcome = (*opened)->take_move();
        ASSERT_TRUE(outcome && outcome->has_value());
        ASSERT_TRUE(audio::testing::eventually([&] { return played_count(1) > 4800; }, 2s));
        EXPECT_TRUE((*opened)->stop());

        const auto old_heard = heard_frames(*fake().played[0]);
        const auto new_heard = heard_frames(*fake().played[1]);
        ASSERT_GT(old_heard.size(), FadedRenderer::fade);
        ASSERT_GT(new_heard.size(), FadedRenderer::fade);
        for (const auto* side : {&old_heard, &new_heard}) {
            for (std::size_t i = 1; i < side->size(); ++i) {
                ASSERT_EQ((*side)[i].frame, (*side)[i - 1].frame + 1) << i;
            }
        }
        // The new one fades in over the fade, from the first frame it plays.
        for (std::size_t i = 0; i < new_heard.size(); ++i) {
            const float gain = new_heard[i].gain;
            if (i < FadedRenderer::fade) {
                EXPECT_LT(gain, 1.0f) << i;
                EXPECT_GE(gain, i > 0 ? new_heard[i - 1].gain : 0.0f) << i;
            } else {
                EXPECT_EQ(gain, 1.0f) << i;
            }
        }
        EXPECT_LT(new_heard.front().gain, 0.01f);
        const std::size_t unfaded = static_cast<std::size_t>(
            std::ranges::count_if(old_heard, [](const PlayedFrame& h) { return h.gain == 1.0f; }));
        if (rewinds) {
            // Its last frames fade out, and they are the first ones the new one plays.
            ASSERT_EQ(old_heard.size(), unfaded + FadedRenderer::fade);
            EXPECT_LT(old_heard.back().gain, 0.01f);
            EXPECT_EQ(new_heard.front().frame, old_heard[unfaded].frame);
            for (std::size_t i = 0; i < FadedRenderer::fade; ++i) {
                const float out = old_heard[unfaded + i].gain;
                const float in = new_heard[i].gain;
                EXPECT_NEAR(out * out + in * in, 1.0f, 1e-3f) << i;
            }
        } else {
            // Cut: the new one starts on the frame after the last one heard, a chunk either way.
            EXPECT_EQ(old_heard.size(), unfaded);
            const auto next = static_cast<std::int64_t>(old_heard.back().frame) + 1;
            EXPECT_NEAR(static_cast<double>(new_heard.front().frame), static_cast<double>(next),
                        240.0);
        }
    }
}

}  // namespace
}  // namespace kavro::output
