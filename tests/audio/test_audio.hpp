// Test doubles for the audio layer: an output device whose chunks are rendered only when the test
// says so, and in-memory sources with a probe the test can watch from its own thread.
#pragma once

#include "audio/output_device.hpp"
#include "audio/source.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace kavro {

inline void PrintTo(const Duration& d, std::ostream* os) {
    *os << d.secs << "s+" << d.nanos << "ns";
}

}  // namespace kavro

namespace kavro::audio::testing {

// Renders chunks on the caller's thread, one pump() at a time. A test that never pumps plays a
// device that hangs.
class TestOutput final : public OutputDevice {
  public:
    explicit TestOutput(StreamFormat format = {}) : format_(format) {}

    StreamFormat format() const override { return format_; }
    std::expected<void, OutputError> start(Renderer& renderer) override {
        std::lock_guard lock(mutex_);
        renderer_ = &renderer;
        return {};
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        renderer_ = nullptr;
        stop_calls_ += 1;
    }

    // Renders `chunks` chunks and returns their samples.
    std::vector<float> pump(std::size_t chunks = 1) {
        std::vector<float> out(chunks * format_.chunk_samples());
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < chunks && renderer_ != nullptr; ++i) {
            renderer_->render(
                std::span(out).subspan(i * format_.chunk_samples(), format_.chunk_samples()));
        }
        return out;
    }

    bool renderer_idle() {
        std::lock_guard lock(mutex_);
        return renderer_ != nullptr && renderer_->idle();
    }

    int stop_calls() {
        std::lock_guard lock(mutex_);
        return stop_calls_;
    }

  private:
    StreamFormat format_;
    std::mutex mutex_;
    Renderer* renderer_ = nullptr;
    int stop_calls_ = 0;
};

// What the writer thread did to a source, readable from the test thread.
struct Probe {
    std::atomic<int> seeks{0};
    std::atomic<std::uint64_t> last_seek_nanos{0};
    std::atomic<bool> destroyed{false};
};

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

// Runs `fn` on another thread (standing in for the player thread) while this thread keeps the
// device rendering, and returns what `fn` returned. Bounded: gives up pumping after ~10 s.
template <typename Fn>
auto while_pumping(TestOutput& device, Fn fn) {
    auto done = std::async(std::launch::async, std::move(fn));
    for (int i = 0; i < 10000; ++i) {
        if (done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
            break;
        }
        device.pump();
    }
    return done.get();
}

}  // namespace kavro::audio::testing
