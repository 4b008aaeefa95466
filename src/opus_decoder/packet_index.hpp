// Where the Opus reader can start reading a file again: a sparse index of resume points, each a
// file offset with the number, start time and bytes of the audio packet a reader restarted there
// gives first, and the timing of one packet from its TOC byte. A seek starts reading at the
// last point well before its target and times the packets from there without decoding them.
//
// Memory: a point is 32 bytes and is kept only once a second of audio has passed since the
// previous one, so an hour costs at most 3600 points, 112.5 KiB, and ten hours 1.1 MiB, however
// the file's pages are laid out. (One point per page would let a file of tiny pages cost a
// third of its own size.) The price is reading up to a second of packets, and the pre-roll, at a
// seek: a few kilobytes, against the decoding the pre-roll costs anyway.
//
// Threads: built by the thread that opens the file, then used by the decoder's one thread.
//
// Errors: none; a packet whose duration cannot be read from its TOC is told apart as nullopt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kavro {

// Samples per channel of one packet at `rate`, or nullopt when libopus would reject it: the
// full framing check that opus_decode runs before decoding (code 1 to 3 frame lengths, at
// most 120 ms), then the count from the TOC. Every frame length is a whole number of samples
// at each of libopus's rates, so a count at 48 kHz scales exactly to the others.
std::optional<std::uint64_t> packet_samples(std::span<const std::byte> packet, std::uint32_t rate);

struct ResumePoint {
    std::uint64_t offset = 0;   // in the file, where a reader starts again
    std::uint64_t packet = 0;   // number of the audio packet it gives first, from 0
    std::uint64_t samples = 0;  // per channel at 48 kHz before that packet
    std::uint64_t bytes = 0;    // of the audio packets before it
};

class PacketIndex {
  public:
    static constexpr std::uint64_t spacing_48k = 48000;

    // Keeps `point` when it is the first or lies at least spacing_48k after the last one kept;
    // points come in file order.
    void offer(const ResumePoint& point);
    // The last point at or before `samples_48k`, or the first point; the index must not be
    // empty.
    const ResumePoint& before(std::uint64_t samples_48k) const;
    bool empty() const { return points_.empty(); }
    std::size_t size() const { return points_.size(); }
    // Gives back the room a growing vector left over.
    void shrink() { points_.shrink_to_fit(); }

  private:
    std::vector<ResumePoint> points_;
};

}  // namespace kavro
