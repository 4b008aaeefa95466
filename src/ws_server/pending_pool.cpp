/*
 * Each place is a map entry under an id that is not reused: admit() adds it and returns a ticket,
 * whose release() erases it through leave().
 */
#include "ws_server/pending_pool.hpp"

#include "log/log.hpp"

#include <utility>

namespace kavro::ws {

void PendingTicket::release() {
    if (auto pool = std::exchange(pool_, nullptr))
        pool->leave(id_);
}

PendingTicket PendingPool::admit(std::function<void()> drop) {
    std::function<void()> oldest;
    bool first_drop = false;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // With a bound of 0 the map can be empty here, and begin() would have nothing to erase.
        if (!entries_.empty() && entries_.size() >= bound_) {
            auto it = entries_.begin();
            oldest = std::move(it->second);
            entries_.erase(it);
            first_drop = !std::exchange(dropping_, true);
        }
        id = next_id_++;
        entries_.emplace(id, std::move(drop));
    }
    // One record per siege, not one per dropped socket.
    if (first_drop) {
        log::ws_server().warn(
            "Pending connection limit of {} reached; the oldest pending connections are dropped",
            bound_);
    }
    if (oldest)
        oldest();
    return PendingTicket(shared_from_this(), id);
}

std::size_t PendingPool::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void PendingPool::leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // Does nothing when admit() has already evicted this id.
    entries_.erase(id);
    // With a bound of 8, the warning can come again only after a leave finds 4 or fewer.
    if (dropping_ && entries_.size() <= bound_ / 2)
        dropping_ = false;
}

}  // namespace kavro::ws
