#include "ws_server/outgoing_queue.hpp"

namespace kavro::ws {

PushResult OutgoingQueue::push(Frame frame, bool close_on_overflow) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return PushResult::Closed;
    if (frames_.size() >= bound_) {
        if (!close_on_overflow)
            return PushResult::Full;
        closed_ = true;
        frames_.clear();
        return PushResult::Overflow;
    }
    frames_.push_back(std::move(frame));
    if (open_ && !writing_) {
        writing_ = true;
        return PushResult::StartWriter;
    }
    return PushResult::Queued;
}

PushResult OutgoingQueue::push_event(Frame frame) {
    return push(std::move(frame), true);
}

PushResult OutgoingQueue::push_answer(Frame frame) {
    return push(std::move(frame), false);
}

bool OutgoingQueue::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    if (closed_ || writing_ || frames_.empty())
        return false;
    writing_ = true;
    return true;
}

std::optional<Frame> OutgoingQueue::next_to_write() {
    std::lock_guard lock(mutex_);
    if (closed_ || frames_.empty()) {
        writing_ = false;
        return std::nullopt;
    }
    return frames_.front();
}

void OutgoingQueue::pop_written() {
    std::lock_guard lock(mutex_);
    if (!frames_.empty())
        frames_.pop_front();
}

void OutgoingQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    frames_.clear();
}

bool OutgoingQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t OutgoingQueue::size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

}  // namespace kavro::ws
