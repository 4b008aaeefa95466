// The OutputDevice of every backend: a writer thread of our own that serves the renderer and
// plays its chunks on a backend's PcmStream (pcm_stream.hpp). All the policy lives here, once
// for every backend: when the device rests, pauses, is primed or started, how far the listener
// has got (the played-position clock), when it is lost, how it is reopened, and moves.
//
// The writer sleeps in the stream's wait_for_room(), on the device and an eventfd, so it wakes when
// the device has room for a period, or at once when the renderer's controls change (wake()). Since
// every control acts on the device at once (a seek or stop drops what it holds, a pause pauses
// it, a volume change has it rendered again), the device buffer no longer delays what is heard.
// A stream that can take back what it queued (PcmStream::take_back) is not cancelled for a
// re-render: it keeps what it can no longer take back and plays on, and the renderer renders from
// there, so a fade follows what the listener heard without a break.
// While paused, or with nothing to play, the device rests (paused or idle) and the writer
// sleeps until woken.
//
// A stream that fails beyond recover(), or that takes nothing for a second while playing, is
// lost: the writer closes it, keeps serving the controls without rendering, and reopens the same
// name every 500 ms (every 2 s once it has been gone for 10 s). Once it opens at the same rate and
// channel count, the frames that had not been heard are played again and playback goes on.
// One that stalled is kept instead (for 10 s at most): a sound server that hangs plays what it
// holds once it goes on, and playback goes on on it from where it got. What is heard is only
// what a device has shown that it plays: the played-position clock runs on past what it had
// played the last time it took frames for no longer than the stream says it takes to show
// progress (OutputAbilities::shows_progress_ms) and a chunk more, and the renderer is told no
// further.
//
// move_to() opens another device on a short-lived thread of its own (a sound server that is slow
// to answer keeps that thread, never the owner's or the writer's) and hands it to the writer,
// which takes it at its next control point. While playing with fades on, an old device that can
// take back what it queued keeps a little of it, fades out what follows over the renderer's fade
// length and plays out before the writer closes it, while the new one waits as long and fades in
// those same frames. Otherwise the old one is closed at once and playback goes on as after a
// loss: the frames it had not played are played on the new one (fading in while playing). The
// lost-device handling then follows the new name.
//
// The code is split by job, as the threads are: output_controller.cpp the owner's API, the
// naming rules (which row opens a name) and the device's health (loss, a stalled device kept,
// reopening); output_writer.cpp the writer thread's loop and the played-position clock;
// output_move.cpp moves. The writer's state is in output_writer.hpp, internal to src/output.
//
// Threads: open/start/stop/move_to/take_move/destruction on the owning thread; the writer thread
// calls the renderer and alone uses the stream; wake() from any thread. Errors come back as
// OutputError values carrying the backend's own text (open's alone, without the device's name).
#pragma once

#include "output/output_device.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kavro::output {

class OutputController final : public OutputDevice {
  public:
    // Opens the named device of `backend`, which must outlive the controller.
    static std::expected<std::unique_ptr<OutputController>, OutputError> open(
        const OutputBackend& backend, const std::string& name);

    ~OutputController() override;
    OutputController(const OutputController&) = delete;
    OutputController& operator=(const OutputController&) = delete;

    StreamFormat format() const override;
    std::expected<void, OutputError> start(Renderer& renderer) override;
    void wake() noexcept override;
    bool stop() override;
    // Also waits, within the same bound, for a move's device still opening.
    bool stop_by(std::chrono::steady_clock::time_point deadline) override;
    std::optional<OutputChange> take_change() override;
    std::string name() const override;
    bool move_to(const std::string& name, std::function<void()> done) override;
    std::optional<std::expected<std::string, OutputError>> take_move() override;
    bool cancel_move() override;
    // Only on a stream that can take back what it queued (PcmStream::take_back): after a cancel, a
    // device started afresh starts with priming silence, and one behind a sound server's ALSA
    // plugin is a new stream, heard 30 to 50 ms after the old one was cut off.
    OutputAbilities abilities() const override;

    // The stream, the eventfd and everything the writer thread uses, shared with that thread so
    // that a writer stuck inside the device can be left behind without touching freed memory
    // (output_writer.hpp).
    struct Writer;
    // Only open() can make a key; the constructor is public for std::make_unique.
    class Key {
        friend class OutputController;
        Key() = default;
    };
    OutputController(Key, std::shared_ptr<Writer> writer);

  private:
    std::shared_ptr<Writer> writer_;
    std::thread thread_;
    // The writer's health changes handed to the owner so far.
    std::uint64_t seen_losses_ = 0;
    std::uint64_t seen_restores_ = 0;
};

// The error of a device of `backend` that did not open: "Cannot open ALSA PCM 'NAME': why".
OutputError cannot_open(const OutputBackend& backend, const std::string& name,
                        const OutputError& why);

}  // namespace kavro::output
