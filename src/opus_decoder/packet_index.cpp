#include "opus_decoder/packet_source.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>

namespace kavro {

std::optional<std::uint64_t> packet_samples(std::span<const std::byte> packet, std::uint32_t rate) {
    if (packet.empty() ||
        packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(packet.data());
    const auto len = static_cast<opus_int32>(packet.size());
    unsigned char toc = 0;
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    if (opus_packet_parse(data, len, &toc, frames, sizes, nullptr) < 0)
        return std::nullopt;
    int n = opus_packet_get_nb_samples(data, len, static_cast<opus_int32>(rate));
    if (n <= 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

std::span<const std::byte> PacketSource::packet(std::size_t index) const {
    std::size_t begin = bytes_before(index);
    return std::span(bytes_).subspan(begin, ends_[index] - begin);
}

void PacketSource::push(std::span<const std::byte> packet) {
    bytes_.insert(bytes_.end(), packet.begin(), packet.end());
    ends_.push_back(bytes_.size());
}

std::span<std::byte> PacketSource::open(std::size_t size) {
    std::size_t begin = bytes_.size();
    bytes_.resize(begin + size);
    return std::span(bytes_).subspan(begin);
}

void PacketSource::commit() {
    ends_.push_back(bytes_.size());
}

void PacketSource::discard_open() {
    bytes_.resize(ends_.empty() ? 0 : ends_.back());
}

void PacketSource::index(std::uint32_t sample_rate) {
    totals_.clear();
    totals_.reserve(size());
    trusted_end_ = size();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < size(); ++i) {
        auto samples = packet_samples(packet(i), sample_rate);
        if (samples) {
            total += *samples;
        } else if (trusted_end_ == size()) {
            trusted_end_ = i;
        }
        totals_.push_back(total);
    }
}

std::size_t PacketSource::find(std::uint64_t frame) const {
    assert(totals_.size() == size());
    return static_cast<std::size_t>(std::ranges::upper_bound(totals_, frame) - totals_.begin());
}

std::size_t PacketSource::back_from(std::size_t index, std::uint64_t samples) const {
    const std::uint64_t start = start_of(index);
    if (start <= samples)
        return 0;
    // Packet j starts at totals_[j - 1]; the packets that start at or before the limit are 0 and
    // every j whose totals_[j - 1] does not exceed it.
    auto first = totals_.begin();
    auto last = first + static_cast<std::ptrdiff_t>(index);
    return static_cast<std::size_t>(std::upper_bound(first, last, start - samples) - first);
}

}  // namespace kavro
