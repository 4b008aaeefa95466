// The player's state as the STATE request answers it: the player thread publishes a snapshot
// whenever it changes something a host shows (before each event it sends, and once a loop turn),
// and the control server reads the latest one while it answers, without a trip to the player.
// So a client that has received an event and then asks gets a state at least that new; while a
// track plays, the position is the one of the player's last loop turn (at most about 100 ms old).
//
// Threads: publish on the player thread, read on any thread; the lock is held only to copy.
#pragma once

#include "messages/messages.hpp"

#include <mutex>
#include <utility>

namespace kavro {

class StateBoard {
  public:
    void publish(PlayerState state) {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    PlayerState read() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

  private:
    mutable std::mutex mutex_;
    PlayerState state_;
};

}  // namespace kavro
