// Owner of one libopus decoder state: creation for a channel count and rate, packet decoding
// into floats, and reset.
//
// Threads: used by the one thread that holds the Opus decoder; not shared.
//
// Errors: create() and decode() return OpusDecoderError (InitializationFailed, DecodingFailed)
// with libopus's code; reset() reports nothing.
#pragma once

#include "opus_decoder/opus_decoder_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

struct OpusDecoder;  // libopus's own decoder state

namespace kavro {

class OpusDecoderWrapper {
  public:
    // libopus accepts 1 or 2 channels and 8/12/16/24/48 kHz; anything else gives
    // InitializationFailed with libopus's code (0 if it returned no state without a code).
    static std::expected<OpusDecoderWrapper, OpusDecoderError> create(std::uint16_t channels,
                                                                      std::uint32_t sample_rate);

    OpusDecoderWrapper(OpusDecoderWrapper&& other) noexcept;
    OpusDecoderWrapper& operator=(OpusDecoderWrapper&& other) noexcept;
    OpusDecoderWrapper(const OpusDecoderWrapper&) = delete;
    OpusDecoderWrapper& operator=(const OpusDecoderWrapper&) = delete;
    ~OpusDecoderWrapper();

    // Decodes one packet into `out` (room for frame_size samples per channel, no FEC) and
    // returns the samples per channel, or DecodingFailed with libopus's negative code. An empty
    // packet goes to libopus as it is (libopus then conceals a lost packet).
    std::expected<std::int32_t, OpusDecoderError> decode(std::span<const std::byte> packet,
                                                         std::span<float> out,
                                                         std::int32_t frame_size);
    // Back to the state of a fresh decoder (OPUS_RESET_STATE); the result is not examined.
    void reset();

  private:
    explicit OpusDecoderWrapper(::OpusDecoder* handle) : handle_(handle) {}
    void destroy();

    ::OpusDecoder* handle_ = nullptr;
};

}  // namespace kavro
