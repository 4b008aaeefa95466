// The connections that have not completed a WebSocket handshake yet (page requests, handshakes
// under way, sockets that send nothing), oldest first. They are bounded apart from the
// sessions: admitting one into a full pool drops the oldest, so sockets that hold a place
// without using it cannot keep a real host out; a host's handshake takes a few milliseconds,
// far less than it takes to push it out of the pool.
//
// Threads: admit() from the accepting thread, tickets end on their connection's thread; one
// lock, never held while a drop callback runs. Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kavro::ws {

class PendingPool;

// A connection's place in the pool, given up when the ticket ends (or release() is called).
class PendingTicket {
  public:
    PendingTicket() = default;
    PendingTicket(std::shared_ptr<PendingPool> pool, std::uint64_t id)
        : pool_(std::move(pool)), id_(id) {}
    PendingTicket(PendingTicket&& other) noexcept : pool_(std::move(other.pool_)), id_(other.id_) {}
    PendingTicket& operator=(PendingTicket&& other) noexcept {
        if (this != &other) {
            release();
            pool_ = std::move(other.pool_);
            id_ = other.id_;
        }
        return *this;
    }
    ~PendingTicket() { release(); }

    void release();

  private:
    std::shared_ptr<PendingPool> pool_;
    std::uint64_t id_ = 0;
};

// A pending connection as its own thread sees it: its place in the pool and what dropping it
// does while it is being served. The accepting thread gives it its ticket before the
// connection's task starts; from then on it is used on the connection's thread only, where the
// pool's drop callback reaches it by posting drop().
class PendingConnection {
  public:
    void hold(PendingTicket ticket) { ticket_ = std::move(ticket); }

    // What drop() does from now on; at once when it was dropped before.
    void on_drop(std::function<void()> action) {
        action_ = std::move(action);
        if (dropped_ && action_)
            std::exchange(action_, nullptr)();
    }
    void drop() {
        dropped_ = true;
        if (action_)
            std::exchange(action_, nullptr)();
    }
    // The handshake is done (or the connection ends): the place is given up and a drop that
    // arrives later does nothing.
    void leave() {
        ticket_.release();
        action_ = nullptr;
    }

  private:
    PendingTicket ticket_;
    std::function<void()> action_;
    bool dropped_ = false;
};

class PendingPool : public std::enable_shared_from_this<PendingPool> {
  public:
    explicit PendingPool(std::size_t bound) : bound_(bound) {}

    // Takes a place for a new connection. When the pool is full, the oldest connection is taken
    // out and its `drop` is called on this thread before this returns; `drop` must only ask
    // the connection's own thread to close it, since that thread may be ending it meanwhile.
    PendingTicket admit(std::function<void()> drop);

    std::size_t size() const;
    std::size_t bound() const { return bound_; }

  private:
    friend class PendingTicket;
    void leave(std::uint64_t id);

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::function<void()>> entries_;  // by age: ids only grow
    std::uint64_t next_id_ = 1;
    bool dropping_ = false;  // the pool was full and has not since fallen to half
};

}  // namespace kavro::ws
