// The generic output controller on backend rows of the test's own, whose one fake stream plays
// at once, at the device rate or not at all, can take back what it holds or not, and fails,
// stalls or refuses to open when the test says so: loss, stall, reopen, re-rendering, priming
// and moves without a sound server. The streams are opened on the test's thread, a move's
// opening thread or the writer thread reopening one, and used by the writer thread; the test
// reads what they played and counted under their own locks or atomics.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavro::output {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a fake stream played, frame by frame, as (left, right). It outlives the stream, for the
// test to read once the controller has closed it.
struct Played {
    std::mutex mutex;
    std::vector<std::pair<float, float>> frames;
};

class FakeStream;

// What every fake device does now; set by the test, read by the writer thread.
struct FakeDevices {
    std::atomic<bool> writes_fail{false};
    // A playing stream takes nothing and plays nothing while set; cleared, one that plays at
    // the device rate plays the time it lost at once, as a server's sink catches up.
    std::atomic<bool> stalled{false};
    std::atomic<bool> opens_fail{false};
    std::atomic<bool> opens_hang{false};     // an open waits until this is cleared (5 s at most)
    std::atomic<int> streams{0};             // alive now
    std::atomic<int> opened{0};              // ever
    std::atomic<FakeStream*> last{nullptr};  // the one opened last, while it lives
    // What each stream that plays at the device rate played, in the order they were opened.
    std::mutex played_mutex;
    std::vector<std::shared_ptr<Played>> played;

    void reset() {
        writes_fail = false;
        stalled = false;
        opens_fail = false;
        opens_hang = false;
        std::lock_guard lock(played_mutex);
        played.clear();
    }
};
// A row is plain function pointers, so its streams find the test's settings here.
FakeDevices& fake() {
    static FakeDevices devices;
    return devices;
}

enum class Pace {
    // Plays at once what it takes, a chunk of room at a time.
    Instant,
    // Plays what it holds at the device rate, in order, and runs dry when it has played it all.
    // Stalled, its delay runs down on its own clock all the same, as a client library's
    // estimate does between two reports.
    DeviceRate,
    // Plays nothing and takes whatever it is given, as a stream behind a sound server whose
    // sink has not mixed it yet. The first 480 frames it holds (the controller's priming
    // silence) count as played, as if its sink had mixed them already.
    Holds,
};
// A row's `keeps`: take_back() takes back all the stream holds but this many; no_take_back: it
// cannot.
constexpr std::int64_t no_take_back = -1;
// What a stream that holds counts as played (see Pace::Holds).
constexpr std::int64_t held_as_played = 480;

class FakeStream final : public PcmStream {
  public:
    FakeStream(Pace pace, std::int64_t keeps) : pace_(pace), keeps_(keeps) {
        if (pace_ == Pace::DeviceRate) {
            std::lock_guard lock(fake().played_mutex);
            fake().played.push_back(played_);
        }
        ++fake().streams;
        ++fake().opened;
        fake().last = this;
    }
    ~FakeStream() override {
        FakeStream* self = this;
        fake().last.compare_exchange_strong(self, nullptr);
        --fake().streams;
    }
    FakeStream(const FakeStream&) = delete;
    FakeStream& operator=(const FakeStream&) = delete;

    const StreamFormat& format() const noexcept override { return format_; }
    OutputAbilities abilities() const noexcept override {
        return OutputAbilities{.holds_when_paused = true, .takes_back = keeps_ != no_take_back};
    }
    Status status() noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        return ran_dry_ ? Status::RanDry : status_;
    }
    std::optional<std::int64_t> delay() noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        auto held = static_cast<std::int64_t>(queue_.size());
        if (pace_ == Pace::Holds) {
            held -= held_as_played;
        } else if (stalled_) {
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
        if (pace_ == Pace::Instant) {
            return stalled_ && status_ == Status::Playing ? 0 : format_.chunk_frames();
        }
        return format_.buffer_frames - std::min(queue_.size(), format_.buffer_frames);
    }
    StreamResult<std::size_t> play(const float* samples, std::size_t frames) noexcept override {
        if (fake().writes_fail.load()) {
            return std::unexpected(StreamError{StreamFault::Lost, EIO});
        }
        std::lock_guard lock(mutex_);
        play_locked();
        if (status_ == Status::Idle) {
            status_ = Status::Ready;
            ++readied;
            silence_first = 0;
            heard_audio = false;
        }
        const std::size_t taken = pace_ == Pace::DeviceRate
                                      ? std::min(frames, format_.buffer_frames - queue_.size())
                                      : frames;
        if (taken == 0) {
            return std::unexpected(StreamError{StreamFault::NoRoom});
        }
        for (std::size_t i = 0; i < taken; ++i) {
            const float left = samples[i * format_.channels];
            if (!heard_audio && left == 0.0f) {
                ++silence_first;
            } else {
                heard_audio = true;
            }
            if (pace_ != Pace::Instant) {
                queue_.emplace_back(left, samples[i * format_.channels + 1]);
            }
        }
        return taken;
    }
    StreamResult<> start() noexcept override { return pause(false); }
    StreamResult<> pause(bool on) noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        status_ = on ? Status::Paused : Status::Playing;
        played_at_ = Clock::now();
        return {};
    }
    void cancel() noexcept override {
        std::lock_guard lock(mutex_);
        queue_.clear();
        ran_dry_ = false;
        status_ = Status::Idle;
        ++cancels;
    }
    std::int64_t take_back(std::int64_t frames) noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        const auto held = static_cast<std::int64_t>(queue_.size());
        const std::int64_t taken = std::clamp<std::int64_t>(held - keeps_, 0, frames);
        queue_.resize(queue_.size() - static_cast<std::size_t>(taken));
        return taken;
    }
    StreamResult<> recover(const StreamError& error) noexcept override {
        if (error.fault != StreamFault::RanDry || fake().writes_fail.load()) {
            return std::unexpected(error);
        }
        std::lock_guard lock(mutex_);
        ran_dry_ = false;
        status_ = Status::Ready;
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

    // The last of the renderer's frames heard (their number is the left sample, 0 the priming
    // silence), and whether they came one after another, each once.
    std::uint64_t heard() {
        std::lock_guard lock(mutex_);
        play_locked();
        return last_;
    }
    bool in_order() {
        std::lock_guard lock(mutex_);
        return in_order_;
    }

    // Since the stream was last readied from idle: how often that was, the silent frames it
    // took before the first one that was not, and whether one was not.
    std::atomic<int> readied{0};
    std::atomic<std::size_t> silence_first{0};
    std::atomic<bool> heard_audio{false};
    std::atomic<int> cancels{0};

  private:
    std::uint64_t frames_since(Clock::time_point t) const {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
        return static_cast<std::uint64_t>(us) * format_.sample_rate / 1'000'000;
    }
    // Plays what is due by now, after seeing whether the test stalled it or let it go on.
    void play_locked() {
        if (const bool stalled = fake().stalled.load(); stalled != stalled_) {
            if (stalled) {
                play_due_locked();
                stalled_at_ = Clock::now();
            } else if (pace_ == Pace::DeviceRate) {
                const std::uint64_t lost = frames_since(stalled_at_);
                for (std::uint64_t i = 0; i < lost && !queue_.empty(); ++i) {
                    play_one_locked();
                }
                ran_dry_ = status_ == Status::Playing && queue_.empty();
                played_at_ = Clock::now();
            }
            stalled_ = stalled;
        }
        if (!stalled_) {
            play_due_locked();
        }
    }
    void play_due_locked() {
        if (pace_ != Pace::DeviceRate || status_ != Status::Playing || ran_dry_) {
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
        const auto frame = queue_.front();
        queue_.pop_front();
        {
            std::lock_guard lock(played_->mutex);
            played_->frames.push_back(frame);
        }
        if (const auto number = static_cast<std::uint64_t>(frame.first); number != 0) {
            in_order_ = in_order_ && number == last_ + 1;
            last_ = number;
        }
    }

    const Pace pace_;
    const std::int64_t keeps_;
    const std::shared_ptr<Played> played_ = std::make_shared<Played>();
    StreamFormat format_{};
    std::mutex mutex_;
    Status status_ = Status::Idle;
    std::deque<std::pair<float, float>> queue_;
    Clock::time_point played_at_{};
    bool ran_dry_ = false;
    bool stalled_ = false;
    Clock::time_point stalled_at_{};
    std::uint64_t last_ = 0;
    bool in_order_ = true;
};

template <Pace pace, std::int64_t keeps>
std::expected<std::unique_ptr<PcmStream>, OutputError> open_fake(const std::string& name) {
    for (int i = 0; i < 1000 && fake().opens_hang.load(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    if (fake().opens_fail.load() || name == "missing") {
        return std::unexpected(OutputError{"no such fake device"});
    }
    return std::make_unique<FakeStream>(pace, keeps);
}

std::expected<std::vector<PlaybackDevice>, OutputError> list_fake() {
    return std::vector<PlaybackDevice>{{"dev", "Fake"}};
}

template <Pace pace, std::int64_t keeps = no_take_back>
constexpr OutputBackend fake_row{"fake",    "Fake", "device", "dev", "", &open_fake<pace, keeps>,
                                 &list_fake};
constexpr const OutputBackend& fake_backend = fake_row<Pace::Instant>;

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
        fake().reset();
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

constexpr std::int64_t holding_keeps = 960;
constexpr const OutputBackend& rewinding_backend = fake_row<Pace::Holds, holding_keeps>;
constexpr const OutputBackend& dropping_backend = fake_row<Pace::Holds>;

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
        SCOPED_TRACE(rewinds ? "takes back" : "cancels");
        fake().reset();
        auto opened = OutputController::open(*backend, "dev");
        ASSERT_TRUE(opened.has_value());
        FakeStream& stream = *fake().last.load();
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
        const int cancels = stream.cancels.load();
        EXPECT_TRUE((*opened)->stop());
        ASSERT_TRUE(renderer.again.has_value());
        EXPECT_EQ(*renderer.again,
                  rewinds ? static_cast<std::uint64_t>(holding_keeps - held_as_played) : 0u);
        EXPECT_EQ(cancels, rewinds ? 0 : 1);
        EXPECT_EQ(renderer.running_after.load(), rewinds);
    }
}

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

// A device readied afresh from idle starts on priming silence, except after a seek in a stream that
// was playing, where the target follows the cut at once.
TEST(OutputControllerPriming, EveryStartFromIdleButOneAfterASeekInAPlayingStream) {
    fake().reset();
    auto opened = OutputController::open(fake_backend, "dev");
    ASSERT_TRUE(opened.has_value());
    FakeStream& stream = *fake().last.load();
    DiscardingRenderer renderer;
    ASSERT_TRUE((*opened)->start(renderer).has_value());
    const auto wait_for_audio = [&](int readied) {
        return audio::testing::eventually(
            [&] { return stream.readied.load() == readied && stream.heard_audio.load(); }, 2s);
    };
    const std::size_t priming = StreamFormat{}.sample_rate / 100;  // 10 ms
    ASSERT_TRUE(wait_for_audio(1));
    EXPECT_EQ(stream.silence_first.load(), priming) << "the first start";
    struct Case {
        bool seek;
        std::size_t silence;
    };
    for (const Case c : {Case{true, 0}, Case{false, priming}, Case{true, 0}}) {
        SCOPED_TRACE(c.seek ? "seek" : "other discard");
        const int readied = stream.readied.load();
        renderer.seek = c.seek;
        ++renderer.epoch;
        (*opened)->wake();
        ASSERT_TRUE(wait_for_audio(readied + 1));
        EXPECT_EQ(stream.silence_first.load(), c.silence);
    }
    EXPECT_TRUE((*opened)->stop());
}

constexpr const OutputBackend& device_rate_backend = fake_row<Pace::DeviceRate>;
// Keeps the next 5 ms when it takes back, as a sound server's stream does.
constexpr const OutputBackend& device_rate_rewinding_backend = fake_row<Pace::DeviceRate, 240>;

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
    fake().reset();
    auto opened = OutputController::open(device_rate_backend, "dev");
    ASSERT_TRUE(opened.has_value());
    OutputController& output = **opened;
    NumberingRenderer renderer;
    ASSERT_TRUE(output.start(renderer).has_value());
    FakeStream& stream = *fake().last.load();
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
    fake().stalled = true;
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
    fake().stalled = false;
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

// A sound server's stream behind ALSA's plugin: plays at the device rate once started, a
// quantum at a time, asks for more only when it ran dry (so that the writer takes it to hold
// more than it does), and, once it ran dry, holds what it is given until it is full again while
// still saying it plays.
class PrebufferStream final : public PcmStream {
  public:
    const StreamFormat& format() const noexcept override { return format_; }
    OutputAbilities abilities() const noexcept override {
        return OutputAbilities{.shows_progress_ms = 20};
    }
    bool plays_again_when_full() const noexcept override { return true; }
    Status status() noexcept override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::optional<std::int64_t> delay() noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        return static_cast<std::int64_t>(queue_.size());
    }
    StreamResult<std::size_t> room() noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        return writable_;
    }
    StreamResult<std::size_t> play(const float* samples, std::size_t frames) noexcept override {
        std::lock_guard lock(mutex_);
        play_locked();
        if (status_ == Status::Idle) {
            status_ = Status::Ready;
        }
        const std::size_t taken = std::min(frames, writable_);
        if (taken == 0) {
            return std::unexpected(StreamError{StreamFault::NoRoom});
        }
        for (std::size_t i = 0; i < taken; ++i) {
            queue_.push_back(samples[i * format_.channels]);
        }
        writable_ -= taken;
        if (holding_ && queue_.size() == format_.buffer_frames) {
            holding_ = false;
            played_at_ = Clock::now();
        }
        return taken;
    }
    StreamResult<> start() noexcept override {
        std::lock_guard lock(mutex_);
        status_ = Status::Playing;
        played_at_ = Clock::now();
        return {};
    }
    StreamResult<> pause(bool) noexcept override { return {}; }
    void cancel() noexcept override {
        std::lock_guard lock(mutex_);
        queue_.clear();
        writable_ = format_.buffer_frames;
        holding_ = false;
        status_ = Status::Idle;
    }
    StreamResult<> recover(const StreamError& error) noexcept override {
        return std::unexpected(error);
    }
    bool wait_for_room(int wake_fd, int timeout_ms) noexcept override {
        pollfd fd{wake_fd, POLLIN, 0};
        const int limit = timeout_ms < 0 ? 5 : std::min(timeout_ms, 5);
        return ::poll(&fd, 1, limit) > 0 && (fd.revents & POLLIN) != 0;
    }
    std::string describe(const StreamError&) const override { return "prebuffer"; }

    // The frames of audio (not silence) it played.
    static inline std::atomic<std::size_t> audio_played{0};

  private:
    void play_locked() {
        if (status_ != Status::Playing || holding_) {
            return;
        }
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - played_at_)
                .count();
        const auto cycles =
            static_cast<std::size_t>(us) * format_.sample_rate / 1'000'000 / quantum;
        for (std::size_t c = 0; c < cycles && !holding_; ++c) {
            // A cycle that finds less than a quantum plays what there is and runs it dry.
            holding_ = queue_.size() < quantum;
            for (std::size_t i = 0; i < quantum && !queue_.empty(); ++i) {
                audio_played += queue_.front() != 0.0f ? 1 : 0;
                queue_.pop_front();
            }
        }
        played_at_ += std::chrono::microseconds(cycles * quantum * 1'000'000 / format_.sample_rate);
        if (holding_) {
            writable_ = format_.buffer_frames - queue_.size();
        }
    }

    // The server's graph takes a quantum at a time, more than the writer keeps queued on
    // silence.
    static constexpr std::size_t quantum = 2048;
    StreamFormat format_{};
    std::mutex mutex_;
    Status status_ = Status::Idle;
    std::deque<float> queue_;
    std::size_t writable_ = StreamFormat{}.buffer_frames;
    Clock::time_point played_at_{};
    bool holding_ = false;
};

constexpr OutputBackend prebuffer_backend{
    "prebuffer",
    "Prebuffer",
    "device",
    "dev",
    "",
    [](const std::string&) -> std::expected<std::unique_ptr<PcmStream>, OutputError> {
        return std::make_unique<PrebufferStream>();
    },
    &list_fake};

// A track's first 100 ms, then (as from a decoder that fell behind) silence until the device
// ran dry, its last 5 ms behind that, then nothing but silence: the last ones reach a stream that
// ran dry in between.
class LateEndRenderer final : public Renderer {
  public:
    static constexpr std::uint64_t first = 4800;
    static constexpr std::uint64_t last = 240;
    Controls controls() noexcept override { return Controls{0, 0, false, true}; }
    std::size_t render(std::span<float> chunk, std::uint64_t first_frame,
                       bool pad) noexcept override {
        const std::size_t frames = chunk.size() / 2;
        std::size_t audio = 0;
        if (first_frame < first) {
            audio = std::min<std::size_t>(frames, first - first_frame);
        } else if (padded_ && late_ < last) {
            audio = std::min<std::size_t>(frames, last - late_);
            late_ += audio;
            end = first_frame + audio;
        }
        std::fill_n(chunk.begin(), audio * 2, 0.5f);
        if (!pad) {
            return audio;
        }
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(audio * 2), chunk.end(), 0.0f);
        // The writer pads a device that plays on only once it shows that it needs it.
        padded_ = true;
        return frames;
    }
    void heard(std::uint64_t frame, bool, std::uint64_t) noexcept override {
        heard_ = std::max(heard_.load(), frame);
    }
    std::atomic<std::uint64_t> heard_{0};
    // Past the last frame of audio, once it was rendered.
    std::atomic<std::uint64_t> end{0};

  private:
    std::size_t late_ = 0;
    bool padded_ = false;
};

// The end of a track that reaches a stream holding it until full is still played, and heard.
TEST(OutputControllerEnd, ATrackEndHeldByAStreamThatRanDryIsPlayedOut) {
    PrebufferStream::audio_played = 0;
    auto opened = OutputController::open(prebuffer_backend, "dev");
    ASSERT_TRUE(opened.has_value());
    LateEndRenderer renderer;
    ASSERT_TRUE((*opened)->start(renderer).has_value());
    EXPECT_TRUE(audio::testing::eventually(
        [&] { return renderer.end.load() > 0 && renderer.heard_.load() >= renderer.end.load(); },
        3s));
    EXPECT_EQ(PrebufferStream::audio_played.load(), LateEndRenderer::first + LateEndRenderer::last);
    EXPECT_TRUE((*opened)->stop());
}

}  // namespace
}  // namespace kavro::output