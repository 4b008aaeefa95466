// Opens tracks off the player thread. Opening a file can wait without bound: a FIFO whose writer
// stalls, a stalled network mount; the decoders read and probe while they open. So opens run on
// a thread of their own, and the player thread only collects results.
//
// One open runs at a time, in the order they were started. An open that is no longer wanted (a
// newer PLAY, a STOP, a replaced queue entry) is abandoned: its cancel flag is raised, so a read
// waiting for its input gives up at once and the thread ends, and the next open starts without
// waiting for it. Whatever an abandoned open still made is destroyed on its own thread. So the
// last open started is always carried out, however many came before it.
//
// Only a read the kernel itself holds (a regular file on a mount that hangs) outlives its
// cancel; at most `max_threads` such threads are kept, and past that the next open waits for
// one of them to end rather than be refused.
//
// Threads: every method on the owning thread (the player thread); `notify` is called on an open's
// thread when its result is ready, and must not block. Errors: an open's failure is its result
// (the text PLAY reports).
#pragma once

#include "audio/source.hpp"
#include "io/cancel_flag.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavro::player {

class Loader {
  public:
    static constexpr std::size_t max_threads = 16;

    using Opened = std::expected<std::unique_ptr<audio::Source>, std::string>;
    // Opens a path; every read it makes watches `cancel`.
    using Open = std::function<Opened(const std::string& path, std::shared_ptr<io::CancelFlag>)>;

    Loader(Open open, std::function<void()> notify);
    // Abandons every open and waits up to `exit_timeout` for their threads, so that none is
    // still running code of ours while the process ends; a thread still blocked is logged.
    ~Loader();
    // The same, early, and giving up at `deadline` when that comes first (a shutdown whose
    // stages share one bound); the destructor then does nothing more. Nothing else may follow.
    void end(std::chrono::steady_clock::time_point deadline);
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Starts opening `path` once the opens started before it are done or abandoned; returns its
    // ticket (never 0).
    std::uint64_t start(const std::string& path);
    // Forgets the open with this ticket, cancelling it if it runs; 0 and unknown tickets are
    // ignored.
    void abandon(std::uint64_t ticket);

    struct Result {
        std::uint64_t ticket = 0;
        Opened opened;
    };
    // The next finished open that is still wanted, if any.
    std::optional<Result> take();

    struct Shared;

  private:
    static constexpr std::chrono::milliseconds exit_timeout{100};
    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ticket_ = 1;
    bool ended_ = false;
};

}  // namespace kavro::player
