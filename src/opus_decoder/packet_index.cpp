/*
 * Times single packets through libopus and keeps the sparse, sorted list of resume points. offer()
 * appends in file order, and that order is what lets before() use a binary search.
 */
#include "opus_decoder/packet_index.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cassert>
#include <limits>

namespace kavro {

std::optional<std::uint64_t> packet_samples(std::span<const std::byte> packet, std::uint32_t rate) {
    if (packet.empty() ||
        packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(packet.data());
    const auto len = static_cast<opus_int32>(packet.size());
    unsigned char toc = 0;
    // 48 is the most frames one packet can hold: 120 ms of 2.5 ms frames.
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    if (opus_packet_parse(data, len, &toc, frames, sizes, nullptr) < 0)
        return std::nullopt;
    int n = opus_packet_get_nb_samples(data, len, static_cast<opus_int32>(rate));
    if (n <= 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

void PacketIndex::offer(const ResumePoint& point) {
    if (points_.empty() || point.samples >= points_.back().samples + spacing_48k)
        points_.push_back(point);
}

const ResumePoint& PacketIndex::before(std::uint64_t samples_48k) const {
    assert(!points_.empty());
    // Finds the first point past the target, then steps back one: with points at 0, 48000 and
    // 96000, a target of 60000 gives 48000.
    auto after = std::ranges::upper_bound(points_, samples_48k, {}, &ResumePoint::samples);
    return after == points_.begin() ? points_.front() : *std::prev(after);
}

}  // namespace kavro
