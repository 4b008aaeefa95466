#include "player/player.hpp"

#include "audio/sink.hpp"
#include "log/log.hpp"
#include "player/output_health.hpp"
#include "player/pipeline.hpp"
#include "player/position.hpp"

#include <algorithm>
#include <exception>

namespace kavro {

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
        case audio::SeekError::Kind::Other:
            break;
    }
    return "Seek failed: " + error.detail;
}

class Player {
  public:
    Player(audio::Sink& sink, const EventSender& events) : sink_(sink), events_(events) {}

    // Returns false when the loop must end.
    bool handle(PlayerCommand& cmd) {
        return std::visit([this](auto& c) { return on(c); }, cmd);
    }

    void periodic_step() { reporter_.step(sink_, events_, track_active_); }

    // How long the loop may wait for a command before its next step is due. While a track is
    // loaded (or its End is still to be sent) that is the next report, so a paused player wakes
    // ten times a second and no more.
    std::chrono::milliseconds wait_for_command() const {
        if (!track_active_ && sink_.empty())
            return idle_wait;
        auto left = reporter_.next_due() - player::PositionReporter::Clock::now();
        return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(left), 1ms,
                          player::PositionReporter::period);
    }

  private:
    void send_state() { send(event::PlaybackStateChanged{player::current_state(sink_)}); }
    void send(PlayerEvent event) { (void)events_.send(event); }
    void fail(const std::string& message) {
        log::player().error("{}", message);
        send(event::PlaybackError{message});
    }

    bool on(command::Play& c) {
        log::player().info("Received PLAY for: {}", lossy_utf8(c.path));
        player::handle_playback(c.path, sink_, events_, c.duration, c.is_paused);
        send_state();
        track_active_ = true;
        return true;
    }
    bool on(command::Pause&) {
        sink_.pause();
        send_state();
        return true;
    }
    bool on(command::Resume&) {
        sink_.play();
        send_state();
        return true;
    }
    bool on(command::Stop&) {
        sink_.clear();
        sink_.stop();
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
    bool on(command::Seek& c) {
        if (sink_.empty()) {
            fail("Cannot seek when stopped or sink is empty.");
            return true;
        }
        bool was_paused = sink_.is_paused();
        if (auto r = sink_.try_seek(c.position); !r) {
            fail(seek_failure_text(r.error()));
            return true;
        }
        if (!was_paused)
            sink_.play();
        log::player().info("Seek successful to {}s", float_plain_text(c.position.as_secs_f32()));
        send(event::PlaybackPosition{player::get_position(sink_)});
        return true;
    }
    bool on(command::GetStatus&) {
        player::status_query(sink_);
        return true;
    }
    bool on(command::GetPosition&) {
        player::position_query(sink_, events_);
        return true;
    }
    bool on(command::Exit&) {
        log::player().info("Received EXIT command. Stopping player thread.");
        sink_.clear();
        sink_.stop();
        return false;
    }

    audio::Sink& sink_;
    const EventSender& events_;
    player::PositionReporter reporter_;
    bool track_active_ = false;
};

std::expected<void, PlayerFault> player_main(CommandReceiver commands, EventSender events,
                                             const OutputOpener& open_output) {
    auto device = open_output();
    if (!device) {
        std::string message =
            "Failed to initialize audio output stream: " + device.error().to_text();
        log::player().error("{}", message);
        (void)events.send(event::PlaybackError{message});
        return {};
    }
    auto sink = audio::Sink::create(**device);
    if (!sink)
        return std::unexpected(PlayerFault{"Failed to create sink"});

    {
        Player player(**sink, events);
        for (;;) {
            player::report_output_changes(**device, events);
            player.periodic_step();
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
    }

    // Exit path: stopped mark, sink released, then the output closed; the channel ends go last.
    (*sink)->stop();
    sink->reset();
    log::player().info("INFO Player thread exiting.");
    device->reset();
    return {};
}

}  // namespace

std::expected<void, PlayerFault> run_player(CommandReceiver commands, EventSender events,
                                            const OutputOpener& open_output) {
    try {
        return player_main(std::move(commands), std::move(events), open_output);
    } catch (const std::exception& e) {
        return std::unexpected(PlayerFault{e.what()});
    }
}

std::expected<void, PlayerFault> run_player(CommandReceiver commands, EventSender events,
                                            const std::optional<std::string>& device) {
    return run_player(std::move(commands), std::move(events), [&device] {
        return device ? audio::open_output(*device) : audio::open_default_output();
    });
}

}  // namespace kavro
