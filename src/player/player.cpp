#include "player/player.hpp"

#include "audio/sink.hpp"
#include "log/log.hpp"
#include "player/device_switch.hpp"
#include "player/loader.hpp"
#include "player/output_health.hpp"
#include "player/pipeline.hpp"
#include "player/position.hpp"

#include <algorithm>
#include <cassert>
#include <exception>
#include <utility>

namespace kavro {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With nothing loaded and no End to send there is nothing to report, so the loop only wakes
// for commands; the bound is a backstop, not a schedule.
constexpr auto idle_wait = 1000ms;

std::string seek_failure_text(const audio::SeekError& error) {
    switch (error.kind) {
        case audio::SeekError::Kind::NotSupported:
            return "Seek failed: Source does not support seeking.";
        case audio::SeekError::Kind::Decoder:
            return "Seek failed: " + error.decoder + " decoder does not support seeking.";
        case audio::SeekError::Kind::DecoderFailed:
            return "Seek failed: " + error.decoder +
                   " decoder could not seek there: " + error.detail;
        case audio::SeekError::Kind::Other:
            break;
    }
    return "Seek failed: " + error.detail;
}

// A track the player has asked for: still opening on the loader, or in the sink under the
// loader's ticket as its id.
struct Track {
    std::uint64_t ticket = 0;
    std::string path;
    Duration start{};
    bool loading = true;
    SourceInfo info;
    std::optional<std::string> cause;  // of the PLAY or QUEUE that asked for it
    audio::Loudness loudness;
    player::TrackGain gain;
};

// A start offset at or past the end of a track of known length cannot be applied: the track
// plays from its start instead, and this says why (nullopt: the offset is fine).
std::optional<std::string> start_beyond_end(const Track& t) {
    if (!t.info.duration || t.start == Duration{} || t.start < *t.info.duration)
        return std::nullopt;
    return "Failed to seek in sink: start offset " + to_text(t.start) +
           " is at or past the end of the track (" + to_text(*t.info.duration) + ")";
}

class Player {
  public:
    Player(audio::Sink& sink, output::OutputDevice& device, const EventSender& events,
           const CommandNotifier& notifier, const player::ReplayGainSettings& replaygain,
           StateBoard* board)
        : sink_(sink),
          events_(events),
          device_(device),
          devices_(device, notifier),
          loader_(&player::open_track, [notifier] { notifier.notify(); }),
          replaygain_(replaygain),
          gain_reported_(replaygain.mode != ReplayGainMode::Off),
          board_(board) {}

    ~Player() {
        abandon_all();
        loader_.end(exit_by_);
    }

    // When the end's waits must be over (the EXIT's deadline): the loader's, then the output's
    // and the decoders'.
    Clock::time_point exit_by() const { return exit_by_; }

    // Returns false when the loop must end.
    bool handle(PlayerCommand& cmd) {
        const CauseScope cause = caused_by(cause_of(cmd));
        return std::visit([this](auto& c) { return on(c); }, cmd);
    }

    // What happened elsewhere since the last turn: files opened, seeks answered, the join to
    // a queued track heard.
    void collect() {
        while (auto r = loader_.take()) {
            if (current_ && current_->ticket == r->ticket) {
                const CauseScope cause = caused_by(current_->cause);
                current_loaded(std::move(r->opened));
            } else if (queued_ && queued_->ticket == r->ticket) {
                const CauseScope cause = caused_by(queued_->cause);
                queued_loaded(std::move(r->opened));
            }
        }
        while (auto a = sink_.take_seek_answer()) {
            // A start offset that fails was the PLAY's; any other answer is the SEEK's.
            const CauseScope cause =
                caused_by(a->start && !user_seek_ && current_ ? current_->cause : seek_cause_);
            seek_answered(*a);
        }
        follow_join();
        if (auto moved = devices_.collect()) {
            const CauseScope cause = caused_by(moved->cause);
            send(std::move(*moved));
        }
    }

    void periodic_step() {
        const bool loading = current_ && current_->loading;
        const auto report = reporter_.step(
            {sink_.heard(), player::current_state(sink_), loading, known_length()}, track_active_);
        if (report.position) {
            send(event::PlaybackPosition{*report.position});
            reporter_.sent(player::PositionReporter::Clock::now());
        }
        if (report.end) {
            const CauseScope cause = caused_by(std::exchange(end_cause_, std::nullopt));
            send(event::PlaybackStateChanged{PlaybackState::End});
        }
        if (!track_active_ && current_ && !current_->loading) {
            // The end was heard: nothing is loaded any more.
            abandon_all();
        }
    }

    // What STATE answers now.
    void publish() {
        if (board_ == nullptr)
            return;
        PlayerState s;
        s.playback = state();
        if (current_ && !current_->loading && s.playback != PlaybackState::Stopped) {
            s.position = position();
            s.source = current_->info;
        }
        if (queued_)
            s.queued = queued_->path;
        s.volume = sink_.volume();
        s.speed = sink_.speed();
        s.device = device_.name();
        if (s.device->empty())
            s.device = "default";
        board_->publish(std::move(s));
    }

    // The engine has ended: nothing plays and no device is open.
    void publish_ended() {
        if (board_ != nullptr)
            board_->publish(PlayerState{.volume = sink_.volume(), .speed = sink_.speed()});
    }

    // How long the loop may wait for a command before its next step is due. While a track is
    // loaded (or its End is still to be sent) that is the next report, so a paused player wakes
    // ten times a second and no more; near the end of a track, or of one that a queued track
    // follows, it is the moment its last sample is heard.
    std::chrono::milliseconds wait_for_command() const {
        if (!track_active_ && sink_.empty())
            return idle_wait;
        auto left = reporter_.next_due() - player::PositionReporter::Clock::now();
        if (const auto until_end = sink_.heard().until_end) {
            left = std::min<player::PositionReporter::Clock::duration>(left, *until_end);
        }
        return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(left), 1ms,
                          player::PositionReporter::period);
    }

  private:
    // The request id the events sent while it lives carry; none again after it. One at a time:
    // a command's handling and each result collected are separate turns.
    class [[nodiscard]] CauseScope {
      public:
        CauseScope(std::optional<std::string>& slot, std::optional<std::string> cause)
            : slot_(slot) {
            assert(!slot_ && "causes do not nest");
            slot_ = std::move(cause);
        }
        ~CauseScope() { slot_.reset(); }
        CauseScope(const CauseScope&) = delete;
        CauseScope& operator=(const CauseScope&) = delete;

      private:
        std::optional<std::string>& slot_;
    };
    CauseScope caused_by(std::optional<std::string> cause) { return {cause_, std::move(cause)}; }

    PlaybackState state() const {
        if (current_ && current_->loading)
            return start_paused_ ? PlaybackState::Paused : PlaybackState::Playing;
        return player::current_state(sink_);
    }
    void send_state() { send(event::PlaybackStateChanged{state()}); }
    // Published first, so that a host that has this event and then asks for the state gets
    // one at least as new.
    void send(PlayerEvent event) {
        set_cause(event, cause_);
        publish();
        (void)events_.send(event);
    }

    Duration position() const { return player::reported_position(sink_.heard(), known_length()); }

    std::optional<player::TrackLength> known_length() const {
        if (!current_ || current_->loading || !current_->info.duration)
            return std::nullopt;
        return player::TrackLength{current_->ticket, *current_->info.duration};
    }
    void fail(const std::string& message) {
        log::player().error("{}", message);
        send(event::PlaybackError{message});
    }

    void abandon_all() {
        if (current_)
            loader_.abandon(current_->ticket);
        if (queued_)
            loader_.abandon(queued_->ticket);
        current_.reset();
        queued_.reset();
        queued_source_.reset();
        seek_while_loading_.reset();
        user_seek_ = false;
        seek_cause_.reset();
    }

    // Starts opening a track.
    Track load(const std::string& path, Duration start) {
        log::player().info("Opening file for playback: {}", lossy_utf8(path));
        const std::uint64_t ticket = loader_.start(path);
        return Track{ticket, path, start, true, SourceInfo{path, {}, {}, {}}, cause_};
    }

    // The track's normalisation gain under today's settings; true when it changed.
    bool update_gain(Track& t) {
        const player::TrackGain gain = player::track_gain(t.loudness, replaygain_);
        return std::exchange(t.gain, gain) != gain;
    }
    float linear_gain_of(const Track& t) const { return player::linear_gain(t.loudness, t.gain); }
    void send_gain(const Track& t) {
        log::player().info("Gain {} dB ({}) for {}", float_plain_text(t.gain.gain_db),
                           to_text(t.gain.source), lossy_utf8(t.path));
        if (gain_reported_)
            send(event::GainApplied{t.gain.gain_db, t.gain.source});
    }

    static SourceInfo info_of(const std::string& path, const audio::Source& source) {
        return SourceInfo{path, source.total_duration(), source.channels(), source.sample_rate()};
    }

    void current_loaded(player::Loader::Opened opened) {
        if (!opened) {
            fail(opened.error());
            end_cause_ = cause_;
            abandon_all();
            send_state();  // Stopped; End follows at the next step
            return;
        }
        Track& t = *current_;
        t.loading = false;
        t.info = info_of(t.path, **opened);
        t.loudness = (*opened)->loudness();
        update_gain(t);
        // A SEEK that came while the file was opening is the start offset now, and answered as
        // a seek once it lands; at or past the end, it lands on the end.
        std::optional<std::string> start_failure;
        if (seek_while_loading_) {
            t.start = *seek_while_loading_;
            seek_while_loading_.reset();
            user_seek_ = true;
            if (t.info.duration && t.start >= *t.info.duration) {
                t.start = *t.info.duration;
                end_cause_ = seek_cause_;
            }
        } else if ((start_failure = start_beyond_end(t))) {
            t.start = {};
        }
        sink_.append(std::move(*opened), t.start, t.ticket, linear_gain_of(t));
        if (start_paused_) {
            sink_.pause();
        } else {
            sink_.play();
        }
        log::player().info("Playing file: {}", lossy_utf8(t.path));
        send(event::SourceInfoChanged{t.info});
        send_state();
        send_gain(t);
        if (start_failure)
            fail(*start_failure);
        if (queued_ && !queued_->loading) {
            // It opened first: it follows now.
            append_queued();
        }
    }

    void queued_loaded(player::Loader::Opened opened) {
        if (!opened) {
            // The current track plays to its end and ends as it would without a queue.
            fail(opened.error());
            queued_.reset();
            return;
        }
        Track& q = *queued_;
        q.loading = false;
        q.info = info_of(q.path, **opened);
        q.loudness = (*opened)->loudness();
        if (auto failure = start_beyond_end(q)) {
            fail(*failure);
            q.start = {};
        }
        queued_source_ = std::move(*opened);
        if (current_ && !current_->loading)
            append_queued();
    }

    void append_queued() {
        if (!queued_source_)
            return;
        update_gain(*queued_);
        sink_.append(std::move(queued_source_), queued_->start, queued_->ticket,
                     linear_gain_of(*queued_));
        queued_source_.reset();
    }

    void seek_answered(const audio::SeekAnswer& a) {
        if (!current_ || a.id != current_->ticket)
            return;  // a track that is gone, or the restart of a queued one
        if (a.start && !user_seek_) {
            if (!a.result)
                fail("Failed to seek in sink: " + a.result.error().to_text());
            return;
        }
        if (!user_seek_)
            return;
        user_seek_ = false;
        seek_cause_.reset();
        if (!a.result) {
            end_cause_.reset();
            fail(seek_failure_text(a.result.error()));
            return;
        }
        log::player().info("Seek successful to {}s", float_plain_text(a.target.as_secs_f32()));
        const auto length = known_length();
        // A seek to the end has nothing left to hear: it may be over before this is read.
        const Duration landed = length && a.target >= length->length ? length->length : position();
        reporter_.reported(current_->ticket, landed);
        send(event::PlaybackPosition{landed});
    }

    // The queued track's first sample has been heard: it is the current one now.
    void follow_join() {
        if (!queued_ || queued_->loading || queued_source_)
            return;
        if (sink_.heard().id != queued_->ticket)
            return;
        current_ = std::move(queued_);
        queued_.reset();
        user_seek_ = false;
        seek_cause_.reset();
        end_cause_.reset();
        log::player().info("Playing file: {}", lossy_utf8(current_->path));
        send(event::SourceInfoChanged{current_->info});
        send(event::TrackChanged{current_->path});
        send_gain(*current_);
    }

    bool on(command::Play& c) {
        log::player().info("Received PLAY for: {}", lossy_utf8(c.path));
        abandon_all();
        // The previous track ends before the new file is looked at, playable or not.
        sink_.clear();
        sink_.stop();
        track_active_ = true;
        start_paused_ = c.is_paused;
        end_cause_.reset();
        current_ = load(c.path, c.duration);
        return true;
    }
    bool on(command::Queue& c) {
        if (queued_) {
            loader_.abandon(queued_->ticket);
            queued_.reset();
            queued_source_.reset();
            sink_.drop_queued();
        }
        if (!c.path) {
            log::player().info("Queue cleared");
            return true;
        }
        if (!current_) {
            fail("Cannot queue " + lossy_utf8(*c.path) + ": no track is loaded");
            return true;
        }
        log::player().info("Received QUEUE for: {}", lossy_utf8(*c.path));
        queued_ = load(*c.path, c.duration);
        return true;
    }
    bool on(command::Pause&) {
        start_paused_ = true;
        sink_.pause();
        send_state();
        return true;
    }
    bool on(command::Resume&) {
        start_paused_ = false;
        sink_.play();
        send_state();
        return true;
    }
    bool on(command::Stop&) {
        abandon_all();
        sink_.clear();
        sink_.stop();
        if (track_active_)
            end_cause_ = cause_;
        send_state();
        return true;
    }
    bool on(command::SetVolume& c) {
        // Negative values, negative zero and NaN become 0; there is no upper limit.
        float volume = c.volume > 0.0f ? c.volume : 0.0f;
        sink_.set_volume(volume);
        log::player().info("Volume set to {}", float_plain_text(volume));
        send(event::PlaybackVolumeChanged{volume});
        return true;
    }
    bool on(command::SetSpeed& c) {
        sink_.set_speed(c.speed);
        log::player().info("Speed set to {}", float_plain_text(c.speed));
        send(event::PlaybackSpeedChanged{c.speed});
        return true;
    }
    bool on(command::Seek& c) {
        if (current_ && current_->loading) {
            seek_while_loading_ = c.position;
            seek_cause_ = cause_;
            return true;
        }
        // At or past the end of a track of known length, the seek is to its end: the track
        // ends there, as if played to it.
        const auto length = known_length();
        const bool to_end = length && c.position >= length->length;
        // Answered when the decoder has it; the player never waits for a decoder.
        if (!current_ || !sink_.seek(to_end ? length->length : c.position)) {
            fail("Cannot seek when stopped or sink is empty.");
            return true;
        }
        user_seek_ = true;
        seek_cause_ = cause_;
        if (to_end)
            end_cause_ = cause_;
        return true;
    }
    bool on(command::SetReplayGain& c) {
        replaygain_ = replaygain_.with(c);
        gain_reported_ = gain_reported_ || replaygain_.mode != ReplayGainMode::Off;
        log::player().info(
            "ReplayGain: mode {}, preamp {} dB, missing preamp {} dB, clipping prevention {}",
            to_text(replaygain_.mode), float_plain_text(replaygain_.preamp_db),
            float_plain_text(replaygain_.missing_preamp_db),
            replaygain_.prevent_clipping ? "on" : "off");
        // The playing track ramps to its new gain; a queued one already in the sink starts
        // with it. One still opening gets it when it is appended.
        if (current_ && !current_->loading && update_gain(*current_)) {
            sink_.set_gain(current_->ticket, linear_gain_of(*current_));
            send_gain(*current_);
        }
        if (queued_ && !queued_->loading && !queued_source_ && update_gain(*queued_))
            sink_.set_gain(queued_->ticket, linear_gain_of(*queued_));
        return true;
    }
    bool on(command::GetStatus&) {
        player::status_query(sink_, position());
        return true;
    }
    bool on(command::GetPosition&) {
        player::position_query(position(), events_);
        return true;
    }
    bool on(command::ListDevices& c) {
        devices_.list(c);
        return true;
    }
    bool on(command::SetDevice& c) {
        devices_.move(c);
        return true;
    }
    bool on(command::Exit& c) {
        log::player().info("Received EXIT command. Stopping player thread.");
        exit_by_ = c.deadline.value_or(Clock::time_point::max());
        abandon_all();
        sink_.clear();
        sink_.stop();
        return false;
    }

    audio::Sink& sink_;
    const EventSender& events_;
    output::OutputDevice& device_;
    player::DeviceSwitch devices_;
    player::Loader loader_;
    player::PositionReporter reporter_;
    bool track_active_ = false;
    std::optional<Track> current_;
    std::optional<Track> queued_;
    // The queued track, opened while the current one was still opening.
    std::unique_ptr<audio::Source> queued_source_;
    // What PLAY asked for, and PAUSE or RESUME changed, while the file was opening.
    bool start_paused_ = false;
    std::optional<Duration> seek_while_loading_;
    bool user_seek_ = false;  // a SEEK waits for its answer
    player::ReplayGainSettings replaygain_;
    // GainApplied is sent once normalisation has been on (by option or request): a host that
    // never turns it on sees only the events it knows. Once on, a REPLAYGAIN that turns it off
    // is reported too, so the host does not keep showing the last gain.
    bool gain_reported_;
    StateBoard* const board_;
    // The request id the events sent now carry (--event-causes): the command being handled, or
    // the one whose result is being collected. Set only by a CauseScope.
    std::optional<std::string> cause_;
    std::optional<std::string> seek_cause_;  // of the SEEK that waits for its answer
    std::optional<std::string> end_cause_;   // of the request that ends the track, if one does
    Clock::time_point exit_by_ = Clock::time_point::max();
};

std::expected<void, PlayerFault> player_main(CommandReceiver commands, EventSender events,
                                             const OutputOpener& open_output,
                                             const PlayerSettings& settings, StateBoard* board) {
    auto device = open_output();
    if (!device) {
        std::string message =
            "Failed to initialize audio output stream: " + device.error().to_text();
        log::player().error("{}", message);
        (void)events.send(event::PlaybackError{message});
        return {};
    }
    const CommandNotifier notifier = commands.notifier();
    audio::SinkOptions options;
    options.seek_answered = [notifier] { notifier.notify(); };
    options.fade = settings.fade;
    auto sink = audio::Sink::create(**device, options);
    if (!sink)
        return std::unexpected(PlayerFault{"Failed to create sink"});
    (*sink)->set_speed(settings.speed);

    Clock::time_point exit_by = Clock::time_point::max();
    {
        Player player(**sink, **device, events, notifier, settings.replaygain, board);
        for (;;) {
            player::report_output_changes(**device, events);
            player.collect();
            player.periodic_step();
            player.publish();
            auto received = commands.recv_timeout(player.wait_for_command());
            if (std::holds_alternative<RecvTimeout>(received))
                continue;
            if (std::holds_alternative<RecvDisconnected>(received)) {
                log::player().error("ERROR Command channel disconnected.");
                break;
            }
            if (!player.handle(std::get<PlayerCommand>(received)))
                break;
        }
        player.publish_ended();
        exit_by = player.exit_by();
    }

    // Exit path: stopped mark, sink released, then the output closed; the channel ends go last.
    (*sink)->stop();
    (*sink)->close(exit_by);
    sink->reset();
    log::player().info("INFO Player thread exiting.");
    device->reset();
    return {};
}

}  // namespace

std::expected<void, PlayerFault> run_player(CommandReceiver commands, EventSender events,
                                            const OutputOpener& open_output,
                                            const PlayerSettings& settings, StateBoard* state) {
    try {
        return player_main(std::move(commands), std::move(events), open_output, settings, state);
    } catch (const std::exception& e) {
        return std::unexpected(PlayerFault{e.what()});
    }
}

std::expected<void, PlayerFault> run_player(CommandReceiver commands, EventSender events,
                                            const std::optional<std::string>& device,
                                            const PlayerSettings& settings, StateBoard* state) {
    return run_player(
        std::move(commands), std::move(events),
        [&device] { return device ? output::open_output(*device) : output::open_default_output(); },
        settings, state);
}

}  // namespace kavro
