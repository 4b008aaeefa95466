// The packets of an Opus file one at a time, whichever container holds them: Ogg pages
// (ogg_reader.hpp) or raw length-prefixed records (raw_reader.hpp), each with what the Opus
// reader needs to time, trim and index it. Reading can start again at a resume point that an
// earlier packet named, so that a file is read on demand rather than held.
//
// Threads: used by one thread at a time; not shared.
//
// Errors: next() and restart() return an OpusDecoderError; an Ogg file the reader finds damaged
// gives IoError(InvalidData, "Ogg parsing error: <description>"), a failing input the
// stream's own IoError.
#pragma once

#include "io/byte_stream.hpp"
#include "opus_decoder/opus_decoder_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kavro {

struct Packet {
    std::span<const std::byte> bytes;  // valid until the reader's next call
    int serial = 0;                    // Ogg: the logical stream's
    // Ogg: the page's granule position on the last packet that completes on it, else -1.
    std::int64_t granule = -1;
    bool last = false;    // Ogg: the last packet of its stream
    bool header = false;  // Ogg: an identification or comment header, not audio
    // Set when a reader restarted at this offset gives this packet first.
    std::optional<std::uint64_t> resume_at;
    // Packets that share a value came in one unit of the container (an Ogg page).
    std::uint64_t page = 0;
};

// A packet kept beyond the reader's next call.
struct HeldPacket {
    std::vector<std::byte> bytes;
    std::uint64_t page = 0;
};

class PacketReader {
  public:
    virtual ~PacketReader() = default;
    // The next packet, or nullopt at the end of the packets.
    virtual std::expected<std::optional<Packet>, OpusDecoderError> next() = 0;
    // Reads on from a resume point (an offset a packet's resume_at named).
    virtual std::expected<void, OpusDecoderError> restart(std::uint64_t offset) = 0;
};

// Both read `input`, which must outlive them, from where it stands.
std::unique_ptr<PacketReader> ogg_packet_reader(io::ByteStream& input);
std::unique_ptr<PacketReader> raw_packet_reader(io::ByteStream& input);

}  // namespace kavro
