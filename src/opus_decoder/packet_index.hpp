// The audio packets of one Opus file held in memory, and a table of where each packet starts in
// time, so that a seek finds the packet that holds a target by binary search instead of
// decoding its way there.
//
// Threads: filled by the thread that builds the decoder, then used by the decoder's one thread.
//
// Errors: none; a packet whose duration cannot be read from its TOC is recorded as such (see
// trusted_end()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavro {

// Samples per channel of one packet at `rate`, or nullopt when libopus would reject it: the
// full framing check that opus_decode runs before decoding (code 1 to 3 frame lengths, at
// most 120 ms), then the count from the TOC.
std::optional<std::uint64_t> packet_samples(std::span<const std::byte> packet, std::uint32_t rate);

// All packet bytes live in one contiguous buffer with the end offset of each packet in a table:
// two allocations for the whole file instead of one per packet. The time table adds 8 bytes per
// packet.
class PacketSource {
  public:
    std::size_t size() const { return ends_.size(); }
    std::span<const std::byte> packet(std::size_t index) const;
    std::size_t total_bytes() const { return bytes_.size(); }
    // Bytes of the packets before `index` (index == size() gives total_bytes()).
    std::size_t bytes_before(std::size_t index) const { return index == 0 ? 0 : ends_[index - 1]; }

    // The input's size bounds the packet bytes; reserving it up front avoids the copies of a
    // growing buffer. Capacity that is never written costs address space, not resident memory.
    void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
    void push(std::span<const std::byte> packet);
    // Appends `size` bytes at the end and returns them for the caller to fill; commit() makes
    // them a packet, discard_open() takes them back.
    std::span<std::byte> open(std::size_t size);
    void commit();
    void discard_open();

    // Builds the time table once every packet is in (an Ogg file may name its rate after its
    // first audio packets): each packet's samples per channel at `sample_rate`, read from its
    // TOC byte without decoding. A packet libopus would reject, or whose count cannot be read
    // (an empty packet, for one), counts 0 and ends the trusted part of the table.
    void index(std::uint32_t sample_rate);

    // Samples per channel before packet `index`, as the table counts them (index == size() gives
    // the total). Exact up to and including trusted_end(); beyond it the unreadable packets
    // count 0, which a decode need not agree with.
    std::uint64_t start_of(std::size_t index) const { return index == 0 ? 0 : totals_[index - 1]; }
    // The first packet whose duration could not be read, or size().
    std::size_t trusted_end() const { return trusted_end_; }
    // The packet that holds sample `frame` (per channel): the first whose end lies beyond it, or
    // size() when the table ends at or before it.
    std::size_t find(std::uint64_t frame) const;
    // The last packet at or before `index` that starts at least `samples` per channel before
    // it, or packet 0.
    std::size_t back_from(std::size_t index, std::uint64_t samples) const;

    std::size_t next_index = 0;

  private:
    std::vector<std::byte> bytes_;
    std::vector<std::size_t> ends_;
    std::vector<std::uint64_t> totals_;  // samples per channel up to the end of each packet
    std::size_t trusted_end_ = 0;
};

}  // namespace kavro
