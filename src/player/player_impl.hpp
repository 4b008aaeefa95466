// The player thread's state (Player), internal to src/player: the tracks asked for (the current
// one and the queued one, each opening on the loader or in the sink), the causes the events carry,
// and the settings requests change. run_player() (player.cpp) makes one and drives it; only the
// player's own files include this.
//
// Its members are defined in a file a job:
// - player.cpp: construction and the end, and the loop that drives it (run_player()).
// - player_requests.cpp: the commands (handle() and an on() per command), which start loads and
//   change the sink, and never wait for a file, a decoder or the device.
// - player_events.cpp: what follows from them: opened files and seek answers collected, the join
//   to a queued track, the position reports and End, the events and what STATE answers.
//
// Threads: everything runs on the player thread; nothing here is shared with another thread but
// through the sink, the loader, the device switch, the state board and the channels, each safe
// on its own. Errors: a command that fails sends a PlaybackError event (fail()); an exception
// that escapes ends the thread with a PlayerFault (run_player()).
#pragma once

#include "audio/loudness.hpp"
#include "audio/sink.hpp"
#include "audio/source.hpp"
#include "messages/command_channel.hpp"
#include "messages/event_channel.hpp"
#include "messages/state_board.hpp"
#include "output/output_device.hpp"
#include "player/device_switch.hpp"
#include "player/loader.hpp"
#include "player/position.hpp"
#include "player/replaygain.hpp"

#include <cassert>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kavro::player {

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

class Player {
  public:
    using Clock = std::chrono::steady_clock;

    Player(audio::Sink& sink, output::OutputDevice& device, const EventSender& events,
           const CommandNotifier& notifier, const player::ReplayGainSettings& replaygain,
           StateBoard* board);
    ~Player();

    // When the end's waits must be over (the EXIT's deadline): the loader's, then the output's
    // and the decoders'.
    Clock::time_point exit_by() const { return exit_by_; }

    // --- player_requests.cpp ---

    bool handle(PlayerCommand& cmd);

    // --- player_events.cpp ---

    void collect();
    void periodic_step();
    void publish();
    void publish_ended();
    std::chrono::milliseconds wait_for_command() const;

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

    // --- player_events.cpp ---

    PlaybackState state() const;
    void send_state() { send(event::PlaybackStateChanged{state()}); }
    void send(PlayerEvent event);
    Duration position() const { return player::reported_position(sink_.heard(), known_length()); }
    std::optional<player::TrackLength> known_length() const;
    void fail(const std::string& message);
    bool update_gain(Track& t);
    float linear_gain_of(const Track& t) const { return player::linear_gain(t.loudness, t.gain); }
    void send_gain(const Track& t);
    static SourceInfo info_of(const std::string& path, const audio::Source& source) {
        return SourceInfo{path, source.total_duration(), source.channels(), source.sample_rate()};
    }
    void current_loaded(player::Loader::Opened opened);
    void queued_loaded(player::Loader::Opened opened);
    void append_queued();
    void seek_answered(const audio::SeekAnswer& a);
    void follow_join();

    // --- player_requests.cpp ---

    void abandon_all();
    Track load(const std::string& path, Duration start);
    bool on(command::Play& c);
    bool on(command::Queue& c);
    bool on(command::Pause&);
    bool on(command::Resume&);
    bool on(command::Stop&);
    bool on(command::SetVolume& c);
    bool on(command::SetSpeed& c);
    bool on(command::Seek& c);
    bool on(command::SetReplayGain& c);
    bool on(command::GetStatus&);
    bool on(command::GetPosition&);
    bool on(command::ListDevices& c);
    bool on(command::SetDevice& c);
    bool on(command::Exit& c);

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

}  // namespace kavro::player
