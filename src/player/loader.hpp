// Opens tracks off the player thread. Opening a file can wait without bound: a FIFO whose writer
// stalls, a device node, a stalled network mount; the decoders read and probe while they open.
// So each open runs on a thread of its own, and the player thread only collects results.
//
// An open that is no longer wanted (a newer PLAY, a STOP, a replaced queue entry) is abandoned:
// its thread may stay blocked in the kernel for good, but it owns nothing the rest of the player
// needs, and whatever it opens in the end is destroyed on that thread. At most `max_running`
// opens run at once; past that, start() refuses, so stalled inputs cannot pile up threads.
//
// Threads: every method on the owning thread (the player thread); `notify` is called on an open's
// thread when its result is ready, and must not block. Errors: an open's failure is its result
// (the text PLAY reports); start() fails only when too many opens are running.
#pragma once

#include "audio/source.hpp"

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
    static constexpr std::size_t max_running = 16;

    using Opened = std::expected<std::unique_ptr<audio::Source>, std::string>;
    using Open = std::function<Opened(const std::string& path)>;

    Loader(Open open, std::function<void()> notify);
    // Abandons every open and waits up to `exit_timeout` for their threads, so that none is
    // still running code of ours while the process ends; a thread still blocked is logged.
    ~Loader();
    // The same, early, and giving up at `deadline` when that comes first (a shutdown whose
    // stages share one bound); the destructor then does nothing more. Nothing else may follow.
    void end(std::chrono::steady_clock::time_point deadline);
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Starts opening `path`; returns its ticket (never 0), or nullopt when max_running opens are
    // still under way.
    std::optional<std::uint64_t> start(const std::string& path);
    // Forgets the open with this ticket; 0 and unknown tickets are ignored.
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
