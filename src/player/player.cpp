// The player thread's body: run_player() opens the output and the sink, then drives a Player
// (player_impl.hpp) until EXIT or the command channel's end, and closes them in order. Here too
// the Player's construction and end.
#include "player/player.hpp"

#include "audio/sink.hpp"
#include "log/log.hpp"
#include "player/output_health.hpp"
#include "player/pipeline.hpp"
#include "player/player_impl.hpp"

#include <exception>
#include <utility>

namespace kavro {

namespace player {

// The device switch and the loader both get the notifier, so that a finished listing, move or open
// wakes the player thread from its wait for a command.
Player::Player(audio::Sink& sink, output::OutputDevice& device, const EventSender& events,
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

// Ends the loader explicitly to pass it the exit deadline; its own destructor, which has none,
// then finds it ended and does nothing.
Player::~Player() {
    abandon_all();
    loader_.end(exit_by_);
}

}  // namespace player

namespace {

using Clock = std::chrono::steady_clock;

std::expected<void, PlayerFault> player_main(CommandReceiver commands, EventSender events,
                                             const OutputOpener& open_output,
                                             const PlayerSettings& settings, StateBoard* board) {
    auto device = open_output();
    if (!device) {
        std::string message =
            "Failed to initialize audio output stream: " + device.error().to_text();
        // An output that cannot be opened is not a fault of the thread: the host gets a
        // PlaybackError and the function returns success, with no Player ever made.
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

    // Declared outside the block because the sink is closed by it after the Player is gone; max()
    // means no bound.
    Clock::time_point exit_by = Clock::time_point::max();
    {
        // The Player is given references to the sink and the device, so its block must end before
        // either is closed.
        player::Player player(**sink, **device, events, notifier, settings.replaygain, board);
        for (;;) {
            // Finished work is collected before publish(), so that what is published takes it in.
            // The wait that follows is bounded: a timeout just starts another turn, which keeps
            // the periodic work going when no command comes.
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
        // Needs the Player alive, as does reading its deadline, so both come before the block
        // ends.
        player.publish_ended();
        exit_by = player.exit_by();
    }

    // Exit path: stopped mark, sink released, then the output closed; the channel ends go last.
    (*sink)->stop();
    (*sink)->close(exit_by);
    // The sink was created on the device, so it has to go first.
    sink->reset();
    log::player().info("INFO Player thread exiting.");
    device->reset();
    return {};
}

}  // namespace

std::expected<void, PlayerFault> run_player(CommandReceiver commands, EventSender events,
                                            const OutputOpener& open_output,
                                            const PlayerSettings& settings, StateBoard* state) {
    // An exception that escaped the thread's body would end the whole process through
    // std::terminate, so it is returned as a PlayerFault carrying its text.
    try {
        return player_main(std::move(commands), std::move(events), open_output, settings, state);
    } catch (const std::exception& e) {
        return std::unexpected(PlayerFault{e.what()});
    }
}

std::expected<void, PlayerFault> run_player(CommandReceiver commands, EventSender events,
                                            const std::optional<std::string>& device,
                                            const PlayerSettings& settings, StateBoard* state) {
    // Capturing the device name by reference is enough, because the opener is called only while
    // this call is still running. Without a name the default output is opened.
    return run_player(
        std::move(commands), std::move(events),
        [&device] { return device ? output::open_output(*device) : output::open_default_output(); },
        settings, state);
}

}  // namespace kavro
