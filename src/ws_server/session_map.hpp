// The sessions of the control server: session id (random version-4 UUID, canonical lower-case
// form) to the handle of its WebSocket connection. One map per server, shared by the accepting
// code, the connection tasks and the broadcast task; one lock, held only for the map operation
// itself, never while anything waits.
//
// SessionHandle is what the broadcast needs from a connection, kept free of the networking
// library so the broadcast can be tested with fakes. Every member of both types may be called
// from any thread.
#pragma once

#include "ws_server/outgoing_queue.hpp"

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavro::ws {

enum class SendOutcome {
    Queued,
    Closed,   // the connection is closed or closing
    TooSlow,  // its outgoing queue overflowed; it is being closed with 1008
};

class SessionHandle {
  public:
    virtual ~SessionHandle() = default;
    virtual const std::string& id() const = 0;
    // Hands event messages to the connection's outgoing queue, to be written together. Never
    // waits.
    virtual SendOutcome send_events(const EventRun& run) = 0;
    // The server is stopping: a close frame 1001 "going away", then the connection is dropped.
    // Never waits.
    virtual void close_going_away() = 0;
};

// A fresh random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case.
std::string new_session_id();

class SessionMap {
  public:
    // Replaces (and drops) a handle already stored under the same id.
    void insert(std::shared_ptr<SessionHandle> session);
    // False when there was no entry.
    bool remove(const std::string& id);
    void remove_all(std::span<const std::string> ids);
    // The sessions registered at this moment.
    std::vector<std::shared_ptr<SessionHandle>> snapshot() const;
    // Removes every entry; the handles are dropped after the lock is released.
    void clear();
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<SessionHandle>> sessions_;
};

}  // namespace kavro::ws
