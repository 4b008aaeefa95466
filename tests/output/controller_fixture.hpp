// The output controller tests' fake backend: rows of the test's own, whose one fake stream plays
// at once, at the device rate or not at all, can take back what it holds or not, and fails,
// stalls or refuses to open when the test says so, so that loss, stall, reopen, re-rendering,
// priming and moves run without a sound server. The streams are opened on the test's thread, a
// move's opening thread or the writer thread reopening one, and used by the writer thread; the
// test reads what they played and counted under their own locks or atomics. Header-only.
#pragma once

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

namespace kavro::output::test_support {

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
inline FakeDevices& fake() {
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
inline constexpr std::int64_t no_take_back = -1;
// What a stream that holds counts as played (see Pace::Holds).
inline constexpr std::int64_t held_as_played = 480;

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

inline std::expected<std::vector<PlaybackDevice>, OutputError> list_fake() {
    return std::vector<PlaybackDevice>{{"dev", "Fake"}};
}

template <Pace pace, std::int64_t keeps = no_take_back>
inline constexpr OutputBackend fake_row{
    "fake", "Fake", "device", "dev", "", &open_fake<pace, keeps>, &list_fake};
inline constexpr const OutputBackend& fake_backend = fake_row<Pace::Instant>;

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

inline std::optional<OutputChange> wait_for_change(OutputDevice& output,
                                                   std::chrono::milliseconds limit) {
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

// Rows for the writer's and the moves' tests.
inline constexpr std::int64_t holding_keeps = 960;
inline constexpr const OutputBackend& rewinding_backend = fake_row<Pace::Holds, holding_keeps>;
inline constexpr const OutputBackend& dropping_backend = fake_row<Pace::Holds>;
inline constexpr const OutputBackend& device_rate_backend = fake_row<Pace::DeviceRate>;
// Keeps the next 5 ms when it takes back, as a sound server's stream does.
inline constexpr const OutputBackend& device_rate_rewinding_backend =
    fake_row<Pace::DeviceRate, 240>;

}  // namespace kavro::output::test_support
