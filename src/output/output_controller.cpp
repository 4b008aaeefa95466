// The OutputController: the owner's API (open, start, stop, health changes, moves), the naming
// rules a device is opened by (which row opens a name, and at the renderer's rate), and the
// health of the device on the writer thread: a loss, a stalled device kept while lost, reopening.
// The API runs on the owning thread, the health on the writer thread; the writer's loop is in
// output_writer.cpp, moves in output_move.cpp. Errors come back as OutputError values carrying
// the backend's own text; a loss reaches the owner as an OutputChange (take_change()).
#include "output/output_controller.hpp"

#include <pthread.h>
#include <sys/eventfd.h>

#include "log/log.hpp"
#include "output/elapsed_frames.hpp"
#include "output/output_writer.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kavro::output {
namespace {

// How long stop() waits for a writer stuck inside the device before leaving it behind.
constexpr auto stop_timeout = std::chrono::milliseconds(500);
// A lost device is reopened this often at first, then less often once it has stayed away a while.
constexpr auto fast_retry = std::chrono::milliseconds(500);
constexpr auto slow_retry = std::chrono::seconds(2);
constexpr auto slow_retry_after = std::chrono::seconds(10);
// A stalled device kept while lost plays again once it has had room for this long: a sound
// server that goes on may first play the time it lost at once, taking whatever it is given
// meanwhile as played.
constexpr auto settle_time = std::chrono::milliseconds(100);

}  // namespace

const OutputBackend* backend_for(const std::string& name, const OutputBackend& current) {
    const auto rows = output_backends();
    auto claimed =
        std::ranges::find_if(rows, [&](const OutputBackend& b) { return b.claims(name); });
    if (claimed != rows.end()) {
        return &*claimed;
    }
    if (current.prefix.empty()) {
        return &current;
    }
    auto open = std::ranges::find_if(rows, [](const OutputBackend& b) { return b.prefix.empty(); });
    return open == rows.end() ? nullptr : &*open;
}

std::expected<Opened, OutputError> open_like(const std::string& name, const StreamFormat& format,
                                             const OutputBackend* backend) {
    if (backend == nullptr) {
        return std::unexpected(OutputError{"no output opens this name"});
    }
    auto opened = backend->open(name);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    if ((*opened)->format().sample_rate != format.sample_rate ||
        (*opened)->format().channels != format.channels) {
        return std::unexpected(OutputError{"the device runs at another rate"});
    }
    return Opened{backend, std::move(*opened)};
}

// The device failed beyond recovery, or stalled. What it held but had not played goes back to
// the renderer, which renders it again once the device is back; until then nothing more is taken
// from it, so the position stands where the listener stopped hearing.
//
// A device that stalled is kept instead: a sound server that hung plays what it holds once it
// goes on, and only then can it say how far it got, while a new stream would be heard after
// whatever the old one still plays. Playback goes on on it from there (see plays_again()); what
// it held stays with the renderer meanwhile, should the device fail after all.
void OutputController::Writer::lose(Renderer& renderer, const StreamError& error) {
    const auto now = Clock::now();
    const bool stalled = error.fault == StreamFault::Stalled;
    if (clock_running_ && !stalled) {
        // The dead device cannot say what it played: its clock since the last reading can, as
        // it died a moment ago. One that stalled played nothing since it last had room.
        const std::uint64_t played =
            clock_frame_ + frames_in(now - clock_time_, format.sample_rate);
        heard_ = std::max(heard_, std::min(written_, played));
    }
    if (!stalled) {
        written_ = heard_;
    }
    clock_running_ = false;
    device_paused_ = false;
    lost_ = true;
    stale_ = false;
    answered_at_.reset();
    lost_at_ = now;
    next_attempt_ = now + fast_retry;
    renderer.heard(heard_, false, heard_);
    {
        std::lock_guard lock(lost_text_mutex);
        lost_text = stalled ? std::string(fault_text(error.fault)) : stream_->describe(error);
    }
    losses.fetch_add(1);
    if (!stalled) {
        // Last: closing may wait for a sound server that hangs, and the owner learns of the
        // loss and the position stands still meanwhile.
        stream_.reset();
    }
}

// While lost: what the device still holds is no longer wanted (a control threw it away). A
// stalled device kept meanwhile drops it once it plays again. Returns the frame the renderer
// goes on from.
std::uint64_t OutputController::Writer::forget_held() {
    stale_ = stream_ != nullptr;
    written_ = heard_;
    return heard_;
}

// Waits for the next attempt at reopening the device, or for the controls to change; or, while a
// stalled device is kept, for it to play again.
void OutputController::Writer::serve_lost(Renderer& renderer) {
    auto now = Clock::now();
    if (stream_) {
        if (plays_again(renderer)) {
            return;
        }
        if (stream_ && answered_at_) {
            // Time passing is all it waits for now: a device with room ends its wait at once.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*answered_at_ + settle_time - now);
            wait(std::clamp<int>(static_cast<int>(left.count()), 1, device_wait_ms), false);
            return;
        }
        if (stream_ && now - lost_at_ < slow_retry_after) {
            wait(device_wait_ms, true);
            return;
        }
        // A device that no longer answers: reopened on the schedule instead.
        close_stalled();
        now = Clock::now();
    }
    if (now >= next_attempt_) {
        if (reopen()) {
            return;
        }
        now = Clock::now();
        const auto interval = now - lost_at_ < slow_retry_after ? fast_retry : slow_retry;
        while (next_attempt_ <= now) {
            next_attempt_ += interval;
        }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - now).count() + 1;
    wait(static_cast<int>(left), false);
}

// Whether the stalled device kept while lost takes frames again, and playback goes on on it;
// one that fails meanwhile is closed instead. Until it has room again, calls only what never
// waits for a device that hangs.
bool OutputController::Writer::plays_again(Renderer& renderer) {
    const StreamResult<std::size_t> avail = stream_->room();
    if (avail && room(*avail) < format.chunk_frames()) {
        answered_at_.reset();
        return false;
    }
    // Ran dry (it went on and played everything), or failed.
    const bool ran_dry = !avail && avail.error().fault == StreamFault::RanDry;
    if (!avail && !ran_dry && !stream_->recover(avail.error())) {
        close_stalled();
        return false;
    }
    const auto now = Clock::now();
    if (!answered_at_) {
        answered_at_ = now;
    }
    if (now - *answered_at_ < settle_time) {
        return false;
    }
    if (ran_dry && !stream_->recover(avail.error())) {
        close_stalled();
        return false;
    }
    answered_at_.reset();
    lost_ = false;
    restores.fetch_add(1);
    if (stale_) {
        // The renderer renders afresh from the frame it was told.
        stale_ = false;
        (void)discard_queued();
        progressed(now, now);
        return true;
    }
    // What it played is what its delay says once it holds still (or once a stream that takes
    // back what it queued has asked its server); the rest is taken back, or dropped and
    // rendered again from the frame heard.
    const OutputAbilities can = stream_->abilities();
    if (!can.takes_back && can.holds_when_paused && stream_->status() == Status::Playing) {
        (void)stream_->pause(true);
    }
    progressed(now, now);
    take_back_queued(renderer);
    return true;
}

// Gives up on the stalled device kept while lost: it is reopened on the schedule, from the frame
// the listener last heard. Closing may wait for a sound server that hangs.
void OutputController::Writer::close_stalled() {
    written_ = heard_;
    stale_ = false;
    answered_at_.reset();
    stream_.reset();
    next_attempt_ = Clock::now();
}

bool OutputController::Writer::reopen() {
    // Lost devices come back on their own row.
    auto opened = open_like(name_, format, backend_);
    if (!opened) {
        log::player().debug("Output device {} is still lost: {}", name_, opened.error().to_text());
        return false;
    }
    stream_ = std::move(opened->stream);
    lost_ = false;
    skip_priming_ = false;
    // The frames from heard_ on are asked for again at the next fill.
    assert(written_ == heard_);
    restores.fetch_add(1);
    return true;
}

OutputController::OutputController(Key, std::shared_ptr<Writer> writer)
    : writer_(std::move(writer)) {}

OutputController::~OutputController() {
    (void)stop();
}

StreamFormat OutputController::format() const {
    return writer_->format;
}

OutputAbilities OutputController::abilities() const {
    return writer_->abilities.load();
}

std::optional<OutputChange> OutputController::take_change() {
    const std::uint64_t losses = writer_->losses.load();
    const std::uint64_t restores = writer_->restores.load();
    if (seen_restores_ < seen_losses_ && restores > seen_restores_) {
        ++seen_restores_;
        return OutputChange{OutputChange::Kind::Restored, writer_->name()};
    }
    if (losses > seen_losses_) {
        ++seen_losses_;
        std::lock_guard lock(writer_->lost_text_mutex);
        return OutputChange{OutputChange::Kind::Lost, writer_->lost_text};
    }
    return std::nullopt;
}

std::string OutputController::name() const {
    return writer_->name();
}

bool OutputController::move_to(const std::string& name, std::function<void()> done) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(writer_->move.mutex);
        if (writer_->move.busy) {
            return false;
        }
        writer_->move.busy = true;
        ++writer_->move.opening;
        number = ++writer_->move.number;
        writer_->move.done = std::move(done);
        writer_->move.outcome.reset();
    }
    try {
        // Left to finish on its own: a sound server that never answers keeps only this thread,
        // which stop() waits for no longer than for the writer.
        std::thread([writer = writer_, name, number] {
            pthread_setname_np(pthread_self(), "kavro-open");
            writer->open_for_move(name, number);
            // Counted only now: a stream opened for a withdrawn move is closed by then.
            std::lock_guard lock(writer->move.mutex);
            --writer->move.opening;
            writer->move.opener_ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(writer_->move.mutex);
        writer_->move.busy = false;
        --writer_->move.opening;
        return false;
    }
    return true;
}

std::optional<std::expected<std::string, OutputError>> OutputController::take_move() {
    std::lock_guard lock(writer_->move.mutex);
    if (!writer_->move.outcome) {
        return std::nullopt;
    }
    writer_->move.busy = false;
    return std::exchange(writer_->move.outcome, std::nullopt);
}

bool OutputController::cancel_move() {
    std::lock_guard lock(writer_->move.mutex);
    Writer::Move& move = writer_->move;
    if (!move.busy || move.opened || move.outcome) {
        return false;
    }
    move.busy = false;
    move.done = nullptr;
    return true;
}

OutputError cannot_open(const OutputBackend& backend, const std::string& name,
                        const OutputError& why) {
    return OutputError{"Cannot open " + std::string(backend.label) + " " +
                       std::string(backend.device_word) + " '" + name + "': " + why.to_text()};
}

std::expected<std::unique_ptr<OutputController>, OutputError> OutputController::open(
    const OutputBackend& backend, const std::string& name) {
    auto opened = backend.open(name);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(OutputError{std::system_category().message(errno)});
    }
    auto writer = std::make_shared<Writer>(backend, std::move(*opened), name, fd);
    return std::make_unique<OutputController>(Key{}, std::move(writer));
}

std::expected<void, OutputError> OutputController::start(Renderer& renderer) {
    if (thread_.joinable()) {
        return std::unexpected(OutputError{"Output stream already started"});
    }
    writer_->stop_requested.store(false);
    try {
        thread_ = std::thread([writer = writer_, &renderer] {
            pthread_setname_np(pthread_self(), "kavro-audio");
            writer->run(renderer);
            // Closed here, not by the owner: a sound server that hangs keeps this thread, which
            // stop() can leave behind, and never the thread that is shutting down.
            writer->close();
            {
                std::lock_guard lock(writer->done_mutex);
                writer->done = true;
            }
            writer->done_cv.notify_all();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(OutputError{e.what()});
    }
    return {};
}

void OutputController::wake() noexcept {
    writer_->wake();
}

bool OutputController::stop() {
    return stop_by(Clock::time_point::max());
}

bool OutputController::stop_by(Clock::time_point deadline) {
    if (!thread_.joinable()) {
        return true;
    }
    // The writer and a move still opening share one bound: each gets what the other left.
    const Clock::time_point bound = std::min(Clock::now() + stop_timeout, deadline);
    writer_->stop_requested.store(true);
    wake();
    std::unique_lock lock(writer_->done_mutex);
    const bool ended = writer_->done_cv.wait_until(lock, bound, [&] { return writer_->done; });
    lock.unlock();
    if (ended) {
        thread_.join();
    } else {
        log::player().error("{} output {} is stuck; leaving its writer behind",
                            writer_->backend().label, writer_->name());
        thread_.detach();
    }
    (void)writer_->end_moves(bound);
    return ended;
}

}  // namespace kavro::output
