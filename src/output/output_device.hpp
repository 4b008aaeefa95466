// An audio output device with a writer thread of its own, and the Renderer that feeds it.
//
// The device numbers every frame it has been given since it was opened. It asks the renderer
// for one chunk at a time (5 ms of audio at the device's format), so every chunk is a control
// point, and tells the renderer how far the listener has got (frames heard). Frames given but
// not yet heard may be thrown away: when the renderer asks for it (a seek, a stop, a replaced
// track), the device drops them; when the device must drop them for its own reasons (a pause on
// a device that cannot pause, a volume change) it asks for the same frame numbers again and the
// renderer repeats them.
//
// A device that fails for good while playing (unplugged, its sound server gone) is lost: the
// writer stops taking samples, so what was not heard stays with the renderer, keeps serving the
// controls, and reopens the device until it comes back; then the renderer is asked for the
// unheard frames again. The writer never reports this itself (it must not block or log while
// playing); the owner collects each change with take_change().
//
// Playback can move to another device (move_to): the new one is opened on a thread of its own;
// once it is open the writer carries on on the new one from the first frame the old one will
// not play, over the renderer's fade length (Controls::fade_frames): the old device fades out
// while the new one fades in the same frames, where the old one can take back what it queued;
// otherwise the old one is cut and the new one fades in from the first frame not heard.
//
// Threads: open/start/stop/take_change/move_to/take_move/name/destruction on the owning thread
// (the player thread); the Renderer's methods are called on the device's writer thread only;
// wake() from any thread. Opening and listing through the backend table (at the end) run on
// several threads, at once too: main for --list-devices, the player thread at start, a listing
// thread for DEVICES, the threads that open for a move or a reopen; each call makes its own
// connection, and alsa-lib locks its configuration. Errors come back as OutputError values.
#pragma once

// The interface counts time in frames by this rule, on both sides of it.
#include "output/elapsed_frames.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::output {

struct StreamFormat {
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    // Frames the device holds at most; the renderer keeps this many for repeating.
    std::size_t buffer_frames = 24000;
    // Frames per chunk: 5 ms at the rate.
    std::size_t chunk_frames() const { return sample_rate / 200; }
    std::size_t chunk_samples() const { return chunk_frames() * channels; }
};

// What an output's stream can do. The stream reports it once it is open (PcmStream::abilities());
// the controller reads it there, and the sink through OutputDevice::abilities(). A plain value:
// a new stream (a move, a reopen) may bring other abilities.
struct OutputAbilities {
    // pause() holds what the device holds, to play it on at resume; otherwise the writer drops
    // it and renders it again.
    bool holds_when_paused = false;
    // Queued frames not yet played can be taken back, so that what is rendered again follows
    // what is heard without a break: a new volume, a fade after a drop.
    bool takes_back = false;
    // While it plays it shows that it plays (takes frames, or its server reports that its sink
    // took them) about this often, in ms: the played position is trusted that long and a block
    // past the last sign, so that it keeps up with the listener and yet runs on no further past
    // a device that hangs. 0: at every wake of the writer.
    std::uint16_t shows_progress_ms = 0;
};

struct OutputError {
    std::string message;  // the backend's own description
    const std::string& to_text() const { return message; }
};

// What the writer must do now, read at every control point.
struct Controls {
    // Changes whenever the frames not yet heard must be thrown away and not repeated.
    std::uint64_t discard_epoch = 0;
    // Changes whenever the frames not yet heard must be played again as the renderer renders
    // them now (a new volume).
    std::uint64_t rerender_epoch = 0;
    bool paused = false;
    // Something is queued that may still produce audio. Without it the device rests once
    // everything written has been heard.
    bool busy = false;
    // The last discard was a seek within a track: what follows goes on from audio the listener
    // was hearing, and no track starts there.
    bool discard_was_seek = false;
    // The renderer's fade length in frames: what a move to another device crossfades over.
    std::uint64_t fade_frames = 0;
};

class Renderer {
  public:
    virtual ~Renderer() = default;
    virtual Controls controls() noexcept = 0;
    // Fills the front of `chunk` with interleaved samples at the device format, numbered from
    // `first_frame` (at most one past the last frame rendered; below it means "again") and
    // returns the frames filled. Fewer than asked when no more audio is decoded yet; with `pad`
    // the rest is silence and the whole chunk counts. Either way, nothing new while a control
    // change waits to be collected (a discard, a pause): then the writer must read controls()
    // before it asks again, or it would ask forever. Must not block, allocate or throw.
    virtual std::size_t render(std::span<float> chunk, std::uint64_t first_frame,
                               bool pad) noexcept = 0;
    // Every frame before `frame` has been heard; those from `frame` on that were rendered are
    // either still queued in the device or, with `discarded`, thrown away (after a change of
    // discard epoch the renderer renders from `frame` afresh). Up to `plays_to` the device goes
    // on playing them at its rate meanwhile; beyond it, it has not shown that it plays (a
    // device that may have stopped), and `frame` itself means it is still.
    virtual void heard(std::uint64_t frame, bool discarded, std::uint64_t plays_to) noexcept = 0;
};

// A change of the device's health, in the order they happened: Lost and Restored alternate.
struct OutputChange {
    enum class Kind { Lost, Restored };
    Kind kind = Kind::Lost;
    // Lost: the backend's description of the failure. Restored: the device's name.
    std::string text;
};

class OutputDevice {
  public:
    virtual ~OutputDevice() = default;
    virtual StreamFormat format() const = 0;
    // Starts the writer thread, which serves the renderer until stop(). The renderer must
    // outlive the running thread.
    virtual std::expected<void, OutputError> start(Renderer& renderer) = 0;
    // Makes the writer look at the controls at once. Any thread; never blocks.
    virtual void wake() noexcept = 0;
    // Stops and joins the writer thread; safe to call twice. Bounded: a writer stuck in the
    // device is left behind after half a second. Returns false when it was: once the device lets it
    // go it may still call the renderer, which must then stay alive for good.
    [[nodiscard]] virtual bool stop() = 0;
    // stop(), left behind at `deadline` already when that comes first: a shutdown whose stages
    // share one bound. A device that never waits long need not tell the two apart.
    [[nodiscard]] virtual bool stop_by(std::chrono::steady_clock::time_point deadline) {
        (void)deadline;
        return stop();
    }
    // The oldest change not yet taken, if any. Owning thread; never blocks on the writer.
    virtual std::optional<OutputChange> take_change() { return std::nullopt; }
    // The name of the device in use (also while it is lost and being reopened); empty when the
    // backend has no names.
    virtual std::string name() const { return {}; }
    // Moves playback to the named device without waiting for it: `done` is called (on another
    // thread; it must not block) once take_move() has the outcome. Until then the old device
    // plays on; on failure it simply goes on. False when a move is still under way or the
    // backend cannot move.
    virtual bool move_to(const std::string& name, std::function<void()> done) {
        (void)name;
        (void)done;
        return false;
    }
    // The outcome of the last move_to(), once: the name now in use, or why the new device did
    // not open (the error names it).
    virtual std::optional<std::expected<std::string, OutputError>> take_move() {
        return std::nullopt;
    }
    // Withdraws the move under way while its device has not opened: its outcome never comes,
    // `done` is not called, a device it still opens is closed unused, and another move may
    // start at once. False when no move is under way or its device has opened already (its
    // outcome then comes as usual).
    virtual bool cancel_move() { return false; }
    // What the device in use can do. The sink reads takes_back: when frames rendered again
    // after a drop do not follow what was heard without a break, a fade-out rendered after the
    // drop would only be heard after a gap, as a ghost of what was cut off. Any thread.
    virtual OutputAbilities abilities() const = 0;
};

// A device a backend offers, for a host's device menu.
struct PlaybackDevice {
    std::string name;         // what --device, DEVICE and the backend's open take
    std::string description;  // one line; empty when the backend gives none
};

class PcmStream;

// An output backend, one row each: how to open one of its devices as a stream (the output
// controller, output_controller.hpp, plays it), and how to list them. Adding a backend is
// adding a row and its PcmStream.
struct OutputBackend {
    std::string_view name;
    // How the log and error texts name the backend ("ALSA") and one of its devices ("PCM").
    std::string_view label;
    std::string_view device_word;
    // Opened when the user names none.
    std::string_view default_device;
    // Listed, but plays nothing wherever it opens: never a fall-back for the default. Empty for
    // none.
    std::string_view silent_device;
    // Opens the named device; the error is the backend's own description, without the name.
    std::expected<std::unique_ptr<PcmStream>, OutputError> (*open)(const std::string& name);
    std::expected<std::vector<PlaybackDevice>, OutputError> (*list)();
    // A backend whose device names all start with this (the name itself, or it and ":") opens
    // those alone; one without opens any other name.
    std::string_view prefix{};
    // Which of its listed devices a default that does not open may fall back to; all of them
    // without it.
    bool (*fallback_candidate)(std::string_view name) = nullptr;

    bool claims(std::string_view device) const {
        return !prefix.empty() && device.starts_with(prefix) &&
               (device.size() == prefix.size() || device[prefix.size()] == ':');
    }
};
std::span<const OutputBackend> output_backends();
// What a name of a backend with `prefix` names after it: empty for the prefix alone (the
// backend's default), the rest for "PREFIX:REST", none for a name that is not the backend's.
std::optional<std::string> name_after_prefix(std::string_view prefix, const std::string& name);

// Opens what plays when the user names no device, as default_route.hpp decides: the sound
// server ALSA's `default` leads to, natively, or `default` itself, then the native outputs and
// ALSA's cards and sound-server plugins. Logs at info which output it chose and why. When none
// opens, the error says which devices were tried, why each failed, and what the user can do.
std::expected<std::unique_ptr<OutputDevice>, OutputError> open_default_output();
// Opens the named playback device on the backend that claims its name, or else on the first
// backend without a prefix that opens it, without fall-backs; the error (the first backend's
// tried) names the device.
std::expected<std::unique_ptr<OutputDevice>, OutputError> open_output(const std::string& name);
// The devices of every backend, in row order, each name once. Fails only when every backend
// does, with the first one's error.
std::expected<std::vector<PlaybackDevice>, OutputError> list_output_devices();

}  // namespace kavro::output
