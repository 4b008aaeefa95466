#include "player/loader.hpp"

#include <pthread.h>

#include "log/log.hpp"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kavro::player {

struct Loader::Shared {
    Shared(Open open_fn, std::function<void()> notify_fn)
        : open(std::move(open_fn)), notify(std::move(notify_fn)) {}

    const Open open;
    const std::function<void()> notify;

    struct Pending {
        std::uint64_t ticket = 0;
        std::string path;
    };

    // Everything below is guarded by `mutex`. `wanted` holds the tickets whose results the
    // owner still takes: the owner keeps at most two (the current track and the queued one), so
    // `pending` and `results`, which only ever hold wanted ones, stay as small.
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::uint64_t> wanted;
    std::deque<Pending> pending;
    std::deque<Result> results;
    // The open under way that is still wanted, and the flag that cancels it.
    std::uint64_t active = 0;
    std::shared_ptr<io::CancelFlag> active_cancel;
    std::size_t running = 0;  // threads alive, abandoned ones included

    // Takes the lock as a parameter so that a caller must have one; the assert checks that it is
    // held.
    bool wanted_locked([[maybe_unused]] const std::unique_lock<std::mutex>& lock,
                       std::uint64_t ticket) const {
        assert(lock.owns_lock());
        return std::ranges::find(wanted, ticket) != wanted.end();
    }

    void cancel_active_locked([[maybe_unused]] const std::unique_lock<std::mutex>& lock) {
        assert(lock.owns_lock());
        if (active_cancel)
            active_cancel->raise();
        active = 0;
        active_cancel.reset();
    }
};

namespace {

void run_open(const std::shared_ptr<Loader::Shared>& shared, std::uint64_t ticket,
              const std::string& path, const std::shared_ptr<io::CancelFlag>& cancel);

// Starts the next pending open when none that is wanted runs and a thread may be had. True when
// it left a result (a failure to start) that the owner must be told of.
bool pump_locked(const std::shared_ptr<Loader::Shared>& shared,
                 [[maybe_unused]] const std::unique_lock<std::mutex>& lock) {
    assert(lock.owns_lock());
    if (shared->active != 0 || shared->pending.empty() || shared->running >= Loader::max_threads) {
        return false;
    }
    Loader::Shared::Pending next = std::move(shared->pending.front());
    shared->pending.pop_front();
    auto cancel = io::CancelFlag::make();
    if (!cancel) {
        shared->results.push_back(Loader::Result{
            next.ticket, std::unexpected("Cannot open a file now: " + cancel.error().message())});
        return true;
    }
    try {
        std::thread([shared, ticket = next.ticket, path = std::move(next.path), flag = *cancel] {
            run_open(shared, ticket, path, flag);
        }).detach();
    } catch (const std::system_error& e) {
        shared->results.push_back(Loader::Result{
            next.ticket, std::unexpected(std::string("Cannot start a thread: ") + e.what())});
        return true;
    }
    shared->active = next.ticket;
    shared->active_cancel = std::move(*cancel);
    ++shared->running;
    return false;
}

void run_open(const std::shared_ptr<Loader::Shared>& shared, std::uint64_t ticket,
              const std::string& path, const std::shared_ptr<io::CancelFlag>& cancel) {
    pthread_setname_np(pthread_self(), "kavro-open");
    Loader::Opened opened = shared->open(path, cancel);
    bool notify = false;
    {
        std::unique_lock lock(shared->mutex);
        if (shared->wanted_locked(lock, ticket)) {
            shared->results.push_back(Loader::Result{ticket, std::move(opened)});
            notify = true;
        }
        if (shared->active == ticket) {
            shared->active = 0;
            shared->active_cancel.reset();
        }
        notify = pump_locked(shared, lock) || notify;
    }
    // Not wanted: what it opened goes here, on this thread, outside the lock.
    opened = std::unexpected(std::string());
    if (notify) {
        shared->notify();
    }
    std::unique_lock lock(shared->mutex);
    --shared->running;
    // A thread is free again, which the next open may have waited for.
    notify = pump_locked(shared, lock);
    shared->ended.notify_all();
    lock.unlock();
    if (notify) {
        shared->notify();
    }
}

}  // namespace

Loader::Loader(Open open, std::function<void()> notify)
    : shared_(std::make_shared<Shared>(std::move(open), std::move(notify))) {}

Loader::~Loader() {
    end(std::chrono::steady_clock::time_point::max());
}

void Loader::end(std::chrono::steady_clock::time_point deadline) {
    if (ended_) {
        return;
    }
    ended_ = true;
    std::deque<Result> dropped;
    std::unique_lock lock(shared_->mutex);
    shared_->wanted.clear();
    shared_->pending.clear();
    shared_->cancel_active_locked(lock);
    dropped.swap(shared_->results);
    const auto bound = std::min(std::chrono::steady_clock::now() + exit_timeout, deadline);
    if (!shared_->ended.wait_until(lock, bound, [&] { return shared_->running == 0; })) {
        log::player().warn("{} file opens are still waiting on their input; leaving them behind",
                           shared_->running);
    }
}

std::uint64_t Loader::start(const std::string& path) {
    const std::uint64_t ticket = next_ticket_++;
    bool notify = false;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->wanted.push_back(ticket);
        shared_->pending.push_back(Shared::Pending{ticket, path});
        notify = pump_locked(shared_, lock);
    }
    if (notify) {
        shared_->notify();
    }
    return ticket;
}

void Loader::abandon(std::uint64_t ticket) {
    if (ticket == 0) {
        return;
    }
    std::deque<Result> dropped;
    bool notify = false;
    {
        std::unique_lock lock(shared_->mutex);
        std::erase(shared_->wanted, ticket);
        std::erase_if(shared_->pending, [ticket](const auto& p) { return p.ticket == ticket; });
        for (auto it = shared_->results.begin(); it != shared_->results.end();) {
            if (it->ticket == ticket) {
                dropped.push_back(std::move(*it));
                it = shared_->results.erase(it);
            } else {
                ++it;
            }
        }
        if (shared_->active == ticket) {
            shared_->cancel_active_locked(lock);
            notify = pump_locked(shared_, lock);
        }
    }
    if (notify) {
        shared_->notify();
    }
}

std::optional<Loader::Result> Loader::take() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->results.empty()) {
        return std::nullopt;
    }
    // Results come out in the order the opens finished, which may differ from the order of the
    // start() calls; the ticket tells them apart.
    Result result = std::move(shared_->results.front());
    shared_->results.pop_front();
    std::erase(shared_->wanted, result.ticket);
    return result;
}

}  // namespace kavro::player
