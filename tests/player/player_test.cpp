/*
 * Runs the real player loop on a thread of its own against a fake output device and checks what a
 * host would see of it. Commands go in through one channel and events come back through another,
 * while the loop also keeps a state board that the test reads directly. The fixture builds both
 * channels and the device, and its helpers wait for events with a time limit, so a silent player
 * fails a test instead of hanging it. Tracks are small WAV files written for the test, whose known
 * lengths make positions and ends exact.
 */
#include "player/player.hpp"

#include "test_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

namespace kavro {
namespace {

using namespace std::chrono_literals;

// A 16-bit stereo WAV file of `frames` frames at 48 kHz holding a quiet tone, in the test's
// temporary directory; removed by the test that made it.
std::string write_wav(const std::string& name, std::uint32_t frames) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream out(path, std::ios::binary);
    // Writes the low `bytes` bytes of a value, lowest first, as WAV wants them whatever the host's
    // byte order: put(48000, 4) gives 80 BB 00 00.
    const auto put = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    // Two channels of two bytes each make 4 bytes a frame, so 48000 frames are 192000 bytes.
    const std::uint32_t data_bytes = frames * 4;
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk header: the 44 bytes of headers less 8 are 36,
    // so 192036 for a one-second file.
    put(36 + data_bytes, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);          // PCM
    put(2, 2);          // channels
    put(48000, 4);      // rate
    put(48000 * 4, 4);  // bytes per second
    put(4, 2);          // bytes per frame
    put(16, 2);         // bits
    out.write("data", 4);
    put(data_bytes, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The value goes through int16_t first because converting a negative double straight to an
        // unsigned type is undefined; by way of int16_t, -1 becomes 0xFFFF. The peak of 3000 is
        // about a tenth of full scale.
        const auto sample = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(3000 * std::sin(i * 2 * 3.14159265 * 440 / 48000)));
        put(sample, 2);
        put(sample, 2);
    }
    return path;
}

class PlayerLoop : public ::testing::Test {
  protected:
    // May be called again within one test, but not before the last thread was joined: assigning to
    // a std::thread that is still joinable terminates the process. Anything put in changes_ has to
    // be there before the call.
    void start(bool with_device = true, PlayerSettings settings = {}) {
        auto [ctx, crx] = make_command_channel();
        auto [etx, erx] = make_event_channel();
        commands_.emplace(std::move(ctx));
        events_.emplace(std::move(erx));
        // Mutable, because the player's channel ends are moved out of the capture into run_player.
        // The settings are copied, but `this` is shared, so the fixture has to outlive the thread;
        // TearDown's join sees to that.
        thread_ = std::thread([this, with_device, settings, crx = std::move(crx),
                               etx = std::move(etx)]() mutable {
            result_ = run_player(
                std::move(crx), std::move(etx),
                [this, with_device]()
                    -> std::expected<std::unique_ptr<output::OutputDevice>, output::OutputError> {
                    if (!with_device)
                        return std::unexpected(output::OutputError{"No such device"});
                    // Five times faster than real time, the audio thrown away.
                    auto device = std::make_unique<audio::testing::TestOutput>();
                    device->play_freely().named("fast");
                    // Queued before the device is handed over, so the loop finds the changes
                    // waiting, in this order.
                    for (const auto& change : changes_)
                        device->push_change(change);
                    return device;
                },
                settings, &board_);
        });
    }
    // Works however the test left things. The sender may be gone, the loop may have ended already
    // (so a failed send is ignored), and the thread may have been joined. One still running must
    // be joined here, before the members it uses are destroyed.
    void TearDown() override {
        if (commands_)
            (void)commands_->send(command::Exit{});
        if (thread_.joinable())
            thread_.join();
    }
    // A failed ASSERT leaves this helper, not the test that called it: the failure is recorded and
    // the test goes on.
    void send(PlayerCommand c) { ASSERT_TRUE(commands_->send(std::move(c))); }
    PlayerEvent next() {
        auto ev = events_->receive_for(5000ms);
        EXPECT_TRUE(ev.has_value());
        return ev.value_or(event::PlaybackError{"<no event>"});
    }

    // Events up to and including the first that `pred` accepts (at most 1000).
    template <typename Pred>
    std::vector<PlayerEvent> until(Pred pred) {
        std::vector<PlayerEvent> seen;
        while (seen.size() < 1000) {
            auto ev = events_->receive_for(5000ms);
            // On a time-out the failure lists what did come, as JSON, and the events so far are
            // returned; the list may then be empty or lack the event waited for.
            if (!ev) {
                std::string got;
                for (const auto& e : seen)
                    got += to_json_text(e).value_or("?") + "\n";
                ADD_FAILURE() << "no event after:\n" << got;
                break;
            }
            seen.push_back(std::move(*ev));
            if (pred(seen.back()))
                break;
        }
        return seen;
    }
    std::vector<PlayerEvent> until_end() {
        return until([](const PlayerEvent& e) {
            // Looks at the state alone, so an End that carries a command's cause stops the wait as
            // well.
            const auto* s = std::get_if<event::PlaybackStateChanged>(&e);
            return s && s->state == PlaybackState::End;
        });
    }

    // Written by the player through a pointer and read by the test while the loop runs. It belongs
    // to the fixture, so it can still be read after the thread has ended.
    StateBoard board_;
    // Health changes the device reports from its start.
    std::vector<output::OutputChange> changes_;
    // Optional so that a test can drop the sender, which closes the channel, and so that a further
    // start() can replace it.
    std::optional<CommandSender> commands_;
    std::optional<EventReceiver> events_;
    std::thread thread_;
    // Set on the player thread without a lock: read it after the join.
    std::expected<void, PlayerFault> result_;
};

PlayerEvent state(PlaybackState s) {
    return event::PlaybackStateChanged{s};
}

// Keeps the order of the events; one without a position counts as zero.
std::vector<Duration> positions_in(const std::vector<PlayerEvent>& events) {
    std::vector<Duration> out;
    for (const auto& e : events)
        if (const auto* p = std::get_if<event::PlaybackPosition>(&e))
            out.push_back(p->position.value_or(Duration{}));
    return out;
}

bool is_position(const PlayerEvent& e) {
    return std::holds_alternative<event::PlaybackPosition>(e);
}

TEST_F(PlayerLoop, CommandsWithNothingLoaded) {
    start();
    send(command::Pause{});
    EXPECT_EQ(next(), state(PlaybackState::Stopped));
    send(command::Resume{});
    EXPECT_EQ(next(), state(PlaybackState::Stopped));
    send(command::Seek{Duration{5, 0}});
    EXPECT_EQ(next(),
              PlayerEvent(event::PlaybackError{"Cannot seek when stopped or sink is empty."}));
    send(command::GetPosition{});
    EXPECT_EQ(next(), PlayerEvent(event::PlaybackPosition{Duration{}}));
    send(command::Stop{});
    EXPECT_EQ(next(), state(PlaybackState::Stopped));
    // No play command yet: no End and no periodic reports.
    EXPECT_FALSE(events_->receive_for(300ms).has_value());
}

TEST_F(PlayerLoop, VolumeIsClampedBelowOnly) {
    start();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN has to come out as 0 too, although it compares false with any bound, and infinity has to
    // pass unchanged.
    for (auto [in, out] : {std::pair{-1.0f, 0.0f},
                           {nan, 0.0f},
                           {-0.0f, 0.0f},
                           {3.0f, 3.0f},
                           {inf, inf},
                           {0.5f, 0.5f}}) {
        send(command::SetVolume{in});
        auto ev = next();
        auto* v = std::get_if<event::PlaybackVolumeChanged>(&ev);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->volume, out);
        // -0.0f equals 0.0f, so the comparison above would let a negative zero through; the sign
        // bit tells them apart.
        EXPECT_FALSE(std::signbit(v->volume));
    }
}

TEST_F(PlayerLoop, MissingFileGivesErrorStoppedEnd) {
    start();
    // A PLAY that fails still runs through to End, so a host waiting for End is not left hanging.
    send(command::Play{"/nonexistent/a.opus", {}, false});
    EXPECT_EQ(next(),
              PlayerEvent(event::PlaybackError{
                  "Failed to open Opus file /nonexistent/a.opus: No such file or directory"}));
    EXPECT_EQ(next(), state(PlaybackState::Stopped));
    EXPECT_EQ(next(), state(PlaybackState::End));
    EXPECT_FALSE(events_->receive_for(300ms).has_value());
}

TEST_F(PlayerLoop, ExitEndsTheThreadWithoutEventsAndClosesTheChannel) {
    start();
    send(command::Exit{});
    // Joined before the checks, so that they see the channels as the ended loop left them and do
    // not race with it.
    thread_.join();
    EXPECT_TRUE(result_.has_value());
    EXPECT_FALSE(events_->receive_for(100ms).has_value());
    EXPECT_TRUE(events_->closed());
    EXPECT_FALSE(commands_->send(command::Pause{}).has_value());
}

TEST_F(PlayerLoop, EachLossOfTheDeviceIsOneErrorAndItsReturnNone) {
    using Kind = output::OutputChange::Kind;
    // Three changes, two events: the return between the losses is silent, but it does not keep the
    // second loss from being reported.
    changes_ = {{Kind::Lost, "Input/output error"},
                {Kind::Restored, "default"},
                {Kind::Lost, "Connection timed out"}};
    start();
    EXPECT_EQ(next(), PlayerEvent(event::PlaybackError{"Audio output lost: Input/output error"}));
    EXPECT_EQ(next(), PlayerEvent(event::PlaybackError{"Audio output lost: Connection timed out"}));
    EXPECT_FALSE(events_->receive_for(300ms).has_value());
}

TEST_F(PlayerLoop, NoDeviceSendsOneErrorAndEnds) {
    start(false);
    // The error is read after the thread has ended: what was sent before stays in the channel to
    // be received.
    thread_.join();
    EXPECT_EQ(next(), PlayerEvent(event::PlaybackError{
                          "Failed to initialize audio output stream: No such device"}));
    EXPECT_FALSE(events_->receive_for(100ms).has_value());
    EXPECT_TRUE(events_->closed());
    EXPECT_FALSE(commands_->send(command::Pause{}).has_value());
}

TEST_F(PlayerLoop, ClosedCommandChannelEndsTheLoop) {
    start();
    commands_.reset();
    // The join is the test proper: a loop that missed the closing would hang here. Its result is a
    // success, as after an Exit.
    thread_.join();
    EXPECT_TRUE(result_.has_value());
}

// A track of known length: its positions never pass its length, and the last one before End is
// the length itself, however it got there.
TEST_F(PlayerLoop, EndsAddUpToTheLength) {
    const std::string path = write_wav("ends.wav", 48000);  // 1 s
    const Duration length{1, 0};
    start();
    struct Case {
        const char* name;
        Duration start;
        std::optional<Duration> seek;  // once the first position came
        const char* error;             // a PlaybackError expected on the way
    } cases[] = {
        {"played_to_its_end", {}, std::nullopt, nullptr},
        {"seek_past_the_end", {}, Duration{100, 0}, nullptr},
        {"seek_to_the_end_exactly", {}, length, nullptr},
        {"start_offset_past_the_end",
         {20, 0},
         std::nullopt,
         "Failed to seek in sink: start offset 20s is at or past the end of the track (1s)"},
        {"start_offset_at_the_end", length, std::nullopt,
         "Failed to seek in sink: start offset 1s is at or past the end of the track (1s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send(command::Play{path, c.start, false});
        // The seek waits for a first position so that it meets a track that is under way, not one
        // still being opened.
        auto seen = until(is_position);
        if (c.seek)
            send(command::Seek{*c.seek});
        auto rest = until_end();
        seen.insert(seen.end(), rest.begin(), rest.end());
        ASSERT_EQ(seen.back(), state(PlaybackState::End));
        // The length comes directly before End, with no Stopped between them. A seek to 100 s in
        // this 1 s track therefore reports 1 s last, not 100 s.
        ASSERT_TRUE(is_position(seen[seen.size() - 2]));
        const auto positions = positions_in(seen);
        EXPECT_EQ(positions.back(), length);
        for (const auto& p : positions)
            EXPECT_LE(p, length) << to_text(p);
        const auto errors = std::count_if(seen.begin(), seen.end(), [](const PlayerEvent& e) {
            return std::holds_alternative<event::PlaybackError>(e);
        });
        if (c.error) {
            EXPECT_EQ(errors, 1);
            EXPECT_NE(
                std::find(seen.begin(), seen.end(), PlayerEvent(event::PlaybackError{c.error})),
                seen.end());
            // Then the track plays from its start, not from its end.
            EXPECT_LT(positions.front(), length);
            // One position from near the start and the final one at the length are the least a
            // track played through can give.
            EXPECT_GE(positions.size(), 2u);
        } else {
            EXPECT_EQ(errors, 0);
        }
    }
    std::remove(path.c_str());
}

// With causes, the events a command brings carry its id, later ones (an open that failed, the
// End of a stop) included; a track's own end and its periodic positions carry none.
TEST_F(PlayerLoop, EventsCarryTheCauseOfTheirCommand) {
    const std::string path = write_wav("causes.wav", 24000);
    start();
    // Takes the event by value and returns the copy with the id set, for use as an expected value.
    const auto caused = [](PlayerEvent e, const char* id) {
        set_cause(e, std::string(id));
        return e;
    };
    send(command::Play{"/nonexistent/a.wav", {}, false, "p1"});
    EXPECT_EQ(next(), caused(event::PlaybackError{"Failed to open file /nonexistent/a.wav: No "
                                                  "such file or directory"},
                             "p1"));
    EXPECT_EQ(next(), caused(state(PlaybackState::Stopped), "p1"));
    EXPECT_EQ(next(), caused(state(PlaybackState::End), "p1"));

    send(command::SetVolume{0.5f, "v"});
    EXPECT_EQ(next(), caused(event::PlaybackVolumeChanged{0.5f}, "v"));
    send(command::SetSpeed{1.25f, "sp"});
    EXPECT_EQ(next(), caused(event::PlaybackSpeedChanged{1.25f}, "sp"));
    // Sent without an id, its event has no cause: "sp" does not stick. It also puts the speed back
    // to normal for the plays below.
    send(command::SetSpeed{1.0f});
    EXPECT_EQ(next(), PlayerEvent(event::PlaybackSpeedChanged{1.0f}));

    send(command::SetReplayGain{ReplayGainMode::Track});  // so that the PLAY has a GainApplied
    // Started paused, so the position stays at 0 and the periodic reports before the seek can be
    // compared exactly.
    send(command::Play{path, {}, true, "p2"});
    auto info = next();
    ASSERT_TRUE(std::holds_alternative<event::SourceInfoChanged>(info));
    EXPECT_EQ(std::get<event::SourceInfoChanged>(info).cause, "p2");
    EXPECT_EQ(next(), caused(state(PlaybackState::Paused), "p2"));
    EXPECT_EQ(next(), caused(event::GainApplied{0.0f, GainSource::Missing}, "p2"));
    send(command::Seek{Duration{0, 250'000'000}, "s"});
    // Periodic reports may come before the seek's answer; its cause is what tells it from them.
    // The target of 250 ms lies within the 0.5 s file.
    auto seen = until([](const PlayerEvent& e) {
        return is_position(e) && std::get<event::PlaybackPosition>(e).cause;
    });
    EXPECT_EQ(seen.back(), caused(event::PlaybackPosition{Duration{0, 250'000'000}}, "s"));
    for (std::size_t i = 0; i + 1 < seen.size(); ++i)
        EXPECT_EQ(seen[i], PlayerEvent(event::PlaybackPosition{Duration{}}));  // paused at 0
    send(command::Stop{"st"});
    seen = until_end();
    EXPECT_EQ(seen[seen.size() - 2], caused(state(PlaybackState::Stopped), "st"));
    EXPECT_EQ(seen.back(), caused(state(PlaybackState::End), "st"));

    // No id here, after commands that had one: none of the earlier ids may leak into this track's
    // events.
    send(command::Play{path, {}, false});
    seen = until_end();
    EXPECT_EQ(seen.back(), state(PlaybackState::End));
    for (const auto& e : seen)
        EXPECT_EQ(cause_of(e), std::nullopt);
    std::remove(path.c_str());
}

// A host that never turns normalisation on sees the plain events of a PLAY, in order, and no
// GainApplied; turned on by the option or by a request, before the PLAY or during it, the track's
// gain follows.
TEST_F(PlayerLoop, GainAppliedOnlyOnceNormalisationIsOn) {
    const std::string path = write_wav("gain.wav", 4800);  // 0.1 s
    const PlayerEvent missing = event::GainApplied{0.0f, GainSource::Missing};
    const command::SetReplayGain to_track{ReplayGainMode::Track};
    struct Case {
        const char* name;
        ReplayGainMode option;
        bool request_before = false;
        bool request_during = false;
    } cases[] = {
        {"off", ReplayGainMode::Off},
        {"by_option", ReplayGainMode::Track},
        {"by_request", ReplayGainMode::Off, true},
        {"by_request_while_playing", ReplayGainMode::Off, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerSettings settings;
        settings.replaygain.mode = c.option;
        start(true, settings);
        if (c.request_before)
            send(to_track);
        // When the request is to come during the track, the PLAY starts paused; otherwise the 0.1
        // s could be over before the request arrives.
        send(command::Play{path, {}, c.request_during});
        // A braced list is evaluated from left to right, so the two events are stored in the order
        // they came.
        std::vector<PlayerEvent> seen = {next(), next()};
        ASSERT_TRUE(std::holds_alternative<event::SourceInfoChanged>(seen[0]));
        EXPECT_EQ(seen[1],
                  state(c.request_during ? PlaybackState::Paused : PlaybackState::Playing));
        if (c.request_during) {
            send(to_track);
            send(command::Resume{});
        }
        auto rest = until_end();
        seen.insert(seen.end(), rest.begin(), rest.end());
        std::vector<PlayerEvent> others;
        // Leaves out the two events checked above and the closing End; positions are dropped
        // because their number depends on timing.
        std::copy_if(seen.begin() + 2, seen.end() - 1, std::back_inserter(others),
                     [](const PlayerEvent& e) { return !is_position(e); });
        if (c.request_during) {
            // In the order of the two commands: the gain answers the request while still paused,
            // then Resume brings Playing.
            EXPECT_EQ(others, (std::vector<PlayerEvent>{missing, state(PlaybackState::Playing)}));
        } else if (c.option == ReplayGainMode::Off && !c.request_before) {
            EXPECT_EQ(others, std::vector<PlayerEvent>{});
        } else {
            // The last of the track's announcement, before any position.
            EXPECT_EQ(seen[2], missing);
            EXPECT_EQ(others, std::vector<PlayerEvent>{missing});
        }
        // The loop is ended and joined within each case, so that the next start() can replace the
        // thread and begins with its own settings.
        send(command::Exit{});
        thread_.join();
    }
    std::remove(path.c_str());
}

// What STATE answers in each state, read from the board as soon as the event that made it came.
TEST_F(PlayerLoop, TheBoardFollowsEveryState) {
    const std::string path = write_wav("board.wav", 48000 * 2);
    const SourceInfo info{path, Duration{2, 0}, 2, 48000};
    EXPECT_EQ(board_.read(), PlayerState{});
    start();
    send(command::SetVolume{0.25f});
    next();
    // Read straight after the event, with no wait, so the board has to be updated before the event
    // is sent.
    EXPECT_EQ(board_.read(), (PlayerState{PlaybackState::Stopped, std::nullopt, std::nullopt,
                                          std::nullopt, 0.25f, "fast"}));
    send(command::SetSpeed{2.0f});
    next();
    EXPECT_EQ(board_.read().speed, 2.0f);
    send(command::Play{path, {1, 0}, true});
    // The start offset counts once the decoder has landed there, for the board as for the
    // positions.
    until([](const PlayerEvent& e) {
        return e == PlayerEvent(event::PlaybackPosition{Duration{1, 0}});
    });
    // Paused, so the position can be compared exactly; once playing, below, it is only known to be
    // at least 1 s.
    EXPECT_EQ(board_.read(), (PlayerState{PlaybackState::Paused, Duration{1, 0}, info, std::nullopt,
                                          0.25f, "fast", 2.0f}));
    // Queued before the Resume, so by the time Playing arrives the board has to show the queued
    // path.
    send(command::Queue{path, {}});
    send(command::Resume{});
    until([](const PlayerEvent& e) { return e == state(PlaybackState::Playing); });
    auto s = board_.read();
    EXPECT_EQ(s.playback, PlaybackState::Playing);
    EXPECT_EQ(s.queued, path);
    EXPECT_EQ(s.source, info);
    ASSERT_TRUE(s.position);
    EXPECT_GE(*s.position, (Duration{1, 0}));
    send(command::Stop{});
    until_end();
    // Stop clears the position, the source and the queued track; volume, speed and device outlast
    // it.
    EXPECT_EQ(board_.read(), (PlayerState{PlaybackState::Stopped, std::nullopt, std::nullopt,
                                          std::nullopt, 0.25f, "fast", 2.0f}));
    send(command::Exit{});
    thread_.join();
    // With the loop gone the device name goes too, while the volume and speed last set remain.
    EXPECT_EQ(board_.read(), (PlayerState{PlaybackState::Stopped, std::nullopt, std::nullopt,
                                          std::nullopt, 0.25f, std::nullopt, 2.0f}));
    std::remove(path.c_str());
}

}  // namespace
}  // namespace kavro
