// The player's commands, on the player thread: each starts what it asks for (a load, a change
// of the sink, a device listing or move) and sends what follows at once; results that take
// time come back through collect() (player_events.cpp). None waits for a file, a decoder or
// the device.
#include "log/log.hpp"
#include "player/player_impl.hpp"

#include <optional>
#include <string>
#include <variant>

namespace kavro::player {

// Returns false when the loop must end.
bool Player::handle(PlayerCommand& cmd) {
    const CauseScope cause = caused_by(cause_of(cmd));
    return std::visit([this](auto& c) { return on(c); }, cmd);
}

void Player::abandon_all() {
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
Track Player::load(const std::string& path, Duration start) {
    log::player().info("Opening file for playback: {}", lossy_utf8(path));
    const std::uint64_t ticket = loader_.start(path);
    return Track{ticket, path, start, true, SourceInfo{path, {}, {}, {}}, cause_};
}

bool Player::on(command::Play& c) {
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

bool Player::on(command::Queue& c) {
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

bool Player::on(command::Pause&) {
    start_paused_ = true;
    sink_.pause();
    send_state();
    return true;
}

bool Player::on(command::Resume&) {
    start_paused_ = false;
    sink_.play();
    send_state();
    return true;
}

bool Player::on(command::Stop&) {
    abandon_all();
    sink_.clear();
    sink_.stop();
    if (track_active_)
        end_cause_ = cause_;
    send_state();
    return true;
}

bool Player::on(command::SetVolume& c) {
    // Negative values, negative zero and NaN become 0; there is no upper limit.
    float volume = c.volume > 0.0f ? c.volume : 0.0f;
    sink_.set_volume(volume);
    log::player().info("Volume set to {}", float_plain_text(volume));
    send(event::PlaybackVolumeChanged{volume});
    return true;
}

bool Player::on(command::SetSpeed& c) {
    sink_.set_speed(c.speed);
    log::player().info("Speed set to {}", float_plain_text(c.speed));
    send(event::PlaybackSpeedChanged{c.speed});
    return true;
}

bool Player::on(command::Seek& c) {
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

bool Player::on(command::SetReplayGain& c) {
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

bool Player::on(command::GetStatus&) {
    player::status_query(sink_, position());
    return true;
}

bool Player::on(command::GetPosition&) {
    player::position_query(position(), events_);
    return true;
}

bool Player::on(command::ListDevices& c) {
    devices_.list(c);
    return true;
}

bool Player::on(command::SetDevice& c) {
    devices_.move(c);
    return true;
}

bool Player::on(command::Exit& c) {
    log::player().info("Received EXIT command. Stopping player thread.");
    exit_by_ = c.deadline.value_or(Clock::time_point::max());
    abandon_all();
    sink_.clear();
    sink_.stop();
    return false;
}

}  // namespace kavro::player
