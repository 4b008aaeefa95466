// The PipeWire row's stream, its setup and teardown and the PcmStream calls: connecting it to a
// sink node and waiting until the graph runs it, its place in the graph (out of it while paused
// or idle a while, see idle_after_ms), and its failures as neutral ones; what reaches the graph
// goes through its real-time side (graph_feed.hpp). open_pipewire_stream() runs on the thread
// that opens a device (the player thread at start, a move's opening thread, the writer thread
// reopening a lost one), the PcmStream calls on the controller's writer thread, the state and
// timer callbacks on libpipewire's loop thread with the loop's lock held, on_process() on the
// graph's real-time thread.
#include "output/pipewire/pipewire_stream.hpp"

#include "output/pipewire/graph_feed.hpp"
#include "output/pipewire/pipewire_connection.hpp"
#include "output/pipewire/pipewire_devices.hpp"

#include <pipewire/keys.h>
#include <pipewire/loop.h>
#include <pipewire/properties.h>
#include <pipewire/stream.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

// libpipewire's calls are macros built on statement expressions, which Clang's pedantic
// warnings name at every use.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#endif

namespace kavro::output {
namespace {

using pipewire::channels;
using pipewire::GraphFeed;
using pipewire::quantum_frames;
using pipewire::rate;
using pipewire::ring_frames;

constexpr const char* node_latency = "2048/48000";
// What the graph may hold on top of the ring (its own delay to the sink, a resampler's): the
// renderer keeps the ring and this for repeating.
constexpr std::size_t graph_allowance_frames = 2 * quantum_frames;
// Cancelled (stopped, or emptied for new audio), the stream leaves the graph after this long
// without playing again: new audio after a seek or a track change comes well within it, and is
// then not held up by a round trip to the server.
constexpr int idle_after_ms = 250;

struct StreamDestroy {
    void operator()(pw_stream* s) const noexcept { pw_stream_destroy(s); }
};
using StreamPtr = std::unique_ptr<pw_stream, StreamDestroy>;

// A timer on a connection's loop, removed with its owner; made, armed and destroyed with the
// loop's lock held.
class LoopTimer {
  public:
    LoopTimer() = default;
    LoopTimer(pw_loop* loop, spa_source_timer_func_t func, void* data)
        : loop_(loop), source_(pw_loop_add_timer(loop, func, data)) {}
    ~LoopTimer() { reset(); }
    LoopTimer(LoopTimer&& other) noexcept
        : loop_(std::exchange(other.loop_, nullptr)),
          source_(std::exchange(other.source_, nullptr)) {}
    LoopTimer& operator=(LoopTimer&& other) noexcept {
        if (this != &other) {
            reset();
            loop_ = std::exchange(other.loop_, nullptr);
            source_ = std::exchange(other.source_, nullptr);
        }
        return *this;
    }
    explicit operator bool() const noexcept { return source_ != nullptr; }
    // Fires once, `ms` from now; 0 disarms it.
    void arm(int ms) noexcept {
        if (source_ == nullptr) {
            return;
        }
        timespec value{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
        pw_loop_update_timer(loop_, source_, &value, nullptr, false);
    }
    void reset() noexcept {
        if (source_ != nullptr) {
            pw_loop_destroy_source(loop_, source_);
            source_ = nullptr;
        }
    }

  private:
    pw_loop* loop_ = nullptr;
    spa_source* source_ = nullptr;
};

class PipeWireStream final : public PcmStream {
  public:
    explicit PipeWireStream(std::unique_ptr<PipeWireConnection> connection)
        : connection_(std::move(connection)) {
        format_.sample_rate = rate;
        format_.channels = channels;
        format_.buffer_frames = ring_frames + graph_allowance_frames;
    }

    ~PipeWireStream() override {
        PipeWireConnection::Lock lock(*connection_);
        connection_->notify_failure_locked(-1);
        idle_timer_.reset();
        if (listening_) {
            spa_hook_remove(&listener_);
        }
        stream_.reset();
    }
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Makes the stream on the sink `node` (empty: the default) and waits until the graph runs
    // it, by `deadline`.
    std::expected<void, OutputError> connect(const std::string& node,
                                             PipeWireConnection::Clock::time_point deadline);

    const StreamFormat& format() const noexcept override { return format_; }
    OutputAbilities abilities() const noexcept override {
        // The graph takes frames once a cycle: a quantum at most.
        return OutputAbilities{
            .holds_when_paused = true,
            .takes_back = true,
            .shows_progress_ms = static_cast<std::uint16_t>(quantum_frames * 1000 / 48000 + 1)};
    }

    Status status() noexcept override {
        if (failure() != 0) {
            return Status::Halted;
        }
        if (idle_) {
            return Status::Idle;
        }
        if (!started_) {
            return Status::Ready;
        }
        return paused_ ? Status::Paused : Status::Playing;
    }

    std::optional<std::int64_t> delay() noexcept override {
        if (idle_) {
            return 0;
        }
        return feed_.unheard();
    }

    StreamResult<std::size_t> room() noexcept override {
        if (const int code = failure(); code != 0) {
            return std::unexpected(lost(code));
        }
        // As the device holds at most its buffer: the ring's room, less what the graph holds
        // beyond its allowance.
        const std::int64_t room = static_cast<std::int64_t>(feed_.ring_room());
        const std::int64_t left =
            static_cast<std::int64_t>(format_.buffer_frames) - delay().value_or(0);
        return static_cast<std::size_t>(std::clamp<std::int64_t>(left, 0, room));
    }

    StreamResult<std::size_t> play(const float* samples, std::size_t frames) noexcept override {
        if (const int code = failure(); code != 0) {
            return std::unexpected(lost(code));
        }
        if (idle_) {
            ready();
        }
        const std::size_t n = feed_.push(samples, frames);
        if (n == 0) {
            return std::unexpected(StreamError{StreamFault::NoRoom});
        }
        return n;
    }

    StreamResult<> start() noexcept override {
        if (const int code = failure(); code != 0) {
            return std::unexpected(lost(code));
        }
        started_ = true;
        paused_ = false;
        feed_.set_playing(true);
        return {};
    }

    StreamResult<> pause(bool on) noexcept override {
        if (const int code = failure(); code != 0) {
            return std::unexpected(lost(code));
        }
        paused_ = on;
        // Before it leaves the graph, so that a cycle meanwhile takes nothing from what it holds.
        feed_.set_playing(!on && started_);
        PipeWireConnection::Lock lock(*connection_);
        idle_timer_.arm(0);
        set_active_locked(!on);
        return {};
    }

    void cancel() noexcept override {
        feed_.clear();
        idle_ = true;
        started_ = false;
        paused_ = false;
        PipeWireConnection::Lock lock(*connection_);
        idle_timer_.arm(idle_after_ms);
    }

    std::int64_t take_back(std::int64_t frames) noexcept override {
        if (idle_ || frames <= 0 || failure() != 0) {
            return 0;
        }
        return static_cast<std::int64_t>(feed_.take_back(static_cast<std::size_t>(frames)));
    }

    StreamResult<> recover(const StreamError& error) noexcept override {
        // Nothing to get past: a short ring is played through with silence, a failure is final.
        return std::unexpected(error);
    }

    bool wait_for_room(int wake_fd, int timeout_ms) noexcept override {
        if (failure() != 0) {
            return false;
        }
        return feed_.wait(wake_fd, timeout_ms);
    }

    std::string describe(const StreamError& error) const override {
        if (error.code != 0 && error.code == connection_->failure()) {
            return connection_->failure_text();
        }
        {
            std::lock_guard lock(failure_mutex_);
            if (error.code != 0 && error.code == stream_failure_.load() && !failure_text_.empty()) {
                return failure_text_;
            }
        }
        return error.code < 0 ? std::strerror(-error.code) : std::string(fault_text(error.fault));
    }

  private:
    // The connection's or the stream's failure, which only ever ends it: the code (a negative
    // errno value, from libpipewire or our own) picks the text describe() gives.
    static StreamError lost(int code) noexcept { return StreamError{StreamFault::Lost, code}; }

    // Back in the graph at once: what is played meanwhile waits in the ring, so the round trip
    // loses none of it.
    void ready() noexcept {
        idle_ = false;
        PipeWireConnection::Lock lock(*connection_);
        idle_timer_.arm(0);
        set_active_locked(true);
    }

    int failure() const noexcept {
        const int code = connection_->failure();
        return code != 0 ? code : stream_failure_.load(std::memory_order_acquire);
    }

    void fail(int code, std::string text) {
        {
            std::lock_guard lock(failure_mutex_);
            failure_text_ = std::move(text);
        }
        stream_failure_.store(code, std::memory_order_release);
        feed_.signal_room();
    }

    // In the graph or out of it, the loop's lock held: out of it, the graph no longer wakes its
    // callback, and the sink may suspend.
    void set_active_locked(bool on) noexcept {
        if (active_ != on && stream_) {
            pw_stream_set_active(stream_.get(), on);
            active_ = on;
        }
    }

    static void on_state_changed(void* self, pw_stream_state, pw_stream_state state,
                                 const char* error);
    static void on_process(void* self);
    static void on_idle(void* self, std::uint64_t expirations);

    const std::unique_ptr<PipeWireConnection> connection_;
    StreamFormat format_;
    // Shared with the real-time callback; before the stream, which goes first.
    GraphFeed feed_;

    // Set by the loop thread.
    std::atomic<bool> streaming_{false};
    std::atomic<int> stream_failure_{0};
    mutable std::mutex failure_mutex_;
    std::string failure_text_;

    // The writer's own.
    bool idle_ = true;
    bool started_ = false;
    bool paused_ = false;

    StreamPtr stream_;
    // Under the loop's lock: whether the stream is in the graph, and the timer that takes a
    // cancelled one out (see idle_after_ms).
    bool active_ = true;
    LoopTimer idle_timer_;
    // The stream as the callback sees it: set before the callback can run, and left as it is
    // while the stream is destroyed.
    pw_stream* raw_ = nullptr;
    spa_hook listener_{};
    bool listening_ = false;
};

std::expected<void, OutputError> PipeWireStream::connect(
    const std::string& node, PipeWireConnection::Clock::time_point deadline) {
    PipeWireConnection::Lock lock(*connection_);
    if (!node.empty()) {
        // Looked up first: the session manager would link a stream whose target is missing to
        // the default sink instead.
        auto sinks = pipewire_sinks_locked(*connection_, deadline);
        if (!sinks) {
            return std::unexpected(sinks.error());
        }
        const std::string wanted = std::string(pipewire_device_prefix) + ":" + node;
        if (std::ranges::none_of(*sinks,
                                 [&](const PlaybackDevice& d) { return d.name == wanted; })) {
            return std::unexpected(
                OutputError{"the PipeWire server has no sink node of that name"});
        }
    }
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                          PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_LATENCY, node_latency, nullptr);
    if (props == nullptr) {
        return std::unexpected(OutputError{"cannot make the stream's properties"});
    }
    if (!node.empty()) {
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, node.c_str());
    }
    // The stream takes the properties, even when it fails.
    stream_.reset(pw_stream_new(connection_->core(), "Playback", props));
    if (!stream_) {
        return std::unexpected(
            OutputError{std::string("cannot make a PipeWire stream: ") + std::strerror(errno)});
    }
    static constexpr pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &PipeWireStream::on_state_changed;
        e.process = &PipeWireStream::on_process;
        return e;
    }();
    raw_ = stream_.get();
    pw_stream_add_listener(stream_.get(), &listener_, &events, this);
    listening_ = true;
    connection_->notify_failure_locked(feed_.room_fd());

    std::array<std::uint8_t, 1024> buffer{};
    spa_pod_builder builder{};
    builder.data = buffer.data();
    builder.size = static_cast<std::uint32_t>(buffer.size());
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate;
    info.channels = channels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (const int rc =
            pw_stream_connect(stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
        rc < 0) {
        return std::unexpected(
            OutputError{std::string("cannot connect a PipeWire stream: ") + std::strerror(-rc)});
    }
    const bool started =
        connection_->wait_locked([this] { return streaming_.load() || failure() != 0; }, deadline);
    if (const int code = failure(); code != 0) {
        return std::unexpected(OutputError{describe(lost(code))});
    }
    if (!started) {
        return std::unexpected(OutputError{"the PipeWire server did not start the stream within " +
                                           std::to_string(pipewire_connect_limit.count()) +
                                           " ms (no sink took it)"});
    }
    // It ran, so the sink takes it; until it first plays it would only play silence.
    idle_timer_ = LoopTimer(connection_->loop(), &PipeWireStream::on_idle, this);
    if (!idle_timer_) {
        return std::unexpected(OutputError{"cannot make a PipeWire timer"});
    }
    set_active_locked(false);
    return {};
}

// The loop thread, its lock held: a cancelled stream that has not played again since.
void PipeWireStream::on_idle(void* self, std::uint64_t) {
    auto* s = static_cast<PipeWireStream*>(self);
    if (s->failure() == 0) {
        s->set_active_locked(false);
    }
}

void PipeWireStream::on_state_changed(void* self, pw_stream_state, pw_stream_state state,
                                      const char* error) {
    auto* s = static_cast<PipeWireStream*>(self);
    if (state == PW_STREAM_STATE_STREAMING) {
        s->streaming_.store(true);
    }
    if (state == PW_STREAM_STATE_ERROR && s->failure() == 0) {
        s->fail(-EIO, std::string("the PipeWire server failed the stream") +
                          (error != nullptr ? std::string(" (") + error + ")" : std::string()));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && s->failure() == 0) {
        s->fail(-ENOTCONN, "the PipeWire server closed the stream");
    }
    s->connection_->signal();
}

// The graph's real-time thread, once a quantum.
void PipeWireStream::on_process(void* self) {
    auto* s = static_cast<PipeWireStream*>(self);
    s->feed_.process(s->raw_);
}

}  // namespace

std::expected<std::unique_ptr<PcmStream>, OutputError> open_pipewire_stream(
    const std::string& name) {
    const auto node = name_after_prefix(pipewire_device_prefix, name);
    if (!node) {
        return std::unexpected(OutputError{"not a PipeWire sink name (pipewire[:NODE])"});
    }
    auto connection =
        PipeWireConnection::connect(PipeWireConnection::Use::Playback, pipewire_connect_limit);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    const auto deadline = PipeWireConnection::Clock::now() + pipewire_connect_limit;
    auto stream = std::make_unique<PipeWireStream>(std::move(*connection));
    if (auto connected = stream->connect(*node, deadline); !connected) {
        return std::unexpected(connected.error());
    }
    return stream;
}

}  // namespace kavro::output
