// One opened playback stream of an output backend: the device side of the output controller
// (output_controller.hpp), which owns the writer loop and all the policy; a stream only carries
// the device's own calls out. Opened non-blocking for interleaved float samples at a format the
// backend chose (the renderer's rate and channel count, or near), it starts unprepared (still
// and empty) and is closed, whatever it holds dropped, when destroyed.
//
// Failures are negative errno-style codes, as the backend's library reports them; recover()
// says whether one can be got past, and describe() gives a code's text for the user (the text
// of a lost device).
//
// Threads: opened on any thread (a move opens it on a thread of its own); from then on used by
// the controller's writer thread alone, which also closes it (the owner only closes one that was
// never started). Every call but describe(), rewind(), drop(), recover() and the destructor runs
// in steady playback: none may allocate or log, nor block but wait(). (Behind a sound server the
// client library may allocate for what it sends; the stream itself does not.) Those four may wait
// for the device, a bounded while.
#pragma once

#include "output/output_device.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kavro::output {

class PcmStream {
  public:
    // Only what the writer tells apart; a backend maps whatever else it has to Other.
    enum class State {
        Unprepared,  // still and empty: nothing runs until prepare() and a write
        Prepared,    // takes frames; plays them once started
        Running,
        Underrun,  // ran dry: everything written was played
        Other,
    };

    virtual ~PcmStream() = default;

    // The format it was opened at; buffer_frames is what the device holds at most.
    virtual const StreamFormat& format() const noexcept = 0;
    // What it can do (pause() holding what it holds, rewind() taking back frames); fixed once
    // it is open.
    virtual OutputAbilities abilities() const noexcept = 0;
    virtual State state() noexcept = 0;
    // Frames written but not heard yet, as the device estimates them; nothing when it cannot say.
    virtual std::optional<std::int64_t> delay() noexcept = 0;
    // Frames it has room for now, or a failure code.
    virtual std::int64_t avail() noexcept = 0;
    // When it last showed that it plays, if it knows better than the moment avail() finds the
    // room it left: a sound server's report of what its sink took, which the writer may read
    // later.
    virtual std::optional<std::chrono::steady_clock::time_point> took_frames_at() noexcept {
        return std::nullopt;
    }
    // Takes up to `frames` interleaved frames without waiting: the frames taken, -EAGAIN when it
    // has no room, or another failure code.
    virtual std::int64_t write(const float* samples, std::size_t frames) noexcept = 0;
    // 0 or a failure code.
    virtual int prepare() noexcept = 0;
    virtual int start() noexcept = 0;
    virtual int pause(bool on) noexcept = 0;
    // Throws away what it holds and leaves it unprepared.
    virtual void drop() noexcept = 0;
    // Takes back up to `frames` of the latest frames written that the device has not begun to
    // play, so that the next write follows the ones kept without a break: the frames taken
    // back (0 when it cannot). A control, not steady playback: it may wait for the device a
    // bounded while.
    virtual std::int64_t rewind(std::int64_t frames) noexcept {
        (void)frames;
        return 0;
    }
    // Gets past a failure (an underrun, a suspend): 0 when it takes frames again (prepared), or
    // the code that stands in the way now, which loses the device.
    virtual int recover(int code) noexcept = 0;
    // Waits until the device has room, `wake_fd` (a descriptor for poll()) is readable, or
    // `timeout_ms` passed (-1: no limit). True when `wake_fd` was readable; it is left for the
    // caller to read.
    virtual bool wait(int wake_fd, int timeout_ms) noexcept = 0;
    // The text of a failure code, for the user. Not for steady playback: it may allocate.
    virtual std::string describe(int code) const = 0;
};

}  // namespace kavro::output
