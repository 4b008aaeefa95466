// Entry point: parses the command line, configures logging, and either prints the playback
// devices, runs the Opus self-test, or starts the player, the control server and (with --cli) the
// console, then shuts them down in order. Exit statuses: 0 normal, 1 self-test failed or device
// list unavailable, 2 command-line error, 101 internal fault.
#include "cli/cli.hpp"
#include "ffmpeg_decoder/format_whitelist.hpp"
#include "log/log.hpp"
#include "log/stderr_capture.hpp"
#include "messages/command_channel.hpp"
#include "messages/command_table.hpp"
#include "messages/event_channel.hpp"
#include "output/output_device.hpp"
#include "parent_watch/parent_watch.hpp"
#include "player/player.hpp"
#include "test_opus/test_opus.hpp"
#include "ws_server/server_thread.hpp"

#include <pthread.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr const char* program_name = "vorlune-kavro";
// From project() in the top CMakeLists.txt, the version's one home.
constexpr const char* program_version = KAVRO_VERSION;
constexpr const char* program_license = "MIT";
constexpr const char* panic_placeholder = "Any { .. }";
constexpr int status_internal_fault = 101;
// How long the last records may take to reach standard error before the process ends anyway:
// plenty for a host that reads, and a bounded cost when nobody does.
constexpr std::chrono::milliseconds final_flush_timeout{500};
// A host may wait a second for the process after SIGTERM, whatever is stuck (a sound server
// that hangs, a client that never answers its close). The stages of the shutdown share that
// second, counted from the request, rather than each having a bound of its own: the server's
// close handshakes come first (half a second at most), the player's end (its file opens, its
// output's writer and a device still opening for a move, its decoders) gets what remains up to
// player_end_due, main stops waiting for it at player_wait_end, the last records have until
// flush_end, and the rest is the process's own exit.
constexpr std::chrono::milliseconds player_end_due{800};
constexpr std::chrono::milliseconds player_wait_end{850};
constexpr std::chrono::milliseconds flush_end{950};

struct Options {
    bool cli = false;
    bool exit_with_parent = false;
    std::optional<std::string> test_opus;
    std::optional<std::string> device;
    bool list_devices = false;
    kavro::PlayerSettings player;
    bool event_causes = false;
};

// Returns the options, or the exit status when the process must end here (help, version,
// usage error).
std::variant<Options, int> parse_command_line(int argc, char** argv) {
    CLI::App app{"Headless audio player controlled over a local WebSocket", program_name};
    Options options;
    app.add_flag("-c,--cli", options.cli, "Enable CLI interface");
    std::string test_opus;
    auto* test_opt =
        app.add_option("--test-opus", test_opus, "Test opus file")->option_text("TEST_OPUS");
    std::string device;
    auto* device_opt =
        app.add_option("--device", device,
                       "Play on this device (a name from --list-devices: an ALSA PCM, "
                       "pulseaudio[:SINK] for a PulseAudio sink or pipewire[:NODE] for a "
                       "PipeWire sink node, both of which fade every control promptly) instead "
                       "of the route chosen at start: the sound server ALSA's default leads to, "
                       "natively; else default as configured; else the native outputs, ALSA's "
                       "cards and sound-server plugins. Any ALSA name is taken here; the DEVICE "
                       "request takes only listed names, default, pulseaudio, pipewire and the "
                       "device in use (else \"Unknown output device: NAME\")")
            ->option_text("NAME");
    int fade_ms = static_cast<int>(options.player.fade.count());
    app.add_option("--fade-ms", fade_ms,
                   "Length of the fades (a seek's target; pause, resume, stop and a seek's "
                   "crossfade from the old position where the output can fade what it holds, as "
                   "PulseAudio's and PipeWire's do; a device move's crossfade) and "
                   "of volume ramps, in ms; 0 cuts hard")
        ->option_text("MS (0..500, default 5)")
        ->check(CLI::Range(0, 500));
    app.add_option("--speed", options.player.speed,
                   "Playback speed at start, the pitch kept (SPEED changes it): 1 is normal")
        ->option_text("X (0.25..4.0, default 1.0)")
        ->check(CLI::Range(static_cast<float>(kavro::commands::min_speed),
                           static_cast<float>(kavro::commands::max_speed)));
    app.add_flag("--list-devices", options.list_devices,
                 "Print the playback devices, one per line (name, a tab, the description; "
                 "default first), and exit");
    using Settings = kavro::player::ReplayGainSettings;
    const CLI::Range preamp_range(Settings::min_preamp_db, Settings::max_preamp_db);
    std::string replaygain_mode = "off";
    app.add_option("--replaygain", replaygain_mode,
                   "Loudness normalisation from ReplayGain/R128 tags: off, track or album "
                   "(album falls back to track); default off. A gain tag counts only as a decimal "
                   "number of dB from -51 to +51 (else it is ignored with a warning); the gain "
                   "applied never exceeds +51 dB")
        ->check(CLI::IsMember({"off", "track", "album"}))
        ->option_text("MODE");
    app.add_option("--replaygain-preamp", options.player.replaygain.preamp_db,
                   "dB added to the tagged gain, -15 to 15 (default 0)")
        ->check(preamp_range)
        ->option_text("DB");
    app.add_option("--replaygain-missing-preamp", options.player.replaygain.missing_preamp_db,
                   "Gain in dB for files without tags (with --replaygain track or album), -15 to "
                   "15 (default 0)")
        ->check(preamp_range)
        ->option_text("DB");
    bool allow_clipping = false;
    app.add_flag("--replaygain-clip", allow_clipping,
                 "Let the normalisation gain push the tagged peak above full scale (by default it "
                 "is capped there; a peak not tagged counts as full scale)");
    app.add_flag("--event-causes", options.event_causes,
                 "Events caused by a request with a string id carry it as \"cause\"");
    app.add_flag("--exit-with-parent", options.exit_with_parent,
                 "Shut down in order (as on SIGTERM) when the process that started this one ends");
    app.set_version_flag("-V,--version", std::string(program_name) + " " + program_version +
                                             "\nLicense: " + program_license);
    app.footer(
        std::string(
            "Environment:\n"
            "  KAVRO_TOKEN  when set and not empty, WebSocket clients must send it as\n"
            "               'Authorization: Bearer <token>' or '/ws?token=<token>' (else 401)\n"
            "Control server limits: messages up to 64 KiB, JSON nesting up to 64 levels,\n"
            "4 MiB queued per client, 1000 sessions (then HTTP 503), 1024 connections\n"
            "before the handshake (the oldest is dropped for a new one), 5 s to complete it.\n"
            "A lost audio device (failing, or taking nothing for 1 s while playing) is reopened\n"
            "every 500 ms, every 2 s after 10 s; playback goes on from what was last heard.\n"
            "One that hangs is kept up to 10 s and goes on once it has had room for 100 ms.\n"
            "Files other than .opus play through FFmpeg in these formats only:\n  ") +
        kavro::ffmpeg_decoder::allowed_format_summary() +
        ".\nAnything else it recognises (a playlist, an image) fails with 'Unsupported format\n"
        "(NAME)', and no file is opened but the one named. A seek FFmpeg cannot carry out\n"
        "fails with 'Seek failed: FFmpeg decoder could not seek there: REASON'.\n"
        "SIGTERM or SIGINT ends the process within 1 s; what is still stuck by then (a\n"
        "sound server that hangs) is left behind with a warning.\n"
        "Opus files are read as they play: one read from a FIFO seeks forwards only\n"
        "('Seek failed: Source does not support seeking.' backwards), and one that fails\n"
        "or is cut or changed while it plays ends there ('Seek failed: IO error: ...'\n"
        "when a SEEK lands there).\n" +
        kavro::commands::help_text());
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);  // help on stdout, status 0
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n\nFor more information, try '--help'.\n";
        return 2;
    }
    if (*test_opt)
        options.test_opus = test_opus;
    if (*device_opt)
        options.device = device;
    options.player.fade = std::chrono::milliseconds(fade_ms);
    options.player.replaygain.mode =
        kavro::replaygain_mode_from_text(replaygain_mode).value_or(kavro::ReplayGainMode::Off);
    options.player.replaygain.prevent_clipping = !allow_clipping;
    return options;
}

int run_self_test(const std::string& path) {
    auto& log = kavro::log::main();
    log.info("Testing Opus file: {}", kavro::lossy_utf8(path));
    if (auto r = kavro::test_opus_playback(path); !r) {
        log.error("Opus test failed: {}", r.error().to_text());
        return 1;
    }
    log.info("Opus test completed successfully");
    return 0;
}

// For a host's device menu; a listing that fails or cannot be written is not a success.
int print_devices() {
    auto devices = kavro::output::list_output_devices();
    if (!devices) {
        std::cerr << "error: cannot list the audio devices: " << devices.error().to_text() << "\n";
        return 1;
    }
    for (const auto& device : *devices)
        std::cout << device.name << '\t' << device.description << '\n';
    return std::cout.flush() ? 0 : 1;
}

// A record like any other: descriptor 2 is no longer standard error itself (see
// log/stderr_capture.hpp), and the record still has the final flush to get out.
[[noreturn]] void internal_fault(const char* what) {
    kavro::log::main().error("{}", what);
    kavro::log::flush(final_flush_timeout);
    std::_Exit(status_internal_fault);
}

// Lets main wait for whichever of the server and the console ends first.
struct EndSignal {
    std::mutex mutex;
    std::condition_variable changed;
    bool server_ended = false;
    bool console_ended = false;
    bool player_ended = false;

    void mark(bool EndSignal::*flag) {
        {
            std::lock_guard lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }
};

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// SIGINT and SIGTERM are taken by a thread of their own with sigwait, for as long as the process
// lives, and are blocked in every other thread (threads inherit their creator's mask, so main
// blocks them before any thread starts). A signal thus never meets the default action, not even
// while the server shuts down and its own handling is gone: each one asks the server to stop,
// and the exit then proceeds in order.
class SignalWatcher {
  public:
    explicit SignalWatcher(std::shared_ptr<kavro::ws::StopSource> stop)
        : thread_([this, stop = std::move(stop)] {
              pthread_setname_np(pthread_self(), "kavro-signals");
              const sigset_t set = termination_signals();
              for (;;) {
                  int signal_number = 0;
                  if (sigwait(&set, &signal_number) != 0)
                      continue;
                  if (ending_.load())
                      return;
                  stop->request_stop();
              }
          }) {}
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;
    // Signals arriving after this stay pending: nothing takes them, nothing dies of them.
    ~SignalWatcher() {
        ending_.store(true);
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

  private:
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

int run_system(const Options& options, pid_t parent_pid) {
    auto& log = kavro::log::main();
    log.info(options.cli ? "CLI interface enabled"
                         : "CLI interface disabled, use --cli flag to enable it");

    // Before any descriptor is opened for clients: the connection limit, not the descriptor
    // limit, should decide when they are refused.
    kavro::ws::raise_descriptor_limit();

    auto [command_tx, command_rx] = kavro::make_command_channel();
    auto [event_tx, event_rx] = kavro::make_event_channel();
    kavro::CommandSender server_tx = command_tx;
    std::optional<kavro::CommandSender> cli_tx;
    if (options.cli)
        cli_tx = command_tx;
    kavro::CommandSender main_tx = std::move(command_tx);

    kavro::ws::ServerHooks server_hooks;
    server_hooks.stop = std::make_shared<kavro::ws::StopSource>();
    std::optional<SignalWatcher> signal_watcher;
    std::unique_ptr<kavro::ParentWatch> parent_watch;
    if (options.exit_with_parent) {
        auto watch = kavro::ParentWatch::start(parent_pid, [stop = server_hooks.stop] {
            kavro::log::main().info("Parent process ended, shutting down");
            stop->request_stop();
        });
        if (watch) {
            parent_watch = std::move(*watch);
        } else {
            kavro::log::main().warn("Cannot watch the parent process: {}",
                                    kavro::to_text(watch.error()));
        }
    }

    // What STATE answers: written by the player thread, read by the server's.
    const auto state_board = std::make_shared<kavro::StateBoard>();
    kavro::ws::ServerConfig config = kavro::ws::config_from_env();
    config.event_causes = options.event_causes;
    config.state = state_board;

    EndSignal ends;
    std::optional<kavro::PlayerFault> player_fault;
    bool server_panicked = false;
    bool console_panicked = false;
    std::thread player_thread, server_thread;
    std::jthread console_thread;

    try {
        signal_watcher.emplace(server_hooks.stop);
        player_thread =
            std::thread([&, rx = std::move(command_rx), tx = std::move(event_tx)]() mutable {
                pthread_setname_np(pthread_self(), "kavro-player");
                auto r = kavro::run_player(std::move(rx), std::move(tx), options.device,
                                           options.player, state_board.get());
                if (!r)
                    player_fault = r.error();
                ends.mark(&EndSignal::player_ended);
            });
        server_thread = std::thread([&, tx = std::move(server_tx),
                                     rx = std::move(event_rx)]() mutable {
            pthread_setname_np(pthread_self(), "kavro-server");
            try {
                // A runtime that cannot be created ends the thread as a failure of its own.
                if (kavro::run_server_thread(std::move(tx), std::move(rx), std::move(config),
                                             server_hooks) == kavro::server_thread_runtime_failed) {
                    server_panicked = true;
                }
            } catch (...) {
                server_panicked = true;
            }
            ends.mark(&EndSignal::server_ended);
        });
        if (options.cli) {
            console_thread =
                std::jthread([&, tx = std::move(*cli_tx)](std::stop_token stop) mutable {
                    pthread_setname_np(pthread_self(), "kavro-cli");
                    try {
                        kavro::run_cli(std::move(tx), STDIN_FILENO, stop);
                    } catch (...) {
                        console_panicked = true;
                    }
                    ends.mark(&EndSignal::console_ended);
                });
        }
    } catch (const std::system_error&) {
        internal_fault("failed to spawn thread");
    }

    if (options.cli) {
        {
            std::unique_lock lock(ends.mutex);
            ends.changed.wait(lock, [&] { return ends.console_ended || ends.server_ended; });
        }
        // A console still waiting on its terminal must not keep a stopped server's process alive.
        console_thread.request_stop();
        console_thread.join();
        if (console_panicked)
            log.error("CLI thread panicked: {}", panic_placeholder);
    } else {
        log.info("No CLI interface running, main thread will wait for WebSocket server");
    }

    server_thread.join();
    if (server_panicked)
        log.error("WebSocket thread panicked: {}", panic_placeholder);

    // From the stop request (a signal, the parent's end), or from now when the server ended on its
    // own.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point shutdown_start =
        server_hooks.stop->requested_at().value_or(Clock::now());
    const auto flush_left = [&] {
        const auto left = shutdown_start + flush_end - Clock::now();
        return std::chrono::ceil<std::chrono::milliseconds>(
            std::max(left, Clock::duration::zero()));
    };
    // The exit overtakes whatever clients queued before the server stopped, so a termination
    // signal ends the process at once instead of after the player has worked through them.
    if (auto r = main_tx.send_overtaking(kavro::command::Exit{shutdown_start + player_end_due});
        !r) {
        log.error("Failed to send exit command: {}", kavro::to_text(r.error()));
    } else if (*r > 0) {
        log.info("Dropped {} queued player commands at exit", *r);
    }
    {
        std::unique_lock lock(ends.mutex);
        if (!ends.changed.wait_until(lock, shutdown_start + player_wait_end,
                                     [&] { return ends.player_ended; })) {
            lock.unlock();
            // Stuck in something that does not answer (a sound server that hangs): the process
            // ends without it, and without returning, as the thread still uses this frame.
            log.warn(
                "The player thread did not end within {} ms of the shutdown; leaving it "
                "behind",
                player_wait_end.count());
            kavro::log::flush(flush_left());
            std::_Exit(0);
        }
    }
    player_thread.join();
    if (player_fault)
        internal_fault("Player thread panicked");
    log.info("Player thread finished.");
    kavro::log::flush(flush_left());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Read first: the later we ask, the likelier a parent that is gone has been replaced by
    // whoever adopted us.
    const pid_t parent_pid = ::getppid();
    // A host that closes its end of our standard error must not kill us with the next record;
    // the log writer sees EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    auto parsed = parse_command_line(argc, argv);
    if (auto* status = std::get_if<int>(&parsed))
        return *status;
    const Options& options = std::get<Options>(parsed);
    // Like --version: an answer on standard output, before anything starts or logs.
    if (options.list_devices)
        return print_devices();

    if (!options.test_opus) {
        const sigset_t signals = termination_signals();
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    }

    // Configured before the first record so that the start-up records are visible; the
    // self-test has no default filter, so without KAVRO_LOG only errors are written.
    if (options.test_opus) {
        kavro::log::configure_from_env(std::nullopt);
    } else {
        kavro::log::configure_from_env("info");
    }
    // Before any thread loads an audio library that may write there on its own.
    if (auto r = kavro::log::capture_stderr(); !r)
        kavro::log::main().warn("Library output to standard error stays raw: {}",
                                kavro::log::to_text(r.error()));
    kavro::log::main().info("INFO Kavro Player Engine Ready");

    if (!options.test_opus)
        return run_system(options, parent_pid);  // flushes within its shutdown's budget
    const int status = run_self_test(*options.test_opus);
    kavro::log::flush(final_flush_timeout);
    return status;
}
