#include "opus_decoder/packet_timeline.hpp"

#include <utility>

namespace kavro {

void PacketTimeline::GranuleTrack::add(const Packet& packet, std::uint64_t packet_samples) {
    samples += packet_samples;
    last_granule = packet.granule;
    if (origin || packet.granule < 0)
        return;
    // A stream that ends on its first audio page may be shorter than its packets: there the
    // granule says where it ends, not where it began.
    origin = packet.last ? 0 : packet.granule - static_cast<std::int64_t>(samples);
}

// 0 when the final granule does not fit the packets: one beyond them, a negative origin, no
// granule on the last packet.
std::uint64_t PacketTimeline::GranuleTrack::end_trim() const {
    if (last_granule < 0 || !origin || *origin < 0 || last_granule < *origin)
        return 0;
    auto length = static_cast<std::uint64_t>(last_granule - *origin);
    return length < samples ? samples - length : 0;
}

void PacketTimeline::add(const Packet& packet) {
    if (auto at = std::exchange(resume_at_, std::nullopt))
        index_.offer({*at, packets_, samples_, bytes_});
    const auto counted = packet_samples(packet.bytes, 48000);
    if (!counted && !untimed_) {
        untimed_ = packets_;
        untimed_samples_ = samples_;
    }
    if (ended_ && *ended_ != packet.serial)
        tracks_.erase(*std::exchange(ended_, std::nullopt));
    tracks_[packet.serial].add(packet, counted.value_or(0));
    if (packet.last)
        ended_ = packet.serial;
    last_serial_ = packet.serial;
    ++packets_;
    bytes_ += packet.bytes.size();
    samples_ += counted.value_or(0);
}

std::uint64_t PacketTimeline::end_trim() const {
    // Only the stream that holds the file's last packet can trim the file's end.
    auto last = tracks_.find(last_serial_);
    return last == tracks_.end() ? 0 : last->second.end_trim();
}

}  // namespace kavro
