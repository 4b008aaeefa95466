// What the player reports, on the player thread: the results it collects (files opened, seek
// answers, the join to a queued track, a device moved), the position reports and End, the
// events with their causes, and what STATE answers (published before each event).
#include "log/log.hpp"
#include "player/player_impl.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace kavro::player {

namespace {

using namespace std::chrono_literals;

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

// A start offset at or past the end of a track of known length cannot be applied: the track
// plays from its start instead, and this says why (nullopt: the offset is fine).
std::optional<std::string> start_beyond_end(const Track& t) {
    if (!t.info.duration || t.start == Duration{} || t.start < *t.info.duration)
        return std::nullopt;
    return "Failed to seek in sink: start offset " + to_text(t.start) +
           " is at or past the end of the track (" + to_text(*t.info.duration) + ")";
}

}  // namespace

// What happened elsewhere since the last turn: files opened, seeks answered, the join to
// a queued track heard.
void Player::collect() {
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

void Player::periodic_step() {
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
void Player::publish() {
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
void Player::publish_ended() {
    if (board_ != nullptr)
        board_->publish(PlayerState{.volume = sink_.volume(), .speed = sink_.speed()});
}

// How long the loop may wait for a command before its next step is due. While a track is
// loaded (or its End is still to be sent) that is the next report, so a paused player wakes
// ten times a second and no more; near the end of a track, or of one that a queued track
// follows, it is the moment its last sample is heard.
std::chrono::milliseconds Player::wait_for_command() const {
    if (!track_active_ && sink_.empty())
        return idle_wait;
    auto left = reporter_.next_due() - player::PositionReporter::Clock::now();
    if (const auto until_end = sink_.heard().until_end) {
        left = std::min<player::PositionReporter::Clock::duration>(left, *until_end);
    }
    return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(left), 1ms,
                      player::PositionReporter::period);
}

PlaybackState Player::state() const {
    if (current_ && current_->loading)
        return start_paused_ ? PlaybackState::Paused : PlaybackState::Playing;
    return player::current_state(sink_);
}

// Published first, so that a host that has this event and then asks for the state gets
// one at least as new.
void Player::send(PlayerEvent event) {
    set_cause(event, cause_);
    publish();
    (void)events_.send(event);
}

std::optional<player::TrackLength> Player::known_length() const {
    if (!current_ || current_->loading || !current_->info.duration)
        return std::nullopt;
    return player::TrackLength{current_->ticket, *current_->info.duration};
}

void Player::fail(const std::string& message) {
    log::player().error("{}", message);
    send(event::PlaybackError{message});
}

// The track's normalisation gain under today's settings; true when it changed.
bool Player::update_gain(Track& t) {
    const player::TrackGain gain = player::track_gain(t.loudness, replaygain_);
    return std::exchange(t.gain, gain) != gain;
}

void Player::send_gain(const Track& t) {
    log::player().info("Gain {} dB ({}) for {}", float_plain_text(t.gain.gain_db),
                       to_text(t.gain.source), lossy_utf8(t.path));
    if (gain_reported_)
        send(event::GainApplied{t.gain.gain_db, t.gain.source});
}

void Player::current_loaded(player::Loader::Opened opened) {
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

void Player::queued_loaded(player::Loader::Opened opened) {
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

void Player::append_queued() {
    if (!queued_source_)
        return;
    update_gain(*queued_);
    sink_.append(std::move(queued_source_), queued_->start, queued_->ticket,
                 linear_gain_of(*queued_));
    queued_source_.reset();
}

void Player::seek_answered(const audio::SeekAnswer& a) {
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
void Player::follow_join() {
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

}  // namespace kavro::player
