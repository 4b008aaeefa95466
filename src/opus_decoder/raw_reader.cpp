/*
 * Turns length-prefixed records into packets, one per next() call, with offset_ kept in step so
 * that a packet carries its own record's start. Once the end is met, ended_ keeps next() off the
 * input until a restart() succeeds. The offset given there must be a record's start, since the
 * next four bytes are taken as a length.
 */
#include "opus_decoder/raw_reader.hpp"

#include "log/log.hpp"
#include "opus_decoder/opus_headers.hpp"

#include <array>

namespace kavro {

std::expected<std::optional<Packet>, OpusDecoderError> RawPacketReader::next() {
    auto& log = log::opus_decoder();
    if (ended_)
        return std::nullopt;
    std::array<std::byte, 4> prefix{};
    if (auto got = input_.read_exact(prefix); !got) {
        if (got.error() != io::IoErrc::unexpected_eof)
            return std::unexpected(OpusDecoderError{OpusDecoderError::IoError::from(got.error())});
        log.debug("Reached the end of the raw packets");
        ended_ = true;
        return std::nullopt;
    }
    const std::uint32_t length = read_le32(prefix);
    if (length == 0) {
        log.debug("Zero-length packet: the raw packets end here");
        ended_ = true;
        return std::nullopt;
    }
    // Checked before the resize, so a corrupt length cannot demand gigabytes; 4000 itself passes.
    if (length > raw_max_packet_size)
        return std::unexpected(OpusDecoderError{OpusDecoderError::InvalidPacketSize{length}});
    packet_.resize(length);
    if (auto got = input_.read_exact(packet_); !got)
        return std::unexpected(OpusDecoderError{OpusDecoderError::IoError::from(got.error())});
    const std::uint64_t at = offset_;
    // Advanced only after a whole record: a 100-byte packet at 0 moves it to 104.
    offset_ += prefix.size() + length;
    return Packet{.bytes = packet_, .resume_at = at, .page = at};
}

std::expected<void, OpusDecoderError> RawPacketReader::restart(std::uint64_t offset) {
    if (auto sought = input_.seek(offset); !sought)
        return std::unexpected(OpusDecoderError{OpusDecoderError::IoError::from(sought.error())});
    offset_ = offset;
    ended_ = false;
    return {};
}

}  // namespace kavro
