// The PulseAudio row's stream: a playback stream on a server sink, its own main loop run from
// the writer's calls (no thread of libpulse's), the server's timing reports turned into a delay
// (pulse_delay.hpp) and its underruns and failures into PcmStream's neutral ones: corked before
// the first start is ready, corked after it paused, an underrun that still stands ran dry, and
// whatever libpulse fails on loses the stream with pa_strerror()'s text.
// open_pulse_stream() runs on the thread that opens a device (the player thread at start, a
// move's opening thread, the writer thread reopening a lost one); the stream, and the callbacks
// its main loop dispatches, on the controller's writer thread alone.
//
// One job in one file, though a little over the usual length: every call here reads and changes
// the same few fields (the server's stream, its main loop, the delay estimate, the cork and
// underrun marks) under the same rule, that the writer's thread drives the main loop, and the
// take-back is only correct beside the write that follows it. What stands alone, the delay
// estimate, is a plain value in pulse_delay.*, with its own table test.
#include "output/pulse/pulse_stream.hpp"

#include "output/pulse/pulse_connection.hpp"
#include "output/pulse/pulse_delay.hpp"

#include <pulse/error.h>
#include <pulse/stream.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace kavro::output {
namespace {

using Clock = std::chrono::steady_clock;

// Half a second queued, as on ALSA: no control waits for it.
constexpr unsigned buffer_ms = 500;
// The server asks for more once this much has been played; with the buffer it also sets the
// latency the stream asks of its sink, (buffer - 2 * request) / 2 = 10 ms: how far the sink
// mixes ahead, which is what can no longer be taken back.
constexpr unsigned request_ms = 240;
// The writer is woken once the server reports this much of the buffer free, about seven times a
// second.
constexpr unsigned period_ms = 125;
// What a rewind leaves in front of what the sink has taken. The sink takes its next block once
// what it mixed ahead has played (the timing report's sink latency); rewritten audio that
// arrives before then is mixed from where the sink stands, so a rewind keeps nothing while at
// least rewind_guard_us is left to it. Closer, the next block is taken as it was before the
// rewrite can get there (audio arriving after its place was mixed is lost): a rewind keeps that
// block, the longest sink latency the server has reported (what the sink mixes ahead at most),
// and never more than rewind_margin_ms. (The sink's configured latency is no measure of its
// block: keeping that much had such rewinds heard some 20 ms late on the test device.)
constexpr pa_usec_t rewind_guard_us = 1500;
constexpr unsigned rewind_margin_ms = 8;
// How long a control waits for the server's answer before it gives up on rewinding.
constexpr std::chrono::milliseconds reply_limit{100};
// The writer asks for the server's timing report this often while it waits (libpulse's own
// requests grow to one in 1.5 s). Room is what the last report leaves: a server that stops
// reporting (one that hangs) takes nothing more as far as the writer knows, so the controller
// finds it stalled and lost instead of queueing audio for it without end. A report that finds
// the sink further on ends the writer's wait: it is the sign that the stream plays, and the
// position runs no further than this interval and a chunk past the last one
// (output_writer.cpp). Twenty reports a second keep that bound near 55 ms; fifty would cost
// a wake of the writer and a round trip to the server every 20 ms. Between reports the delay
// follows the stream's own clock, for this long at most: longer than the controller trusts a
// clock past the last room it found, so that its bound is the one that counts.
constexpr std::chrono::milliseconds report_every{50};
constexpr std::chrono::milliseconds report_trust{300};

struct StreamClose {
    void operator()(pa_stream* s) const noexcept {
        pa_stream_disconnect(s);
        pa_stream_unref(s);
    }
};
using StreamPtr = std::unique_ptr<pa_stream, StreamClose>;

// Drops libpulse's reference to an operation nobody waits on.
void forget(pa_operation* op) noexcept {
    if (op != nullptr) {
        pa_operation_unref(op);
    }
}

class PulseStream final : public PcmStream {
  public:
    PulseStream(PulseConnection connection, StreamPtr stream, const StreamFormat& format)
        : connection_(std::move(connection)),
          stream_(std::move(stream)),
          format_(format),
          frame_bytes_(format.channels * sizeof(float)),
          silence_(format.buffer_frames * format.channels, 0.0f),
          delay_(frame_bytes_, format.sample_rate, report_trust) {
        pa_stream_set_underflow_callback(stream_.get(), &PulseStream::on_underflow, this);
        pa_stream_set_latency_update_callback(stream_.get(), &PulseStream::on_latency_update, this);
        take_report();
    }
    ~PulseStream() override {
        pa_stream_set_underflow_callback(stream_.get(), nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_.get(), nullptr, nullptr);
        if (wake_event_ != nullptr) {
            pa_mainloop_get_api(connection_.mainloop())->io_free(wake_event_);
        }
    }
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    const StreamFormat& format() const noexcept override { return format_; }
    OutputAbilities abilities() const noexcept override {
        return OutputAbilities{
            .holds_when_paused = true,
            .takes_back = true,
            .shows_progress_ms = static_cast<std::uint16_t>(report_every.count())};
    }

    Status status() noexcept override {
        if (!alive()) {
            return Status::Halted;
        }
        if (idle_) {
            return Status::Idle;
        }
        if (underrun_ && ran_dry()) {
            return Status::RanDry;
        }
        if (delay_.corked()) {
            return started_ ? Status::Paused : Status::Ready;
        }
        return Status::Playing;
    }

    std::optional<std::int64_t> delay() noexcept override {
        connection_.pump();
        if (idle_) {
            return 0;
        }
        return delay_.delay(Clock::now());
    }

    StreamResult<std::size_t> room() noexcept override {
        connection_.pump();
        if (!alive()) {
            return std::unexpected(failure());
        }
        if (underrun_ && ran_dry()) {
            return std::unexpected(StreamError{StreamFault::RanDry});
        }
        return static_cast<std::size_t>(
            std::max<std::int64_t>(static_cast<std::int64_t>(format_.buffer_frames) - held(), 0));
    }

    std::optional<Clock::time_point> took_frames_at() noexcept override { return delay_.took_at(); }

    StreamResult<std::size_t> play(const float* samples, std::size_t frames) noexcept override {
        if (!alive()) {
            return std::unexpected(failure());
        }
        if (underrun_ && ran_dry()) {
            return std::unexpected(StreamError{StreamFault::RanDry});
        }
        // The server's stream exists from the open, corked: readying it is only a mark here.
        idle_ = false;
        const auto offset = -static_cast<std::int64_t>(delay_.pending() * frame_bytes_);
        const auto bytes = static_cast<std::int64_t>(frames * frame_bytes_);
        if (pa_stream_write(stream_.get(), samples, static_cast<std::size_t>(bytes), nullptr,
                            offset, PA_SEEK_RELATIVE) < 0) {
            return std::unexpected(failure());
        }
        delay_.wrote(frames);
        // What a rewind took back beyond these frames is old audio still queued: silence
        // replaces it, and the next write seeks back over that silence.
        const std::int64_t left = std::exchange(clear_bytes_, 0) - bytes;
        if (left > 0 && !write_silence(left)) {
            return std::unexpected(failure());
        }
        connection_.pump();
        return frames;
    }

    StreamResult<> start() noexcept override { return cork(false); }

    StreamResult<> pause(bool on) noexcept override { return cork(on); }

    void cancel() noexcept override {
        reset();
        idle_ = true;
    }

    StreamResult<> recover(const StreamError& error) noexcept override {
        if (!alive()) {
            return std::unexpected(failure());
        }
        if (error.fault != StreamFault::RanDry) {
            return std::unexpected(error);
        }
        reset();  // ran dry: start again from what comes next, ready
        idle_ = false;
        return {};
    }

    bool wait_for_room(int wake_fd, int timeout_ms) noexcept override {
        watch(wake_fd);
        woken_ = false;
        // Wakes when the server reports a period free or the sink further on, asking for its
        // reports meanwhile (it asks for more itself only after a request's worth was played).
        const bool playing = !idle_ && !delay_.corked();
        const std::int64_t full = static_cast<std::int64_t>(format_.buffer_frames) -
                                  format_.sample_rate * period_ms / 1000;
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
        const auto took_before = delay_.took_at();
        pa_mainloop* m = connection_.mainloop();
        for (;;) {
            ask_for_report();
            if (playing && (held() <= full || delay_.took_at() != took_before)) {
                return false;
            }
            const auto now = Clock::now();
            // Until the deadline, or until the next report is due.
            auto until =
                report_asked_ ? Clock::time_point::max() : delay_.report_at() + report_every;
            if (timeout_ms >= 0) {
                until = std::min(until, deadline);
            }
            int left_us = -1;
            if (until != Clock::time_point::max()) {
                left_us = static_cast<int>(std::max<std::int64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(until - now).count(), 0));
            }
            if (pa_mainloop_prepare(m, left_us) < 0 || pa_mainloop_poll(m) < 0 ||
                pa_mainloop_dispatch(m) < 0) {
                return false;
            }
            if (woken_) {
                return true;
            }
            if (underrun_ || !alive() || (timeout_ms >= 0 && Clock::now() >= deadline)) {
                return false;
            }
        }
    }

    std::int64_t take_back(std::int64_t frames) noexcept override {
        if (idle_ || frames <= 0 || !alive() || !fresh_timing()) {
            return 0;
        }
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_.get());
        if (timing == nullptr || timing->read_index_corrupt || timing->write_index_corrupt) {
            return 0;
        }
        const std::int64_t fb = static_cast<std::int64_t>(frame_bytes_);
        // The server's queue: the sink has taken everything before `read`; `end` is where the
        // server's write index stands, silence written by an earlier rewind included, and the
        // writer's own frames end `delay_.pending()` frames before it.
        const std::int64_t read = timing->read_index;
        const std::int64_t end = timing->write_index;
        const std::int64_t written = end - static_cast<std::int64_t>(delay_.pending()) * fb;
        const std::int64_t margin = delay_.corked() ? 0 : margin_frames(*timing);
        std::int64_t keep = (read + fb - 1) / fb * fb + margin * fb;
        keep = std::max(keep, written - frames * fb);
        if (keep >= written) {
            return 0;
        }
        // What stays queued beyond the new write index would still be played. The next write
        // seeks back to `keep` and writes the new frames there, then silence over whatever old
        // audio is left beyond them (play()). In that order the sink never meets silence where
        // new frames were meant to be: in the other, a block it takes between the silence and
        // the new frames would be heard as a gap.
        clear_bytes_ = end - keep;
        delay_.rewound(static_cast<std::uint64_t>((end - keep) / fb));
        return (written - keep) / fb;
    }

    std::string describe(const StreamError& error) const override {
        if (error.code != 0) {
            return pa_strerror(error.code);
        }
        return std::string(fault_text(error.fault));
    }

  private:
    // Writes `bytes` of silence from the write index on, which the next write then seeks back
    // over.
    bool write_silence(std::int64_t bytes) noexcept {
        for (std::int64_t left = bytes; left > 0;) {
            const std::int64_t piece =
                std::min<std::int64_t>(left, static_cast<std::int64_t>(silence_.size()) * 4);
            if (pa_stream_write(stream_.get(), silence_.data(), static_cast<std::size_t>(piece),
                                nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                return false;
            }
            delay_.moved(piece);
            left -= piece;
        }
        delay_.rewound(static_cast<std::uint64_t>(bytes / static_cast<std::int64_t>(frame_bytes_)));
        return true;
    }

    // See rewind_guard_us.
    std::int64_t margin_frames(const pa_timing_info& timing) const noexcept {
        if (timing.sink_usec >= rewind_guard_us) {
            return 0;
        }
        const pa_usec_t block = sink_block_us_ > 0
                                    ? std::min<pa_usec_t>(sink_block_us_, rewind_margin_ms * 1000)
                                    : pa_usec_t{rewind_margin_ms} * 1000;
        return static_cast<std::int64_t>(block * format_.sample_rate / 1'000'000);
    }

    // Frames the server holds of those written, as of its last report and the writes since: what
    // room is left from.
    std::int64_t held() const noexcept {
        if (idle_) {
            return 0;
        }
        return delay_.held();
    }

    // Whether an underrun the server reported still stands: it also reports one when a rewind's
    // write index fell behind what the sink had taken for a moment, and the writes after it
    // filled the queue again.
    bool ran_dry() noexcept {
        if (delay().value_or(0) > 0) {
            underrun_ = false;
        }
        return underrun_;
    }

    bool alive() const noexcept {
        return connection_.ready() && pa_stream_get_state(stream_.get()) == PA_STREAM_READY;
    }

    // Whatever libpulse failed on, the stream is gone with it: the server closed it, or the
    // connection died.
    StreamError failure() const noexcept {
        const int code = pa_context_errno(connection_.context());
        return StreamError{StreamFault::Lost, code != 0 ? code : PA_ERR_CONNECTIONTERMINATED};
    }

    StreamResult<> cork(bool on) noexcept {
        pa_operation* op = pa_stream_cork(stream_.get(), on ? 1 : 0, nullptr, nullptr);
        if (op == nullptr) {
            return std::unexpected(failure());
        }
        forget(op);
        // Sent now: the writer may sleep next without running the main loop (a pause).
        connection_.pump();
        if (!on) {
            started_ = true;
        }
        delay_.set_corked(on, Clock::now());
        return {};
    }

    // Throws away everything queued and leaves the stream corked and empty, with a fresh
    // timing report so that its delay is known again.
    void reset() noexcept {
        // Corked first: the sink takes nothing more, so what is written next follows what it
        // took without being partly lost as already played.
        forget(pa_stream_cork(stream_.get(), 1, nullptr, nullptr));
        forget(pa_stream_flush(stream_.get(), nullptr, nullptr));
        clear_bytes_ = 0;
        delay_.set_corked(true, Clock::now());
        started_ = false;
        // Empty from here on, until the server's report says how long it takes to be heard.
        delay_.emptied(Clock::now());
        fresh_timing();
        underrun_ = false;  // reported for what was flushed
    }

    // Asks the server where its queue stands and waits for the answer (bounded).
    bool fresh_timing() noexcept {
        timing_answered_ = false;
        pa_operation* op =
            pa_stream_update_timing_info(stream_.get(), &PulseStream::on_timing, this);
        if (op == nullptr) {
            return false;
        }
        const bool answered =
            connection_.run_until([this] { return timing_answered_; }, reply_limit);
        if (!answered) {
            pa_operation_cancel(op);
        }
        pa_operation_unref(op);
        return answered && timing_ok_;
    }

    // Has the main loop watch the writer's wake-up descriptor, so that wait_for_room() returns
    // on it.
    void watch(int fd) noexcept {
        if (fd == wake_fd_) {
            return;
        }
        pa_mainloop_api* api = pa_mainloop_get_api(connection_.mainloop());
        if (wake_event_ != nullptr) {
            api->io_free(wake_event_);
        }
        wake_event_ = api->io_new(api, fd, PA_IO_EVENT_INPUT, &PulseStream::on_wake, this);
        wake_fd_ = fd;
    }

    static void on_underflow(pa_stream*, void* self) {
        static_cast<PulseStream*>(self)->underrun_ = true;
    }
    static void on_timing(pa_stream*, int success, void* self) {
        auto* s = static_cast<PulseStream*>(self);
        s->timing_answered_ = true;
        s->timing_ok_ = success != 0;
        s->take_report();
    }
    static void on_report(pa_stream*, int, void* self) {
        auto* s = static_cast<PulseStream*>(self);
        s->report_asked_ = false;
        s->take_report();
    }
    static void on_latency_update(pa_stream*, void* self) {
        static_cast<PulseStream*>(self)->take_report();
    }

    // The server's timing report just arrived: what was queued then and not yet heard (its
    // queue and the sink's latency), counted from here on.
    void take_report() noexcept {
        const pa_timing_info* t = pa_stream_get_timing_info(stream_.get());
        if (t == nullptr || t->read_index_corrupt || t->write_index_corrupt) {
            return;
        }
        delay_.report(t->read_index, t->write_index, t->sink_usec, Clock::now());
        sink_block_us_ = std::max(sink_block_us_, t->sink_usec);
    }

    // Asks for a timing report when the last one is getting old; the answer comes in through
    // the main loop.
    void ask_for_report() noexcept {
        if (report_asked_ || Clock::now() - delay_.report_at() < report_every) {
            return;
        }
        pa_operation* op =
            pa_stream_update_timing_info(stream_.get(), &PulseStream::on_report, this);
        if (op != nullptr) {
            report_asked_ = true;
            forget(op);
        }
    }

    static void on_wake(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
        // Left readable: the writer reads it.
        static_cast<PulseStream*>(self)->woken_ = true;
    }

    PulseConnection connection_;
    StreamPtr stream_;  // after the connection: closed first
    const StreamFormat format_;
    const std::size_t frame_bytes_;
    const std::vector<float> silence_;  // a buffer's worth, for rewinds
    // Bytes of old audio a rewind left queued, from the write index it went back to: the next
    // write covers them with its frames and then silence.
    std::int64_t clear_bytes_ = 0;
    // The longest sink latency reported: about the sink's block (see rewind_guard_us).
    pa_usec_t sink_block_us_ = 0;
    pa_io_event* wake_event_ = nullptr;
    int wake_fd_ = -1;

    bool idle_ = true;      // emptied, and nothing played since
    bool started_ = false;  // uncorked since it was last emptied
    bool underrun_ = false;
    bool woken_ = false;
    bool timing_answered_ = false;
    bool timing_ok_ = false;
    bool report_asked_ = false;
    // The last report and what was written, played, corked and taken back since.
    PulseDelay delay_;
};

}  // namespace

std::expected<std::unique_ptr<PcmStream>, OutputError> open_pulse_stream(const std::string& name) {
    const auto sink = name_after_prefix(pulse_device_prefix, name);
    if (!sink) {
        return std::unexpected(OutputError{"not a PulseAudio sink name (pulseaudio[:SINK])"});
    }
    auto connection = PulseConnection::connect(pulse_connect_limit);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    StreamFormat format;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format.sample_rate,
                              static_cast<std::uint8_t>(format.channels)};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    StreamPtr stream(pa_stream_new(connection->context(), "Playback", &spec, &map));
    if (!stream) {
        return std::unexpected(connection->last_error());
    }
    const auto bytes = [&spec](unsigned ms) {
        return static_cast<std::uint32_t>(pa_usec_to_bytes(pa_usec_t{ms} * 1000, &spec));
    };
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytes(buffer_ms);
    // Started explicitly (corked until then). After an underrun the server waits for the next
    // frame instead of playing on through it: what arrives late is played, not dropped as
    // played (a server that hung and goes on plays the time it lost at once, faster than what
    // was sent to it meanwhile comes in).
    attr.prebuf = static_cast<std::uint32_t>(pa_frame_size(&spec));
    attr.minreq = bytes(request_ms);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(stream.get(), sink->empty() ? nullptr : sink->c_str(), &attr,
                                   flags, nullptr, nullptr) < 0) {
        return std::unexpected(connection->last_error());
    }
    pa_stream* s = stream.get();
    const bool settled = connection->run_until(
        [s] {
            const auto state = pa_stream_get_state(s);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        pulse_connect_limit);
    if (pa_stream_get_state(s) != PA_STREAM_READY) {
        if (!settled && connection->ready()) {
            return std::unexpected(OutputError{"the sound server did not set up the stream"});
        }
        return std::unexpected(connection->last_error());
    }
    if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(s); got != nullptr) {
        // The renderer keeps a buffer's worth for repeating: never more than asked for.
        format.buffer_frames =
            std::min<std::size_t>(format.buffer_frames, got->tlength / (format.channels * 4));
    }
    return std::make_unique<PulseStream>(std::move(*connection), std::move(stream), format);
}

}  // namespace kavro::output
