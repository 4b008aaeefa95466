// Test doubles for the audio layer: the one fake output device of the unit tests, whose chunks
// are rendered when the test says so or by a thread of its own, and in-memory sources with a
// probe the test can watch from its own thread.
#pragma once

#include "audio/source.hpp"
#include "output/output_device.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavro {

inline void PrintTo(const Duration& d, std::ostream* os) {
    *os << d.secs << "s+" << d.nanos << "ns";
}

}  // namespace kavro

namespace kavro::audio::testing {

// Serves the renderer on the caller's thread, one pump() at a time, like the writer thread of a
// device that plays every frame the moment it is written, or holds the last `queued` frames when
// a test sets it. A test that never pumps plays a device that hangs; one that has it play_freely()
// plays a device whose own thread pumps from start() to stop(). Health changes and moves are the
// test's to script.
class TestOutput final : public output::OutputDevice {
  public:
    explicit TestOutput(output::StreamFormat format = {}, bool seamless = true)
        : format_(format), seamless_(seamless) {}
    ~TestOutput() override { end_free_play(); }

    // Set up before the device is handed over.
    // From start() on, a thread of its own pumps one chunk every `period` until stop(): with 5 ms
    // chunks and the default period, a device five times faster than real time.
    TestOutput& play_freely(std::chrono::microseconds period = std::chrono::milliseconds(1)) {
        free_period_ = period;
        return *this;
    }
    TestOutput& named(std::string name) {
        name_ = std::move(name);
        return *this;
    }

    output::StreamFormat format() const override { return format_; }
    output::OutputAbilities abilities() const override {
        return output::OutputAbilities{.holds_when_paused = true, .takes_back = seamless_};
    }
    std::string name() const override { return name_; }
    std::expected<void, output::OutputError> start(output::Renderer& renderer) override {
        {
            std::lock_guard lock(mutex_);
            renderer_ = &renderer;
        }
        if (free_period_.count() > 0 && !free_thread_.joinable()) {
            free_playing_ = true;
            free_thread_ = std::thread([this] {
                while (free_playing_) {
                    pump();
                    std::this_thread::sleep_for(free_period_);
                }
            });
        }
        return {};
    }
    void wake() noexcept override { wakes_.fetch_add(1); }
    bool stop() override {
        end_free_play();
        std::lock_guard lock(mutex_);
        renderer_ = nullptr;
        stop_calls_ += 1;
        return true;
    }

    // Health changes take_change() hands out, oldest first.
    void push_change(output::OutputChange change) {
        std::lock_guard lock(mutex_);
        changes_.push_back(std::move(change));
    }
    std::optional<output::OutputChange> take_change() override {
        std::lock_guard lock(mutex_);
        if (changes_.empty())
            return std::nullopt;
        output::OutputChange change = std::move(changes_.front());
        changes_.pop_front();
        return change;
    }

    // A move opens nothing: it is under way until the test finishes it.
    bool move_to(const std::string& name, std::function<void()>) override {
        std::lock_guard lock(mutex_);
        moves_.push_back(name);
        return true;
    }
    std::optional<std::expected<std::string, output::OutputError>> take_move() override {
        std::lock_guard lock(mutex_);
        return std::exchange(move_outcome_, std::nullopt);
    }
    bool cancel_move() override {
        std::lock_guard lock(mutex_);
        cancels_ += 1;
        return cancellable_;
    }
    void finish_move(std::expected<std::string, output::OutputError> outcome) {
        std::lock_guard lock(mutex_);
        move_outcome_ = std::move(outcome);
    }
    // From now on a move has opened its device already: cancel_move() is refused.
    void refuse_cancels() {
        std::lock_guard lock(mutex_);
        cancellable_ = false;
    }
    std::vector<std::string> moves() {
        std::lock_guard lock(mutex_);
        return moves_;
    }
    int cancels() {
        std::lock_guard lock(mutex_);
        return cancels_;
    }

    // Carries out `chunks` control points and returns what the device was given at them
    // (silence while paused).
    std::vector<float> pump(std::size_t chunks = 1) {
        const std::size_t samples = format_.chunk_samples();
        std::vector<float> out(chunks * samples);
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < chunks && renderer_ != nullptr; ++i) {
            const output::Controls c = renderer_->controls();
            last_controls_ = c;
            if (c.discard_epoch != seen_.discard_epoch) {
                seen_.discard_epoch = c.discard_epoch;
                written_ = heard_;
                held_.clear();
                renderer_->heard(heard_, true, heard_);
            }
            if (c.rerender_epoch != seen_.rerender_epoch) {
                seen_.rerender_epoch = c.rerender_epoch;
                written_ = heard_;
                held_.clear();
                renderer_->heard(heard_, false, heard_);
            }
            if (c.paused) {
                continue;
            }
            auto chunk = std::span(out).subspan(i * samples, samples);
            const std::size_t rendered = renderer_->render(chunk, written_, true);
            written_ += rendered;
            held_.insert(held_.end(), chunk.begin(),
                         chunk.begin() + static_cast<std::ptrdiff_t>(rendered * format_.channels));
            const std::uint64_t was = heard_;
            heard_ = written_ - std::min<std::uint64_t>(queued_, written_ - heard_);
            hear_locked(heard_ - was);
            renderer_->heard(heard_, false, heard_);
        }
        return out;
    }

    // The device plays what it holds without telling the renderer yet, as a real one does
    // between two reports.
    void play_unreported() {
        std::lock_guard lock(mutex_);
        hear_locked(written_ - heard_);
        heard_ = written_;
    }

    // Every frame played so far, in the order the listener heard them: what the device held
    // and dropped (a seek, a re-render) is not in it.
    std::vector<float> played() {
        std::lock_guard lock(mutex_);
        return played_;
    }

    // From now on the device holds the last `frames` written frames unheard.
    void hold(std::uint64_t frames) {
        std::lock_guard lock(mutex_);
        queued_ = frames;
    }

    // The controls read at the last control point.
    output::Controls last_controls() {
        std::lock_guard lock(mutex_);
        return last_controls_;
    }

    int stop_calls() {
        std::lock_guard lock(mutex_);
        return stop_calls_;
    }
    int wakes() const { return wakes_.load(); }

  private:
    // Joined without the lock, which its pump takes.
    void end_free_play() {
        free_playing_ = false;
        if (free_thread_.joinable())
            free_thread_.join();
    }

    void hear_locked(std::uint64_t frames) {
        const auto n = static_cast<std::ptrdiff_t>(frames * format_.channels);
        played_.insert(played_.end(), held_.begin(), held_.begin() + n);
        held_.erase(held_.begin(), held_.begin() + n);
    }

    output::StreamFormat format_;
    bool seamless_;
    std::mutex mutex_;
    output::Renderer* renderer_ = nullptr;
    output::Controls seen_;
    output::Controls last_controls_;
    std::uint64_t written_ = 0;
    std::uint64_t heard_ = 0;
    std::uint64_t queued_ = 0;
    std::vector<float> held_;    // written, not heard yet
    std::vector<float> played_;  // heard
    int stop_calls_ = 0;
    std::atomic<int> wakes_{0};
    std::string name_;
    std::deque<output::OutputChange> changes_;
    std::vector<std::string> moves_;
    std::optional<std::expected<std::string, output::OutputError>> move_outcome_;
    bool cancellable_ = true;
    int cancels_ = 0;
    std::chrono::microseconds free_period_{0};
    std::atomic<bool> free_playing_{false};
    std::thread free_thread_;
};

// What the decode thread did to a source, readable from the test thread.
struct Probe {
    std::atomic<int> seeks{0};
    std::atomic<std::uint64_t> last_seek_nanos{0};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> interrupted{false};
    // With `stall_after` set, a read past that many samples blocks until `release` is set, as a
    // read from a stalled pipe does (interrupt() does not end it).
    std::atomic<std::uint64_t> stall_after{~std::uint64_t{0}};
    std::atomic<bool> release{false};
    std::atomic<bool> stalled{false};  // a read is blocked there now
};

// Polls `pred` for up to `limit`; for effects that happen on another thread.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// `frames` frames whose sample n (interleaved index) is gen(n).
class TestSource final : public Source {
  public:
    using Generator = std::function<float(std::uint64_t)>;

    TestSource(std::uint16_t channels, std::uint32_t rate, std::uint64_t frames, Generator gen,
               std::shared_ptr<Probe> probe = std::make_shared<Probe>())
        : channels_(channels),
          rate_(rate),
          total_(frames * channels),
          gen_(std::move(gen)),
          probe_(std::move(probe)) {}
    ~TestSource() override { probe_->destroyed = true; }

    std::size_t read(std::span<float> out) override {
        std::size_t n = 0;
        while (n < out.size() && pos_ < total_) {
            if (pos_ >= probe_->stall_after.load()) {
                probe_->stalled = true;
                // Bounded, so that a failing test still ends.
                eventually([&] { return probe_->release.load(); }, std::chrono::seconds(30));
            }
            out[n++] = gen_(pos_++);
        }
        return n;
    }
    std::uint16_t channels() const override { return channels_; }
    std::uint32_t sample_rate() const override { return rate_; }
    std::optional<Duration> total_duration() const override { return std::nullopt; }
    std::expected<void, SeekError> seek(Duration position) override {
        std::this_thread::sleep_for(seek_delay_);
        probe_->seeks += 1;
        probe_->last_seek_nanos = position.secs * Duration::nanos_per_sec + position.nanos;
        if (fail_seek_) {
            return std::unexpected(SeekError{SeekError::Kind::Decoder, "FFmpeg", "no index"});
        }
        auto frame = (position.secs * rate_) +
                     static_cast<std::uint64_t>(position.nanos) * rate_ / Duration::nanos_per_sec;
        pos_ = std::min<std::uint64_t>(frame * channels_, total_);
        return {};
    }
    void interrupt() noexcept override { probe_->interrupted = true; }

    TestSource& fail_seeks() {
        fail_seek_ = true;
        return *this;
    }
    // A seek that decodes a long way.
    TestSource& slow_seeks(std::chrono::milliseconds delay) {
        seek_delay_ = delay;
        return *this;
    }

  private:
    std::uint16_t channels_;
    std::uint32_t rate_;
    std::uint64_t total_;
    std::uint64_t pos_ = 0;
    Generator gen_;
    std::shared_ptr<Probe> probe_;
    bool fail_seek_ = false;
    std::chrono::milliseconds seek_delay_{0};
};

inline TestSource::Generator constant(float value) {
    return [value](std::uint64_t) { return value; };
}

// Never zero, so a test can tell it from silence; distinct within 997 samples.
inline float ramp_value(std::uint64_t n) {
    return static_cast<float>(n % 997 + 1) / 2000.0f;
}

}  // namespace kavro::audio::testing
