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

    std::mutex mutex;
    std::condition_variable ended;
    // Guarded by `mutex`. `wanted` holds the tickets whose results the owner still takes: at
    // most max_running, like `results`, which only ever holds wanted ones.
    std::vector<std::uint64_t> wanted;
    std::deque<Result> results;
    std::size_t running = 0;

    bool wanted_locked([[maybe_unused]] const std::unique_lock<std::mutex>& lock,
                       std::uint64_t ticket) const {
        assert(lock.owns_lock());
        return std::ranges::find(wanted, ticket) != wanted.end();
    }
};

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
    dropped.swap(shared_->results);
    const auto bound = std::min(std::chrono::steady_clock::now() + exit_timeout, deadline);
    if (!shared_->ended.wait_until(lock, bound, [&] { return shared_->running == 0; })) {
        log::player().warn("{} file opens are still waiting on their input; leaving them behind",
                           shared_->running);
    }
}

std::optional<std::uint64_t> Loader::start(const std::string& path) {
    const std::uint64_t ticket = next_ticket_++;
    {
        std::unique_lock lock(shared_->mutex);
        if (shared_->running >= max_running) {
            return std::nullopt;
        }
        ++shared_->running;
        shared_->wanted.push_back(ticket);
    }
    try {
        std::thread([shared = shared_, ticket, path] {
            pthread_setname_np(pthread_self(), "kavro-open");
            Opened opened = shared->open(path);
            bool notify = false;
            {
                std::unique_lock lock(shared->mutex);
                if (shared->wanted_locked(lock, ticket)) {
                    shared->results.push_back(Result{ticket, std::move(opened)});
                    notify = true;
                }
            }
            // Not wanted: what it opened goes here, on this thread, outside the lock.
            opened = std::unexpected(std::string());
            if (notify) {
                shared->notify();
            }
            std::lock_guard lock(shared->mutex);
            --shared->running;
            shared->ended.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(shared_->mutex);
            --shared_->running;
            shared_->results.push_back(
                Result{ticket, std::unexpected(std::string("Cannot start a thread: ") + e.what())});
        }
        shared_->notify();
    }
    return ticket;
}

void Loader::abandon(std::uint64_t ticket) {
    if (ticket == 0) {
        return;
    }
    std::deque<Result> dropped;
    std::lock_guard lock(shared_->mutex);
    std::erase(shared_->wanted, ticket);
    for (auto it = shared_->results.begin(); it != shared_->results.end();) {
        if (it->ticket == ticket) {
            dropped.push_back(std::move(*it));
            it = shared_->results.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<Loader::Result> Loader::take() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->results.empty()) {
        return std::nullopt;
    }
    Result result = std::move(shared_->results.front());
    shared_->results.pop_front();
    std::erase(shared_->wanted, result.ticket);
    return result;
}

}  // namespace kavro::player
