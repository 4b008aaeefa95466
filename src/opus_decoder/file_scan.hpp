// The opening read of an Opus file: an Ogg file's headers anywhere in it (the last valid
// identification header sets channels and rate, the first its pre-skip and output gain, the
// first comment header the R128 gains), or a raw file's first record when it is an
// identification header (dropped: libopus would reject it as audio and end the stream before
// it began); and every audio packet counted into a timeline and its index of resume points.
// An input that cannot seek is read only up to its first audio packet, which is handed back.
//
// Threads: called by the thread that builds the decoder.
//
// Errors: the reader's OpusDecoderError, logged; a damaged Ogg file thus fails as a whole, so
// that a file that can seek never plays in part.
#pragma once

#include <string_view>

#include "audio/loudness.hpp"
#include "opus_decoder/opus_decoder_error.hpp"
#include "opus_decoder/packet_reader.hpp"
#include "opus_decoder/packet_timeline.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace kavro {

struct ScannedFile {
    PacketTimeline timeline;
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    // Ogg only: the encoder's warm-up, in 48 kHz samples per channel as the format counts it.
    std::uint64_t pre_skip = 0;
    // Ogg only: the first identification header's output gain, and the R128 gains of the first
    // comment header (at the ReplayGain reference, no peaks).
    audio::Loudness loudness;
    // Without `whole`: the first audio packet, when there is one.
    std::optional<HeldPacket> first_audio;
};

// `reader` stands at the start of the file. With `whole` every packet is read, else the
// headers and the first audio packet. `file` names the input in warnings (empty: unnamed).
std::expected<ScannedFile, OpusDecoderError> scan_file(PacketReader& reader, bool ogg, bool whole,
                                                       std::string_view file);

}  // namespace kavro
