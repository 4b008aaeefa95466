#include "opus_decoder/packet_feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <utility>

namespace kavro {

PacketFeed::PacketFeed(std::unique_ptr<io::ByteStream> input, std::unique_ptr<PacketReader> reader,
                       PacketTimeline timeline, std::uint32_t rate, bool seekable,
                       std::optional<HeldPacket> first_audio)
    : input_(std::move(input)),
      reader_(std::move(reader)),
      timeline_(std::move(timeline)),
      rate_(rate),
      seekable_(seekable) {
    if (first_audio) {
        auto samples = packet_samples(first_audio->bytes, rate_);
        pending_.push_back({std::move(first_audio->bytes), samples, first_audio->page});
    }
}

std::expected<std::optional<PacketFeed::Next>, OpusDecoderError> PacketFeed::next() {
    if (pending_.empty()) {
        auto more = fill();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            return std::nullopt;
    }
    // An input that cannot seek learns where its packets end only when its reader ends, so the
    // feed reads past the page of the packet it hands out: the last page's packets go out once
    // the end, and with it the trimming, is known. A failure waits for the packets before it.
    while (!seekable_ && pending_.back().page == pending_.front().page) {
        auto more = fill();
        if (!more || !*more)
            break;
    }
    current_ = std::move(pending_.front());
    pending_.pop_front();
    advance_past(current_);
    return Next{current_.bytes, current_.samples};
}

bool PacketFeed::exhausted() const {
    if (!pending_.empty() || failed_)
        return false;
    return seekable_ ? position_.packet >= timeline_.packets() : reader_ended_;
}

std::optional<std::uint64_t> PacketFeed::end() const {
    if (seekable_ || !reader_ended_ || timeline_.untimed())
        return std::nullopt;
    const std::uint64_t total = at_rate(timeline_.samples());
    return total - std::min(total, at_rate(timeline_.end_trim()));
}

std::expected<bool, OpusDecoderError> PacketFeed::fill() {
    if (failed_)
        return std::unexpected(*failed_);
    if (reader_ended_)
        return false;
    // A file that grew since its scan ends where the scan ended.
    if (seekable_ && position_.packet + pending_.size() >= timeline_.packets())
        return false;
    for (;;) {
        auto got = reader_->next();
        if (!got) {
            failed_ = std::move(got.error());
            return std::unexpected(*failed_);
        }
        if (!*got) {
            reader_ended_ = true;
            if (!seekable_)
                return false;
            failed_ = OpusDecoderError{OpusDecoderError::IoError{
                OpusDecoderError::IoError::Kind::UnexpectedEof,
                fmt::format("the file is shorter than when it was opened: reading ended at "
                            "audio packet {} of {}",
                            position_.packet + pending_.size(), timeline_.packets())}};
            return std::unexpected(*failed_);
        }
        const Packet& packet = **got;
        if (packet.header)
            continue;
        if (!seekable_)
            timeline_.add(packet);
        pending_.push_back({{packet.bytes.begin(), packet.bytes.end()},
                            packet_samples(packet.bytes, rate_),
                            packet.page});
        return true;
    }
}

std::expected<void, OpusDecoderError> PacketFeed::restart_at(const ResumePoint& point) {
    pending_.clear();
    failed_.reset();
    reader_ended_ = false;
    if (auto restarted = reader_->restart(point.offset); !restarted) {
        failed_ = restarted.error();
        return std::unexpected(std::move(restarted.error()));
    }
    position_ = {point.packet, at_rate(point.samples), point.bytes};
    return {};
}

void PacketFeed::advance_past(const Held& packet) {
    ++position_.packet;
    position_.samples += packet.samples.value_or(0);
    position_.bytes += packet.bytes.size();
}

void PacketFeed::drop_front() {
    advance_past(pending_.front());
    pending_.pop_front();
}

std::expected<PacketFeed::Landing, OpusDecoderError> PacketFeed::locate(std::uint64_t goal,
                                                                        std::uint64_t preroll,
                                                                        bool from_here) {
    assert(seekable_ || from_here);
    const auto untimed = timeline_.untimed();
    // Beyond a packet that cannot be timed, the decoder counts its way from where it stands.
    if (from_here && untimed && position_.packet > *untimed)
        return Landing{position_.packet, position_.packet, false};
    bool moved = false;
    if (seekable_ && !timeline_.index().empty()) {
        // The holder starts less than one packet (120 ms at most) before the goal, so a point
        // this far back lies at or before the first packet to decode.
        const std::uint64_t reach = std::min(goal, at_rate(timeline_.timed_samples()));
        const std::uint64_t back = preroll + static_cast<std::uint64_t>(rate_) * 3 / 25;
        const std::uint64_t limit = reach > back ? reach - back : 0;
        const ResumePoint& point = timeline_.index().before(limit * 48000 / rate_);
        if (!from_here || point.packet > position_.packet) {
            if (auto restarted = restart_at(point); !restarted)
                return std::unexpected(std::move(restarted.error()));
            moved = true;
        }
    }
    // Times the packets from the front of pending_ on, reading as it goes. A packet is passed
    // over once the one after it starts at least the pre-roll before the latest candidate, as
    // decoding can then start later; the holder starts no earlier than any candidate.
    std::size_t i = 0;                        // the candidate holder: pending_[i]
    std::uint64_t start = position_.samples;  // where it starts
    bool past_end = false;
    for (;;) {
        if (i == pending_.size()) {
            auto more = fill();
            if (!more)
                return std::unexpected(more.error());
            if (!*more) {
                past_end = true;
                break;
            }
        }
        const Held& candidate = pending_[i];
        if (!candidate.samples || (untimed && position_.packet + i >= *untimed) ||
            start + *candidate.samples > goal) {
            break;
        }
        start += *candidate.samples;
        ++i;
        // Every packet before the candidate is timed, or the walk would have stopped there.
        while (i > 0 && position_.samples + *pending_.front().samples + preroll <= start) {
            drop_front();
            --i;
            moved = true;
        }
    }
    const Landing landing{position_.packet + i, position_.packet, moved};
    if (moved && past_end) {
        // Nothing will be handed out, so nothing needs decoding.
        while (!pending_.empty())
            drop_front();
    }
    return landing;
}

}  // namespace kavro
