// Reads a whole Opus file into a PacketSource: an Ogg file through OggPacketReader, anything
// else as raw records of a 4-byte little-endian length and that many bytes of one packet. The
// channel count and decoding rate come from the identification header ("OpusHead"); an Ogg
// file's pre-skip and end trimming come from its first header and its granule positions.
//
// Threads: called by the thread that builds the decoder.
//
// Errors: OpusDecoderError; an Ogg file the reader reports damaged fails as a whole with
// IoError(InvalidData, "Ogg parsing error: <description>"), so it never plays in part.
#pragma once

#include "audio/loudness.hpp"
#include "io/byte_stream.hpp"
#include "opus_decoder/opus_decoder_error.hpp"
#include "opus_decoder/packet_source.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace kavro {

struct ExtractedPackets {
    PacketSource packets;  // time table not built yet
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    // Ogg only, both in samples per channel at 48 kHz, as the format counts them: the encoder's
    // warm-up at the start (the first identification header's pre-skip), and the padding the
    // last page's granule position cuts off the end of the last stream's packets.
    std::uint64_t pre_skip = 0;
    std::uint64_t end_trim = 0;
    // Ogg only: the first identification header's output gain, and the R128 gains of the first
    // comment header (at the ReplayGain reference, no peaks).
    audio::Loudness loudness;
};

// The raw format's bound on one packet; a longer record is InvalidPacketSize.
constexpr std::size_t raw_max_packet_size = 4000;

// `input` is positioned at its start; `ogg` says which format its first four bytes announce.
std::expected<ExtractedPackets, OpusDecoderError> extract_packets(io::ByteStream& input, bool ogg);

// The output gain of an identification header (bytes 16 and 17: signed Q7.8 dB); 0 for one too
// short to hold it.
float opus_header_gain_db(std::span<const std::byte> packet);

// (channels, rate used) from an identification header: nullopt when shorter than 19 bytes,
// not "OpusHead", or a version other than 1 (logged as a warning). A rate other than
// 8000/12000/16000/24000/48000 gives 48000.
std::optional<std::pair<std::uint16_t, std::uint32_t>> parse_opus_header(
    std::span<const std::byte> packet);

// The R128_TRACK_GAIN and R128_ALBUM_GAIN of a comment header ("OpusTags"), names in any case,
// into `out`: each a decimal Q7.8 dB value relative to -23 LUFS, 5 dB added to reach the
// ReplayGain reference (-18 LUFS). A malformed header or value is ignored (a debug record).
void read_r128_gains(std::span<const std::byte> packet, audio::Loudness& out);

// Whether `data` begins with the bytes of `magic`.
bool has_magic(std::span<const std::byte> data, std::string_view magic);

}  // namespace kavro
