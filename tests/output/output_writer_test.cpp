// The output writer's re-rendering, priming, clock through a stalling server, and a track's end
// on a stream that holds it.
#include "controller_fixture.hpp"

namespace kavro::output {
namespace {

using namespace test_support;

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
