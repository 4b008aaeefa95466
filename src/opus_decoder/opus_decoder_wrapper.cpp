/*
 * Holds one libopus state by raw pointer and turns the codes from its creation and decoding into
 * std::expected. A move leaves null in the source and destroy() ignores null, so a state is freed
 * once. decode() and reset() hand the pointer on as it is, so a moved-from wrapper must not be
 * used for them. The state carries over from packet to packet, so packets go in stream order, with
 * a reset before a jump.
 */
#include "opus_decoder/opus_decoder_wrapper.hpp"

#include "log/log.hpp"

#include <fmt/format.h>
#include <opus/opus.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace kavro {

std::expected<OpusDecoderWrapper, OpusDecoderError> OpusDecoderWrapper::create(
    std::uint16_t channels, std::uint32_t sample_rate) {
    auto& log = log::opus_decoder();
    log.debug("Creating OpusDecoder with channels: {}, sample_rate: {}", channels, sample_rate);
    int error = 0;
    // A rate beyond int cannot be valid; clamping keeps it invalid for libopus.
    auto rate = static_cast<opus_int32>(
        std::min<std::uint32_t>(sample_rate, std::numeric_limits<opus_int32>::max()));
    ::OpusDecoder* handle = opus_decoder_create(rate, channels, &error);
    if (error == OPUS_OK && handle != nullptr) {
        log.debug("Successfully created Opus decoder");
        return OpusDecoderWrapper(handle);
    }
    log.error("Failed to create Opus decoder. Error code: {}, decoder_ptr: {}", error,
              fmt::ptr(handle));
    // No wrapper takes over a state that came with an error code, so it is freed here.
    if (handle != nullptr)
        opus_decoder_destroy(handle);
    return std::unexpected(OpusDecoderError{OpusDecoderError::InitializationFailed{error}});
}

OpusDecoderWrapper::OpusDecoderWrapper(OpusDecoderWrapper&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

OpusDecoderWrapper& OpusDecoderWrapper::operator=(OpusDecoderWrapper&& other) noexcept {
    // Assigning a wrapper to itself must not free the state it keeps; otherwise the old state goes
    // first, or it would leak.
    if (this != &other) {
        destroy();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

OpusDecoderWrapper::~OpusDecoderWrapper() {
    destroy();
}

void OpusDecoderWrapper::destroy() {
    if (handle_ == nullptr)
        return;
    auto& log = log::opus_decoder();
    log.debug("Destroying Opus decoder");
    opus_decoder_destroy(std::exchange(handle_, nullptr));
    log.debug("Opus decoder destroyed successfully");
}

std::expected<std::int32_t, OpusDecoderError> OpusDecoderWrapper::decode(
    std::span<const std::byte> packet, std::span<float> out, std::int32_t frame_size) {
    auto& log = log::opus_decoder();
    log.debug("Decoding Opus packet: data_len={}, frame_size={}, output_capacity={}", packet.size(),
              frame_size, out.size());
    // frame_size counts samples per channel but `out` holds interleaved floats, so the caller must
    // give frame_size times channels: 5760 in stereo needs 11520.
    int result =
        opus_decode_float(handle_, reinterpret_cast<const unsigned char*>(packet.data()),
                          static_cast<opus_int32>(packet.size()), out.data(), frame_size, 0);
    if (result < 0) {
        // The caller decides what a rejected packet means, and logs it.
        log.debug("Opus decoding failed with error code: {}", result);
        return std::unexpected(OpusDecoderError{OpusDecoderError::DecodingFailed{result}});
    }
    log.debug("Successfully decoded {} samples", result);
    // A 20 ms stereo packet at 48 kHz returns 960, with 1920 floats written.
    return result;
}

void OpusDecoderWrapper::reset() {
    auto& log = log::opus_decoder();
    log.debug("Resetting Opus decoder state");
    // Rate and channel count survive the reset, so the same handle goes on decoding.
    opus_decoder_ctl(handle_, OPUS_RESET_STATE);
    log.debug("Opus decoder state reset completed");
}

}  // namespace kavro
