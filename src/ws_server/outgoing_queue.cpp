#include "ws_server/outgoing_queue.hpp"

#include <cassert>

namespace kavro::ws {

PushResult OutgoingQueue::push_locked(Frame frame) {
    bytes_ += frame->size();
    frames_.push_back(std::move(frame));
    if (open_ && !writing_) {
        writing_ = true;
        return PushResult::StartWriter;
    }
    return PushResult::Queued;
}

PushResult OutgoingQueue::push_event(Frame frame) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return PushResult::Closed;
    if (bytes_ + frame->size() > bound_) {
        closed_ = true;
        frames_.clear();
        bytes_ = 0;
        return PushResult::Overflow;
    }
    return push_locked(std::move(frame));
}

PushResult OutgoingQueue::push_answer(Frame frame) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return PushResult::Closed;
    // An empty queue always takes the answer, however large, so an answer cannot wait forever.
    if (!frames_.empty() && bytes_ + frame->size() > bound_ / 2)
        return PushResult::Full;
    return push_locked(std::move(frame));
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
    if (frames_.empty())
        return;
    assert(bytes_ >= frames_.front()->size());
    bytes_ -= frames_.front()->size();
    frames_.pop_front();
}

void OutgoingQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    frames_.clear();
    bytes_ = 0;
}

bool OutgoingQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t OutgoingQueue::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace kavro::ws
