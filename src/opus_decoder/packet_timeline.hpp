// Counts the audio packets of one Opus file in the order they are read: how many, their bytes,
// their samples (48 kHz, from each TOC), where the first packet lies whose duration cannot be
// read, and what the granule positions of the stream that holds the last packet cut off its
// end. It also builds the file's index of resume points (packet_index.hpp) from the points the
// reader names. The opening scan feeds it every packet of a file that can seek; for an input
// that cannot, the reader feeds it as it plays.
//
// Threads: used by one thread at a time.
//
// Errors: none; a granule position that does not fit the packets trims nothing.
#pragma once

#include "opus_decoder/packet_index.hpp"
#include "opus_decoder/packet_reader.hpp"

#include <cstdint>
#include <map>
#include <optional>

namespace kavro {

class PacketTimeline {
  public:
    // A reader restarted at `offset` gives the next audio packet first.
    void resume_point(std::uint64_t offset) { resume_at_ = offset; }
    // The next audio packet (header packets are not given).
    void add(const Packet& packet);
    // Done adding: the index gives back its spare room.
    void finish() { index_.shrink(); }

    std::uint64_t packets() const { return packets_; }
    std::uint64_t bytes() const { return bytes_; }
    // Per channel at 48 kHz; a packet without a readable duration counts 0.
    std::uint64_t samples() const { return samples_; }
    // The number of the first packet whose duration cannot be read, and the samples before it.
    std::optional<std::uint64_t> untimed() const { return untimed_; }
    std::uint64_t timed_samples() const { return untimed_ ? untimed_samples_ : samples_; }
    // What the last granule position of the stream that holds the last packet cuts off the end
    // (48 kHz samples per channel); 0 when it does not fit that stream's packets.
    std::uint64_t end_trim() const;
    const PacketIndex& index() const { return index_; }

  private:
    // The granule positions of one logical stream. A granule position counts the samples
    // (48 kHz, pre-skip included) up to the end of the last packet completed on its page, from
    // the stream's starting point: the first audio page's granule less that page's samples,
    // 0 for a stream that starts at the beginning.
    struct GranuleTrack {
        std::uint64_t samples = 0;  // of every audio packet so far
        std::optional<std::int64_t> origin;
        std::int64_t last_granule = -1;  // on the stream's latest packet, or -1

        void add(const Packet& packet, std::uint64_t packet_samples);
        std::uint64_t end_trim() const;
    };

    PacketIndex index_;
    std::optional<std::uint64_t> resume_at_;
    std::uint64_t packets_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t samples_ = 0;
    std::optional<std::uint64_t> untimed_;
    std::uint64_t untimed_samples_ = 0;
    // Keyed by serial. A stream that has ended leaves once another stream's packet follows, so
    // a chain of many streams holds only the open ones.
    std::map<int, GranuleTrack> tracks_;
    std::optional<int> ended_;
    int last_serial_ = 0;
};

}  // namespace kavro
