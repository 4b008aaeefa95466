// Reads a raw Opus file: records of a 4-byte little-endian length and that many bytes of one
// packet, at most raw_max_packet_size. A zero length, or an input that ends inside a length,
// ends the packets; every record starts a resume point.
//
// Threads: used by one thread at a time; not shared.
//
// Errors: a longer record gives InvalidPacketSize; an input that ends inside a record's bytes
// gives IoError(UnexpectedEof), a failing one its own IoError.
#pragma once

#include "io/byte_stream.hpp"
#include "opus_decoder/packet_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro {

// The raw format's bound on one packet.
constexpr std::size_t raw_max_packet_size = 4000;

class RawPacketReader final : public PacketReader {
  public:
    // Reads `input` from its start; `input` must outlive the reader.
    explicit RawPacketReader(io::ByteStream& input) : input_(input) {}

    std::expected<std::optional<Packet>, OpusDecoderError> next() override;
    std::expected<void, OpusDecoderError> restart(std::uint64_t offset) override;

  private:
    io::ByteStream& input_;
    std::vector<std::byte> packet_;
    std::uint64_t offset_ = 0;  // of the next record
    bool ended_ = false;
};

}  // namespace kavro
