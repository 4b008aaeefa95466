// One opened playback stream of an output backend: the device side of the output controller
// (output_controller.hpp), which owns the writer loop and all the policy; a stream only carries
// the device's own calls out, in terms any output has: it is given frames without waiting
// (play), says how much room it has and waits for more, starts, pauses, throws away what it
// holds (cancel), takes back what it has not begun to play, and says how far behind the
// listener is (delay). Opened non-blocking for interleaved float samples at a format the backend
// chose (the renderer's rate and channel count, or near), it starts idle (still and empty) and is
// closed, whatever it holds dropped, when destroyed.
//
// Failures come back as StreamError values: a kind the writer acts on (no room now, ran dry,
// suspended, lost) and the backend's own code, which only that backend reads (describe() gives
// its text for the user: the text of a lost device). A backend maps its library's states and
// codes onto these in its own folder.
//
// Threads: opened by the player thread at start (kavro-player), by a move's opening thread
// (kavro-open) or by the writer thread reopening a lost device (kavro-audio); from then on used
// by the controller's writer thread alone, which also closes it (the owner only closes one that
// was never started). Every call but describe(), take_back(), cancel(), recover() and the
// destructor runs in steady playback: none may allocate or log, nor block but wait_for_room().
// (Behind a sound server the client library may allocate for what it sends; the stream itself does
// not.) Those four may wait for the device, a bounded while.
#pragma once

#include "output/output_device.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::output {

// Why a stream did not do what it was asked, as far as the writer tells failures apart.
enum class StreamFault {
    NoRoom,     // takes nothing now; wait_for_room() and try again
    RanDry,     // played everything it had and stopped; recover() readies it again
    Suspended,  // the system suspended the device; recover() may bring it back
    Lost,       // failed for good: a device unplugged, a sound server gone
    // No stream returns this: the writer's own verdict on a playing stream that takes nothing
    // for too long (a sound server that hangs instead of dying).
    Stalled,
};

// The fault's text where the backend has none of its own.
constexpr std::string_view fault_text(StreamFault fault) noexcept {
    switch (fault) {
        case StreamFault::NoRoom:
            return "the device has no room";
        case StreamFault::RanDry:
            return "the device ran dry";
        case StreamFault::Suspended:
            return "the device was suspended";
        case StreamFault::Lost:
            return "the device failed";
        case StreamFault::Stalled:
            break;
    }
    // The text a user has always seen for a device that hangs, whatever its backend.
    return "Connection timed out";
}

// A plain value, so that a failure in steady playback allocates nothing.
struct StreamError {
    StreamFault fault = StreamFault::Lost;
    int code = 0;  // the backend's own, for its describe(); 0 when it has none
};

template <typename T = void>
using StreamResult = std::expected<T, StreamError>;

class PcmStream {
  public:
    // Only what the writer tells apart.
    enum class Status {
        Idle,   // still and empty: nothing runs until the next play()
        Ready,  // takes frames; plays them once started
        Playing,
        Paused,  // holds what it held at pause(true)
        RanDry,  // played everything it was given
        Halted,  // stopped otherwise (suspended, failed): room() and play() say why
    };

    virtual ~PcmStream() = default;

    // The format it was opened at; buffer_frames is what the device holds at most.
    virtual const StreamFormat& format() const noexcept = 0;
    // What it can do (pause() holding what it holds, take_back() taking back frames); fixed once
    // it is open.
    virtual OutputAbilities abilities() const noexcept = 0;
    // Once it ran dry behind the device, it may hold what it is given next without playing it
    // until its buffer is full (a sound server's prebuffer behind ALSA's plugin) while it still
    // says it plays: the writer then fills it up with silence behind what it holds.
    virtual bool plays_again_when_full() const noexcept { return false; }
    virtual Status status() noexcept = 0;
    // Frames played but not heard yet, as the device estimates them; nothing when it cannot say.
    virtual std::optional<std::int64_t> delay() noexcept = 0;
    // Frames it has room for now; never asked of an idle stream, which has its whole buffer.
    virtual StreamResult<std::size_t> room() noexcept = 0;
    // When it last showed that it plays, if it knows better than the moment room() finds the
    // room it left: a sound server's report of what its sink took, which the writer may read
    // later.
    virtual std::optional<std::chrono::steady_clock::time_point> took_frames_at() noexcept {
        return std::nullopt;
    }
    // Takes up to `frames` interleaved frames without waiting, readying an idle stream first:
    // the frames taken, or NoRoom when it takes none.
    virtual StreamResult<std::size_t> play(const float* samples, std::size_t frames) noexcept = 0;
    // Plays what a ready stream holds (it rests ready until then, so that the writer decides
    // when sound starts).
    virtual StreamResult<> start() noexcept = 0;
    virtual StreamResult<> pause(bool on) noexcept = 0;
    // Throws away what it holds and leaves it idle.
    virtual void cancel() noexcept = 0;
    // Takes back up to `frames` of the latest frames played that the device has not begun to
    // play, so that the next play() follows the ones kept without a break: the frames taken
    // back (0 when it cannot). A control, not steady playback: it may wait for the device a
    // bounded while.
    virtual std::int64_t take_back(std::int64_t frames) noexcept {
        (void)frames;
        return 0;
    }
    // Gets past a failure it returned (ran dry, suspended): ready again, or the failure that
    // stands in the way now, which loses the device.
    virtual StreamResult<> recover(const StreamError& error) noexcept = 0;
    // Waits until the device has room, `wake_fd` (a descriptor for poll()) is readable, or
    // `timeout_ms` passed (-1: no limit). True when `wake_fd` was readable; it is left for the
    // caller to read.
    virtual bool wait_for_room(int wake_fd, int timeout_ms) noexcept = 0;
    // The text of a failure it returned, for the user. Not for steady playback: it may allocate.
    virtual std::string describe(const StreamError& error) const = 0;
};

}  // namespace kavro::output
