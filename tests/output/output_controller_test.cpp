// The generic output controller on a backend row of the test's own, whose streams play at the
// device rate and fail, stall or refuse to open when the test says so: loss, stall, reopen and
// moves without a sound server.
#include "output/output_controller.hpp"
#include "output/pcm_stream.hpp"
#include "test_audio.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavro::output {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What every fake device does now; set by the test, read by the writer thread.
struct FakeDevices {
    std::atomic<bool> writes_fail{false};
    std::atomic<bool> stalled{false};
    std::atomic<bool> opens_fail{false};
    std::atomic<bool> opens_hang{false};  // an open waits until this is cleared (5 s at most)
    std::atomic<int> streams{0};          // alive now
    std::atomic<int> opened{0};           // ever
};
// A row is plain function pointers, so its streams find the test's settings here.
FakeDevices& fake() {
    static FakeDevices devices;
    return devices;
}

// Takes one chunk per 5 ms and plays it at once.
class FakeStream final : public PcmStream {
  public:
    FakeStream() {
        ++fake().streams;
        ++fake().opened;
    }
    ~FakeStream() override { --fake().streams; }
    FakeStream(const FakeStream&) = delete;
    FakeStream& operator=(const FakeStream&) = delete;
    const StreamFormat& format() const noexcept override { return format_; }
    OutputAbilities abilities() const noexcept override {
        return OutputAbilities{.holds_when_paused = true};
    }
    Status status() noexcept override { return state_; }
    std::optional<std::int64_t> delay() noexcept override { return 0; }
    StreamResult<std::size_t> room() noexcept override {
        const bool stuck = fake().stalled.load() && state_ == Status::Playing;
        return stuck ? 0 : format_.chunk_frames();
    }
    StreamResult<std::size_t> play(const float*, std::size_t frames) noexcept override {
        if (fake().writes_fail.load()) {
            return std::unexpected(StreamError{StreamFault::Lost, EIO});
        }
        if (state_ == Status::Idle) {
            state_ = Status::Ready;
        }
        return frames;
    }
    StreamResult<> start() noexcept override {
        state_ = Status::Playing;
        return {};
    }
    StreamResult<> pause(bool on) noexcept override {
        state_ = on ? Status::Paused : Status::Playing;
        return {};
    }
    void cancel() noexcept override { state_ = Status::Idle; }
    StreamResult<> recover(const StreamError& error) noexcept override {
        if (fake().writes_fail.load()) {
            return std::unexpected(error);
        }
        state_ = Status::Ready;
        return {};
    }
    bool wait_for_room(int wake_fd, int timeout_ms) noexcept override {
        pollfd fd{wake_fd, POLLIN, 0};
        const int limit = timeout_ms < 0 ? 5 : std::min(timeout_ms, 5);
        return ::poll(&fd, 1, limit) > 0 && (fd.revents & POLLIN) != 0;
    }
    std::string describe(const StreamError& error) const override {
        return "fake failure " + std::to_string(error.code);
    }

  private:
    StreamFormat format_{};
    Status state_ = Status::Idle;
};

std::expected<std::unique_ptr<PcmStream>, OutputError> open_fake(const std::string& name) {
    for (int i = 0; i < 1000 && fake().opens_hang.load(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    if (fake().opens_fail.load() || name == "missing") {
        return std::unexpected(OutputError{"no such fake device"});
    }
    return std::make_unique<FakeStream>();
}

std::expected<std::vector<PlaybackDevice>, OutputError> list_fake() {
    return std::vector<PlaybackDevice>{{"dev", "Fake"}};
}

constexpr OutputBackend fake_backend{"fake", "Fake", "device", "dev", "", &open_fake, &list_fake};

// Always has more to play; remembers how far it rendered and was heard.
class EndlessRenderer final : public Renderer {
  public:
    Controls controls() noexcept override { return Controls{0, 0, false, true}; }
    std::size_t render(std::span<float> chunk, std::uint64_t first_frame, bool) noexcept override {
        std::ranges::fill(chunk, 0.0f);
        // Never beyond the last frame rendered: the controller asks again, never skips ahead.
        if (first_frame > rendered) {
            skipped = true;
        }
        rendered = first_frame + chunk.size() / 2;
        return chunk.size() / 2;
    }
    void heard(std::uint64_t frame, bool, std::uint64_t) noexcept override { heard_frame = frame; }

    std::atomic<std::uint64_t> rendered{0};
    std::atomic<std::uint64_t> heard_frame{0};
    std::atomic<bool> skipped{false};
};

std::optional<OutputChange> wait_for_change(OutputDevice& output, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto change = output.take_change()) {
            return change;
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

class OutputControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake().writes_fail = false;
        fake().stalled = false;
        fake().opens_fail = false;
        fake().opens_hang = false;
        auto opened = OutputController::open(fake_backend, "dev");
        ASSERT_TRUE(opened.has_value()) << opened.error().to_text();
        output_ = std::move(*opened);
        ASSERT_TRUE(output_->start(renderer_).has_value());
        // Playing: the device has heard something.
        for (int i = 0; i < 200 && renderer_.heard_frame.load() == 0; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GT(renderer_.heard_frame.load(), 0u);
    }
    void TearDown() override {
        if (output_) {
            EXPECT_TRUE(output_->stop());
        }
    }

    EndlessRenderer renderer_;
    std::unique_ptr<OutputController> output_;
};

// A device that fails and one that stalls are both lost with the backend's text, and played on
// from the frame the listener last heard: one that failed once it reopens on the schedule, one
// that stalled on the same stream as soon as it takes frames again.
TEST_F(OutputControllerTest, LostDeviceIsReopenedAndPlaysOn) {
    struct Case {
        const char* what;
        std::atomic<bool>& fault;
        std::string lost_text;
        std::chrono::milliseconds earliest_loss;
        bool kept;
    };
    const Case cases[] = {
        {"failure", fake().writes_fail, "fake failure " + std::to_string(EIO), 0ms, false},
        {"stall", fake().stalled, "Connection timed out", 900ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake().opens_fail = true;
        const int opened = fake().opened.load();
        const auto faulted = Clock::now();
        c.fault = true;
        auto lost = wait_for_change(*output_, 3s);
        ASSERT_TRUE(lost.has_value());
        EXPECT_EQ(lost->kind, OutputChange::Kind::Lost);
        EXPECT_EQ(lost->text, c.lost_text);
        EXPECT_GE(Clock::now() - faulted, c.earliest_loss);
        const std::uint64_t heard_at_loss = renderer_.heard_frame.load();

        c.fault = false;
        const auto cleared = Clock::now();
        if (!c.kept) {
            std::this_thread::sleep_for(600ms);  // one attempt at least, which fails
            EXPECT_FALSE(output_->take_change().has_value());
            fake().opens_fail = false;
        }
        auto restored = wait_for_change(*output_, 2s);
        ASSERT_TRUE(restored.has_value());
        EXPECT_EQ(restored->kind, OutputChange::Kind::Restored);
        EXPECT_EQ(restored->text, "dev");
        // The 500 ms schedule, or the stream kept going on; with slack.
        EXPECT_LE(Clock::now() - cleared, c.kept ? 400ms : 1300ms);
        EXPECT_EQ(fake().opened.load() - opened, c.kept ? 0 : 1);
        for (int i = 0; i < 200 && renderer_.heard_frame.load() <= heard_at_loss; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GT(renderer_.heard_frame.load(), heard_at_loss);
    }
    EXPECT_FALSE(renderer_.skipped.load());
}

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

// Holds everything written (plays nothing), and takes back all of it but the first `kept`
// frames, as a stream behind a sound server takes back what its sink has not mixed yet. The
// first 480 it holds are the controller's priming silence, which its delay leaves out as if it
// had been played.
class HoldingStream final : public PcmStream {
  public:
    explicit HoldingStream(bool rewinds) : rewinds_(rewinds) {}
    const StreamFormat& format() const noexcept override { return format_; }
    OutputAbilities abilities() const noexcept override {
        return OutputAbilities{.holds_when_paused = true, .takes_back = rewinds_};
    }
    Status status() noexcept override { return state_; }
    std::optional<std::int64_t> delay() noexcept override {
        return std::max<std::int64_t>(held_.load() - 480, 0);
    }
    StreamResult<std::size_t> room() noexcept override {
        // Full once the priming silence is in as well: no room, which is no failure.
        return static_cast<std::size_t>(std::max<std::int64_t>(
            static_cast<std::int64_t>(format_.buffer_frames) - held_.load(), 0));
    }
    StreamResult<std::size_t> play(const float*, std::size_t frames) noexcept override {
        if (state_ == Status::Idle) {
            state_ = Status::Ready;
        }
        held_ += static_cast<std::int64_t>(frames);
        return frames;
    }
    StreamResult<> start() noexcept override {
        state_ = Status::Playing;
        return {};
    }
    StreamResult<> pause(bool) noexcept override { return {}; }
    void cancel() noexcept override {
        held_ = 0;
        state_ = Status::Idle;
        ++holding_drops;
    }
    std::int64_t take_back(std::int64_t frames) noexcept override {
        const std::int64_t taken = std::clamp<std::int64_t>(held_.load() - kept, 0, frames);
        held_ -= taken;
        return taken;
    }
    StreamResult<> recover(const StreamError& error) noexcept override {
        return std::unexpected(error);
    }
    bool wait_for_room(int wake_fd, int timeout_ms) noexcept override {
        pollfd fd{wake_fd, POLLIN, 0};
        return ::poll(&fd, 1, std::clamp(timeout_ms, 0, 5)) > 0 && (fd.revents & POLLIN) != 0;
    }
    std::string describe(const StreamError&) const override { return "holding"; }

    static constexpr std::int64_t kept = 960;
    static inline std::atomic<int> holding_drops{0};

  private:
    const bool rewinds_;
    StreamFormat format_{};
    Status state_ = Status::Idle;
    std::atomic<std::int64_t> held_{0};
};

std::expected<std::unique_ptr<PcmStream>, OutputError> open_holding(bool rewinds) {
    return std::make_unique<HoldingStream>(rewinds);
}
constexpr OutputBackend rewinding_backend{
    "rewinding", "Rewinding", "device",
    "dev",       "",          [](const std::string&) { return open_holding(true); },
    &list_fake};
constexpr OutputBackend dropping_backend{
    "dropping", "Dropping", "device",
    "dev",      "",         [](const std::string&) { return open_holding(false); },
    &list_fake};

// Renders on demand and has what the device holds rendered again when the test says so.
class RerenderingRenderer final : public Renderer {
  public:
    Controls controls() noexcept override { return Controls{0, epoch.load(), false, true}; }
    std::size_t render(std::span<float> chunk, std::uint64_t first_frame, bool) noexcept override {
        std::ranges::fill(chunk, 0.0f);
        if (epoch.load() > 0 && !again) {
            again = first_frame;
        }
        rendered = first_frame + chunk.size() / 2;
        return chunk.size() / 2;
    }
    void heard(std::uint64_t frame, bool, std::uint64_t plays_to) noexcept override {
        if (epoch.load() > 0 && !again) {
            running_after = plays_to > frame;
        }
    }

    std::atomic<std::uint64_t> epoch{0};
    std::atomic<std::uint64_t> rendered{0};
    std::optional<std::uint64_t> again;  // the first frame rendered after the epoch changed
    std::atomic<bool> running_after{false};
};

// What the device holds is rendered again: a stream that can take it back plays on from the
// first frame it could not; any other is dropped and everything is rendered again from the
// frame being heard.
TEST(OutputControllerRerender, TakesBackWhatTheStreamCanOrDropsIt) {
    for (const OutputBackend* backend : {&rewinding_backend, &dropping_backend}) {
        const bool rewinds = backend == &rewinding_backend;
        SCOPED_TRACE(backend->label);
        HoldingStream::holding_drops = 0;
        auto opened = OutputController::open(*backend, "dev");
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ((*opened)->abilities().takes_back, rewinds);
        RerenderingRenderer renderer;
        ASSERT_TRUE((*opened)->start(renderer).has_value());
        const std::uint64_t full = StreamFormat{}.buffer_frames;
        for (int i = 0; i < 400 && renderer.rendered.load() < full; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(renderer.rendered.load(), full);
        renderer.epoch = 1;
        (*opened)->wake();
        for (int i = 0; i < 400 && renderer.rendered.load() == full; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE((*opened)->stop());
        ASSERT_TRUE(renderer.again.has_value());
        EXPECT_EQ(*renderer.again, rewinds ? HoldingStream::kept - 480 : 0u);
        EXPECT_EQ(HoldingStream::holding_drops.load(), rewinds ? 0 : 1);
        EXPECT_EQ(renderer.running_after.load(), rewinds);
    }
}

// Plays at once what it is given, as FakeStream does, and counts the silent frames written
// after its last prepare before the first one that is not.
class PrimedStream final : public PcmStream {
  public:
    const StreamFormat& format() const noexcept override { return format_; }
    OutputAbilities abilities() const noexcept override {
        return OutputAbilities{.holds_when_paused = true};
    }
    Status status() noexcept override { return state_; }
    std::optional<std::int64_t> delay() noexcept override { return 0; }
    StreamResult<std::size_t> room() noexcept override { return format_.chunk_frames(); }
    StreamResult<std::size_t> play(const float* samples, std::size_t frames) noexcept override {
        if (state_ == Status::Idle) {
            state_ = Status::Ready;
            silence_first = 0;
            heard_audio = false;
            ++prepares;
        }
        for (std::size_t i = 0; i < frames && !heard_audio; ++i) {
            if (samples[i * format_.channels] != 0.0f) {
                heard_audio = true;
            } else {
                ++silence_first;
            }
        }
        return frames;
    }
    StreamResult<> start() noexcept override {
        state_ = Status::Playing;
        return {};
    }
    StreamResult<> pause(bool on) noexcept override {
        state_ = on ? Status::Paused : Status::Playing;
        return {};
    }
    void cancel() noexcept override { state_ = Status::Idle; }
    StreamResult<> recover(const StreamError& error) noexcept override {
        return std::unexpected(error);
    }
    bool wait_for_room(int wake_fd, int timeout_ms) noexcept override {
        pollfd fd{wake_fd, POLLIN, 0};
        return ::poll(&fd, 1, std::clamp(timeout_ms, 0, 5)) > 0 && (fd.revents & POLLIN) != 0;
    }
    std::string describe(const StreamError&) const override { return "primed"; }

    static inline std::atomic<int> prepares{0};
    static inline std::atomic<std::size_t> silence_first{0};
    static inline std::atomic<bool> heard_audio{false};

  private:
    StreamFormat format_{};
    Status state_ = Status::Idle;
};

constexpr OutputBackend primed_backend{
    "primed",
    "Primed",
    "device",
    "dev",
    "",
    [](const std::string&) -> std::expected<std::unique_ptr<PcmStream>, OutputError> {
        return std::make_unique<PrimedStream>();
    },
    &list_fake};

// Renders audio (never silence) and throws what the device holds away when the test says so.
class DiscardingRenderer final : public Renderer {
  public:
    Controls controls() noexcept override {
        return Controls{epoch.load(), 0, false, true, seek.load()};
    }
    std::size_t render(std::span<float> chunk, std::uint64_t, bool) noexcept override {
        std::ranges::fill(chunk, 0.5f);
        return chunk.size() / 2;
    }
    void heard(std::uint64_t, bool, std::uint64_t) noexcept override {}

    std::atomic<std::uint64_t> epoch{0};
    std::atomic<bool> seek{false};
};

// A freshly prepared device starts on priming silence, except after a seek in a stream that was
// playing, where the target follows the cut at once.
TEST(OutputControllerPriming, EveryPrepareButOneAfterASeekInAPlayingStream) {
    auto opened = OutputController::open(primed_backend, "dev");
    ASSERT_TRUE(opened.has_value());
    DiscardingRenderer renderer;
    PrimedStream::prepares = 0;
    ASSERT_TRUE((*opened)->start(renderer).has_value());
    const auto wait_for_audio = [](int prepares) {
        for (int i = 0; i < 400 && !(PrimedStream::prepares.load() == prepares &&
                                     PrimedStream::heard_audio.load());
             ++i) {
            std::this_thread::sleep_for(5ms);
        }
        return PrimedStream::prepares.load() == prepares && PrimedStream::heard_audio.load();
    };
    const std::size_t priming = StreamFormat{}.sample_rate / 100;  // 10 ms
    ASSERT_TRUE(wait_for_audio(1));
    EXPECT_EQ(PrimedStream::silence_first.load(), priming) << "the first start";
    struct Case {
        bool seek;
        std::size_t silence;
    };
    for (const Case c : {Case{true, 0}, Case{false, priming}, Case{true, 0}}) {
        SCOPED_TRACE(c.seek ? "seek" : "other discard");
        const int prepares = PrimedStream::prepares.load();
        renderer.seek = c.seek;
        ++renderer.epoch;
        (*opened)->wake();
        ASSERT_TRUE(wait_for_audio(prepares + 1));
        EXPECT_EQ(PrimedStream::silence_first.load(), c.silence);
    }
    EXPECT_TRUE((*opened)->stop());
}

// A sound server's stream as the writer sees it: it plays at the device rate what it was given,
// in order, and remembers every frame it played (the renderer below writes frame numbers as
// samples). The test stalls it: it plays nothing and has no room, while its delay runs down
// on its own clock, as a client library's estimate does between two reports. Let go on, it
// plays the time it lost at once, as a server's sink catches up, and runs dry.
class ServerStream final : public PcmStream {
  public:
    const StreamFormat& format() const noexcept override { return format_; }
    OutputAbilities abilities() const noexcept override {
        return OutputAbilities{.holds_when_paused = true};
    }
    Status status() noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        return ran_dry_ ? Status::RanDry : state_;
    }
    std::optional<std::int64_t> delay() noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        auto held = static_cast<std::int64_t>(queue_.size());
        if (stalled_) {
            held -= static_cast<std::int64_t>(frames_since(stalled_at_));
        }
        return std::max<std::int64_t>(held, 0);
    }
    StreamResult<std::size_t> room() noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        if (ran_dry_) {
            return std::unexpected(StreamError{StreamFault::RanDry});
        }
        return format_.buffer_frames - queue_.size();
    }
    StreamResult<std::size_t> play(const float* samples, std::size_t frames) noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        if (state_ == Status::Idle) {
            state_ = Status::Ready;
        }
        const std::size_t taken = std::min(frames, format_.buffer_frames - queue_.size());
        if (taken == 0) {
            return std::unexpected(StreamError{StreamFault::NoRoom});
        }
        for (std::size_t i = 0; i < taken; ++i) {
            queue_.push_back(static_cast<std::uint64_t>(samples[i * format_.channels]));
        }
        return taken;
    }
    StreamResult<> start() noexcept override { return pause(false); }
    StreamResult<> pause(bool on) noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        state_ = on ? Status::Paused : Status::Playing;
        played_at_ = Clock::now();
        return {};
    }
    void cancel() noexcept override {
        std::lock_guard lock(mutex_);
        queue_.clear();
        ran_dry_ = false;
        state_ = Status::Idle;
    }
    StreamResult<> recover(const StreamError& error) noexcept override {
        if (error.fault != StreamFault::RanDry) {
            return std::unexpected(error);
        }
        std::lock_guard lock(mutex_);
        ran_dry_ = false;
        state_ = Status::Ready;
        return {};
    }
    bool wait_for_room(int wake_fd, int timeout_ms) noexcept override {
        pollfd fd{wake_fd, POLLIN, 0};
        return ::poll(&fd, 1, std::clamp(timeout_ms, 0, 5)) > 0 && (fd.revents & POLLIN) != 0;
    }
    std::string describe(const StreamError& error) const override {
        return "server failure " + std::to_string(error.code);
    }

    void stall() {
        std::lock_guard lock(mutex_);
        play_locked();
        stalled_ = true;
        stalled_at_ = Clock::now();
    }
    void go_on() {
        std::lock_guard lock(mutex_);
        const std::uint64_t lost = frames_since(stalled_at_);
        stalled_ = false;
        for (std::uint64_t i = 0; i < lost && !queue_.empty(); ++i) {
            play_one_locked();
        }
        ran_dry_ = queue_.empty();
        played_at_ = Clock::now();
    }
    // Frames of the renderer's heard (played) so far, and whether they came one after another,
    // each once.
    std::uint64_t heard() {
        std::lock_guard lock(mutex_);
        play_locked();
        return last_;
    }
    bool in_order() {
        std::lock_guard lock(mutex_);
        return in_order_;
    }

  private:
    std::uint64_t frames_since(Clock::time_point t) const {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
        return static_cast<std::uint64_t>(us) * format_.sample_rate / 1'000'000;
    }
    void play_locked() {
        if (state_ != Status::Playing || stalled_ || ran_dry_) {
            return;
        }
        const std::uint64_t due = frames_since(played_at_);
        for (std::uint64_t i = 0; i < due && !queue_.empty(); ++i) {
            play_one_locked();
        }
        played_at_ += std::chrono::microseconds(due * 1'000'000 / format_.sample_rate);
        ran_dry_ = queue_.empty();
    }
    void play_one_locked() {
        // 0 is the writer's priming silence; the renderer's frame n is n + 1.
        if (const std::uint64_t frame = queue_.front(); frame != 0) {
            in_order_ = in_order_ && frame == last_ + 1;
            last_ = frame;
        }
        queue_.pop_front();
    }

    StreamFormat format_{};
    std::mutex mutex_;
    Status state_ = Status::Idle;
    std::deque<std::uint64_t> queue_;
    Clock::time_point played_at_{};
    bool ran_dry_ = false;
    bool stalled_ = false;
    Clock::time_point stalled_at_{};
    std::uint64_t last_ = 0;
    bool in_order_ = true;
};

// The stream the controller opened last; the test's only one.
std::atomic<ServerStream*> server_stream{nullptr};
constexpr OutputBackend server_backend{
    "server",
    "Server",
    "device",
    "dev",
    "",
    [](const std::string&) -> std::expected<std::unique_ptr<PcmStream>, OutputError> {
        auto s = std::make_unique<ServerStream>();
        server_stream = s.get();
        return s;
    },
    &list_fake};

// Renders frame numbers, and keeps the writer's last report of what was heard and how far the
// device plays on meanwhile: where a renderer's clock stands at any moment.
class NumberingRenderer final : public Renderer {
  public:
    Controls controls() noexcept override { return Controls{0, 0, false, true}; }
    std::size_t render(std::span<float> chunk, std::uint64_t first_frame, bool) noexcept override {
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<float>(first_frame + i / 2 + 1);
        }
        return chunk.size() / 2;
    }
    void heard(std::uint64_t frame, bool, std::uint64_t plays_to) noexcept override {
        std::lock_guard lock(mutex_);
        frame_ = frame;
        plays_to_ = plays_to;
        at_ = Clock::now();
    }
    // Where the listener stands by the renderer's clock, as a position is reported.
    std::uint64_t position() {
        std::lock_guard lock(mutex_);
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - at_).count();
        return std::min(frame_ + static_cast<std::uint64_t>(us) * 48 / 1000,
                        std::max(plays_to_, frame_));
    }

  private:
    std::mutex mutex_;
    std::uint64_t frame_ = 0;
    std::uint64_t plays_to_ = 0;
    Clock::time_point at_{};
};

// A sound server that hangs for two seconds and goes on: lost within the stall limit, its
// position never ahead of what it played by more than the device clock's trust and never going
// back, and once it goes on every frame is heard once, in order, without a reopen.
TEST(OutputControllerStall, AServerThatHangsAndGoesOnLosesNothing) {
    auto opened = OutputController::open(server_backend, "dev");
    ASSERT_TRUE(opened.has_value());
    OutputController& output = **opened;
    NumberingRenderer renderer;
    ASSERT_TRUE(output.start(renderer).has_value());
    ServerStream& stream = *server_stream.load();
    ASSERT_TRUE(audio::testing::eventually([&] { return stream.heard() > 48000 / 2; }, 2s));

    std::uint64_t last_position = 0;
    std::int64_t ahead = 0;  // the most the position ran ahead of what was played
    bool backwards = false;
    auto watch = [&](std::chrono::milliseconds span) {
        for (const auto until = Clock::now() + span; Clock::now() < until;) {
            const std::uint64_t position = renderer.position();
            ahead = std::max(ahead, static_cast<std::int64_t>(position) -
                                        static_cast<std::int64_t>(stream.heard()));
            backwards = backwards || position + 48 < last_position;  // 1 ms of rounding
            last_position = std::max(last_position, position);
            std::this_thread::sleep_for(2ms);
        }
    };
    const auto stalled = Clock::now();
    stream.stall();
    std::optional<OutputChange> lost;
    while (!lost && Clock::now() - stalled < 2s) {
        watch(10ms);
        lost = output.take_change();
    }
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->kind, OutputChange::Kind::Lost);
    EXPECT_EQ(lost->text, "Connection timed out");
    const auto loss_after = Clock::now() - stalled;
    EXPECT_GE(loss_after, 900ms);
    EXPECT_LE(loss_after, 1200ms);
    watch(std::chrono::duration_cast<std::chrono::milliseconds>(2s - loss_after));
    stream.go_on();
    const std::uint64_t played_at_once = stream.heard();
    watch(500ms);
    auto restored = output.take_change();
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->kind, OutputChange::Kind::Restored);
    EXPECT_LE(ahead, 48 * 220);  // the 200 ms the clock is trusted, and a little
    EXPECT_FALSE(backwards);
    EXPECT_TRUE(stream.in_order());
    EXPECT_GT(stream.heard(), played_at_once + 48 * 200);  // and on
    EXPECT_TRUE(output.stop());
}

// A device that plays at its rate and keeps what it played, frame by frame, as (left, right);
// with `rewinds` it takes back all it holds but the next 5 ms, as a sound server's stream does.
// What it played outlives it, for the test to read once the controller has closed it.
struct Played {
    std::mutex mutex;
    std::vector<std::pair<float, float>> frames;
};
class PlayingStream final : public PcmStream {
  public:
    PlayingStream(bool rewinds, std::shared_ptr<Played> played)
        : rewinds_(rewinds), played_(std::move(played)) {}
    const StreamFormat& format() const noexcept override { return format_; }
    OutputAbilities abilities() const noexcept override {
        return OutputAbilities{.holds_when_paused = true, .takes_back = rewinds_};
    }
    Status status() noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        return state_;
    }
    std::optional<std::int64_t> delay() noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        return static_cast<std::int64_t>(queue_.size());
    }
    StreamResult<std::size_t> room() noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        return format_.buffer_frames - queue_.size();
    }
    StreamResult<std::size_t> play(const float* samples, std::size_t frames) noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        if (state_ == Status::Idle) {
            state_ = Status::Ready;
        }
        const std::size_t taken = std::min(frames, format_.buffer_frames - queue_.size());
        for (std::size_t i = 0; i < taken; ++i) {
            queue_.emplace_back(samples[2 * i], samples[2 * i + 1]);
        }
        if (taken == 0) {
            return std::unexpected(StreamError{StreamFault::NoRoom});
        }
        return taken;
    }
    StreamResult<> start() noexcept override { return pause(false); }
    StreamResult<> pause(bool on) noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        state_ = on ? Status::Paused : Status::Playing;
        played_at_ = Clock::now();
        return {};
    }
    void cancel() noexcept override {
        std::lock_guard lock(mutex_);
        queue_.clear();
        state_ = Status::Idle;
    }
    std::int64_t take_back(std::int64_t frames) noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        const auto held = static_cast<std::int64_t>(queue_.size());
        const std::int64_t taken = std::clamp<std::int64_t>(held - 240, 0, frames);
        queue_.resize(queue_.size() - static_cast<std::size_t>(taken));
        return taken;
    }
    StreamResult<> recover(const StreamError& error) noexcept override {
        return std::unexpected(error);
    }
    bool wait_for_room(int wake_fd, int timeout_ms) noexcept override {
        pollfd fd{wake_fd, POLLIN, 0};
        return ::poll(&fd, 1, std::clamp(timeout_ms, 0, 5)) > 0 && (fd.revents & POLLIN) != 0;
    }
    std::string describe(const StreamError&) const override { return "playing"; }

  private:
    void play_locked() {
        if (state_ != Status::Playing) {
            return;
        }
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - played_at_);
        const auto due = static_cast<std::size_t>(us.count()) * format_.sample_rate / 1'000'000;
        std::lock_guard lock(played_->mutex);
        for (std::size_t i = 0; i < due && !queue_.empty(); ++i) {
            played_->frames.push_back(queue_.front());
            queue_.pop_front();
        }
        played_at_ += std::chrono::microseconds(due * 1'000'000 / format_.sample_rate);
    }

    const bool rewinds_;
    std::shared_ptr<Played> played_;
    StreamFormat format_{};
    std::mutex mutex_;
    Status state_ = Status::Idle;
    std::deque<std::pair<float, float>> queue_;
    Clock::time_point played_at_{};
};

// What each stream the playing rows opened played, in the order they were opened.
std::mutex played_mutex;
std::vector<std::shared_ptr<Played>> played_by_stream;
std::expected<std::unique_ptr<PcmStream>, OutputError> open_playing(bool rewinds) {
    auto played = std::make_shared<Played>();
    std::lock_guard lock(played_mutex);
    played_by_stream.push_back(played);
    return std::make_unique<PlayingStream>(rewinds, std::move(played));
}
constexpr OutputBackend playing_rewinding_backend{
    "playing", "Playing", "device",
    "dev",     "",        [](const std::string&) { return open_playing(true); },
    &list_fake};
constexpr OutputBackend playing_dropping_backend{
    "playing", "Playing", "device",
    "dev",     "",        [](const std::string&) { return open_playing(false); },
    &list_fake};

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
    for (const OutputBackend* backend : {&playing_rewinding_backend, &playing_dropping_backend}) {
        const bool rewinds = backend == &playing_rewinding_backend;
        SCOPED_TRACE(rewinds ? "rewinds" : "cannot rewind");
        {
            std::lock_guard lock(played_mutex);
            played_by_stream.clear();
        }
        auto opened = OutputController::open(*backend, "dev");
        ASSERT_TRUE(opened.has_value());
        FadedRenderer renderer;
        ASSERT_TRUE((*opened)->start(renderer).has_value());
        auto played_count = [&](std::size_t stream) {
            std::lock_guard lock(played_mutex);
            if (played_by_stream.size() <= stream) {
                return std::size_t{0};
            }
            std::lock_guard frames_lock(played_by_stream[stream]->mutex);
            return played_by_stream[stream]->frames.size();
        };
        ASSERT_TRUE(audio::testing::eventually([&] { return played_count(0) > 4800; }, 2s));
        std::atomic<bool> moved{false};
        ASSERT_TRUE((*opened)->move_to("other", [&] { moved = true; }));
        ASSERT_TRUE(audio::testing::eventually([&] { return moved.load(); }, 2s));
        auto outcome = (*opened)->take_move();
        ASSERT_TRUE(outcome && outcome->has_value());
        ASSERT_TRUE(audio::testing::eventually([&] { return played_count(1) > 4800; }, 2s));
        EXPECT_TRUE((*opened)->stop());

        const auto old_heard = heard_frames(*played_by_stream[0]);
        const auto new_heard = heard_frames(*played_by_stream[1]);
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
