#include "ws_server/outgoing_queue.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace kavro::ws {

namespace {
// Frames handed to one write; more wait for the next.
constexpr std::size_t max_iovecs = 32;
}  // namespace

OutgoingQueue::OutgoingQueue(Wire wire, std::size_t bound)
    : wire_(std::move(wire)), bound_(bound) {}

// A server's text frame: FIN and the text opcode, no mask, the length in the shortest form.
OutgoingQueue::Entry OutgoingQueue::message(Frame payload) {
    Entry entry;
    const std::size_t n = payload->size();
    auto& h = entry.header;
    h[0] = static_cast<char>(0x81);
    if (n < 126) {
        h[1] = static_cast<char>(n);
        entry.header_size = 2;
    } else if (n <= 0xffff) {
        h[1] = 126;
        h[2] = static_cast<char>(n >> 8);
        h[3] = static_cast<char>(n & 0xff);
        entry.header_size = 4;
    } else {
        h[1] = 127;
        for (int i = 0; i < 8; ++i)
            h[2 + i] = static_cast<char>((static_cast<std::uint64_t>(n) >> (56 - 8 * i)) & 0xff);
        entry.header_size = 10;
    }
    entry.payload = std::move(payload);
    return entry;
}

PushResult OutgoingQueue::push_locked(Entry entry) {
    bytes_ += entry.size();
    entries_.push_back(std::move(entry));
    // Not before the handshake is done, nor while a partial write waits for the socket.
    if (!open_ || waiting_)
        return PushResult::Queued;
    return write_locked();
}

template <class Step>
PushResult OutgoingQueue::locked(Step step) {
    std::function<void()> then;
    PushResult result;
    {
        std::lock_guard lock(mutex_);
        result = step();
        then = take_drained_locked();
        assert(closed_ || !wire_closed_);
    }
    if (then)
        then();
    return result;
}

PushResult OutgoingQueue::push_events(std::span<const Frame> payloads) {
    return push_events(EventRun{payloads, nullptr});
}

PushResult OutgoingQueue::push_events(const EventRun& run) {
    // One entry however many messages: framed together here unless the caller did it.
    Entry entry;
    if (run.texts.size() == 1 && !run.framed)
        entry = message(run.texts.front());
    else if (!run.texts.empty())
        entry.payload = run.framed ? run.framed : frame_together(run.texts);
    return locked([&] {
        if (closed_)
            return PushResult::Closed;
        if (!entry.payload)
            return PushResult::Queued;
        if (bytes_ + entry.size() > bound_) {
            close_locked();
            return PushResult::Overflow;
        }
        return push_locked(std::move(entry));
    });
}

Frame OutgoingQueue::frame_together(std::span<const Frame> payloads) {
    std::size_t size = 0;
    for (const Frame& payload : payloads)
        size += payload->size() + 10;  // a header takes ten bytes at most
    std::string out;
    out.reserve(size);
    for (const Frame& payload : payloads) {
        const Entry entry = message(payload);
        out.append(entry.header.data(), entry.header_size);
        out.append(*payload);
    }
    return std::make_shared<const std::string>(std::move(out));
}

PushResult OutgoingQueue::push_answer(Frame payload) {
    return locked([&] {
        if (closed_)
            return PushResult::Closed;
        Entry entry = message(std::move(payload));
        // An empty queue always takes the answer, however large, so an answer cannot wait
        // forever.
        if (!entries_.empty() && bytes_ + entry.size() > bound_ / 2)
            return PushResult::Full;
        return push_locked(std::move(entry));
    });
}

PushResult OutgoingQueue::push_raw(std::string frame) {
    return locked([&] {
        if (wire_closed_)
            return PushResult::Closed;
        Entry entry;
        entry.payload = std::make_shared<const std::string>(std::move(frame));
        return push_locked(std::move(entry));
    });
}

PushResult OutgoingQueue::open() {
    return locked([&] {
        open_ = true;
        if (wire_closed_)
            return PushResult::Closed;
        return write_locked();
    });
}

bool OutgoingQueue::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

PushResult OutgoingQueue::flush() {
    return locked([&] {
        if (wire_closed_)
            return PushResult::Closed;
        waiting_ = false;
        return write_locked();
    });
}

// Writes from the front until the socket is full or nothing is left. The caller holds the lock
// and has checked that the wire is open and no partial write is pending.
PushResult OutgoingQueue::write_locked() {
    assert(open_ && !waiting_ && !wire_closed_);
    while (!entries_.empty()) {
        std::array<iovec, max_iovecs> iov{};
        std::size_t count = 0;
        std::size_t wanted = 0;
        std::size_t skip = written_;
        for (const auto& e : entries_) {
            if (count + 2 > max_iovecs)
                break;
            const std::pair<const char*, std::size_t> parts[2] = {
                {e.header.data(), e.header_size}, {e.payload->data(), e.payload->size()}};
            for (const auto& [data, size] : parts) {
                if (skip >= size) {
                    skip -= size;
                    continue;
                }
                iov[count++] = iovec{const_cast<char*>(data + skip), size - skip};
                wanted += size - skip;
                skip = 0;
            }
        }
        const auto sent = wire_.send(std::span<const iovec>(iov.data(), count));
        if (!sent) {
            if (sent.error() == EAGAIN || sent.error() == EWOULDBLOCK || sent.error() == EINTR) {
                waiting_ = true;
                return PushResult::Wait;
            }
            fail_locked();
            return PushResult::Closed;
        }
        // Whole entries written leave the queue; a partial one keeps its place and offset.
        std::size_t left = *sent;
        while (left > 0) {
            Entry& front = entries_.front();
            const std::size_t rest = front.size() - written_;
            if (left < rest) {
                written_ += left;
                break;
            }
            left -= rest;
            assert(bytes_ >= front.size());
            bytes_ -= front.size();
            entries_.pop_front();
            written_ = 0;
        }
        if (*sent < wanted) {
            waiting_ = true;
            return PushResult::Wait;
        }
    }
    return PushResult::Queued;
}

// The connection is broken: nothing more can go out. The socket itself is closed by its owner.
void OutgoingQueue::fail_locked() {
    closed_ = true;
    wire_closed_ = true;
    entries_.clear();
    bytes_ = 0;
    written_ = 0;
}

void OutgoingQueue::close_locked() {
    closed_ = true;
    // The frame being written must be finished, or the stream would be corrupt.
    const std::size_t keep = written_ > 0 ? 1 : 0;
    while (entries_.size() > keep) {
        bytes_ -= entries_.back().size();
        entries_.pop_back();
    }
}

void OutgoingQueue::close() {
    std::lock_guard lock(mutex_);
    close_locked();
}

bool OutgoingQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::function<void()> OutgoingQueue::take_drained_locked() {
    if (!drained_ || !(wire_closed_ || (entries_.empty() && !waiting_)))
        return {};
    wire_closed_ = true;
    closed_ = true;
    return std::exchange(drained_, {});
}

void OutgoingQueue::when_drained(std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        assert(!drained_);
        drained_ = std::move(then);
        then = take_drained_locked();
    }
    if (then)
        then();
}

void OutgoingQueue::close_wire() {
    std::function<void()> then;
    {
        std::lock_guard lock(mutex_);
        fail_locked();
        wire_.close();
        then = std::exchange(drained_, {});
    }
    if (then)
        then();
}

std::size_t OutgoingQueue::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace kavro::ws
