#include "ws_server/session_map.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace kavro::ws {

std::string new_session_id() {
    // Seeded from the operating system's entropy on every call: ids are made once per
    // connection, so the cost does not matter and no generator state is shared between threads.
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

void SessionMap::insert(std::shared_ptr<SessionHandle> session) {
    std::shared_ptr<SessionHandle> replaced;  // dropped after the lock is released
    std::lock_guard lock(mutex_);
    auto& slot = sessions_[session->id()];
    replaced = std::move(slot);
    slot = std::move(session);
}

bool SessionMap::remove(const std::string& id) {
    std::shared_ptr<SessionHandle> removed;
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return false;
    removed = std::move(it->second);
    sessions_.erase(it);
    return true;
}

void SessionMap::remove_all(std::span<const std::string> ids) {
    std::vector<std::shared_ptr<SessionHandle>> removed;
    std::lock_guard lock(mutex_);
    for (const auto& id : ids) {
        if (auto it = sessions_.find(id); it != sessions_.end()) {
            removed.push_back(std::move(it->second));
            sessions_.erase(it);
        }
    }
}

std::vector<std::shared_ptr<SessionHandle>> SessionMap::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<SessionHandle>> out;
    out.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_)
        out.push_back(session);
    return out;
}

void SessionMap::clear() {
    std::unordered_map<std::string, std::shared_ptr<SessionHandle>> removed;
    std::lock_guard lock(mutex_);
    removed.swap(sessions_);
}

std::size_t SessionMap::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

}  // namespace kavro::ws
