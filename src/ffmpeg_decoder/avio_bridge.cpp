/*
 * Connects a byte stream to the library's buffered reader: open_avio hands over the stream as the
 * opaque pointer, and the library passes it back to the callbacks whenever it needs bytes, a size
 * or a new offset. Results of zero or more are counts, sizes or offsets; failures are negative
 * codes.
 */
#include "ffmpeg_decoder/avio_bridge.hpp"

#include "ffmpeg_decoder/ffmpeg_error.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <span>
#include <system_error>

namespace kavro::ffmpeg_decoder {

namespace {

constexpr int stream_buffer_size = 64 * 1024;

// Only the system and generic categories are taken to hold errno numbers, so 5 from either becomes
// AVERROR(5). Other errors, and values that are not positive, fall back to EIO, so the result is
// always negative and cannot pass for a byte count.
int to_averror(const std::error_code& ec) {
    if (ec == io::IoErrc::unexpected_eof) {
        return AVERROR_EOF;
    }
    if ((ec.category() == std::system_category() || ec.category() == std::generic_category()) &&
        ec.value() > 0) {
        return AVERROR(ec.value());
    }
    return AVERROR(EIO);
}

int read_input(void* opaque, std::uint8_t* buf, int size) {
    auto* input = static_cast<io::ByteStream*>(opaque);
    try {
        auto got = input->read(
            std::span(reinterpret_cast<std::byte*>(buf), static_cast<std::size_t>(size)));
        if (!got) {
            return to_averror(got.error());
        }
        // A read callback reports the end by code, not by a count of zero.
        if (*got == 0) {
            return AVERROR_EOF;
        }
        return static_cast<int>(*got);
    } catch (const std::exception&) {
        // Unwinding through the C library would be undefined; it gets an error code instead.
        return AVERROR(EIO);
    }
}

std::int64_t seek_input(void* opaque, std::int64_t offset, int whence) {
    auto* input = static_cast<io::ByteStream*>(opaque);
    try {
        // This flag may be combined with whence and would defeat the comparisons below.
        whence &= ~AVSEEK_FORCE;
        // A query only: the stream does not move.
        if (whence == AVSEEK_SIZE) {
            auto size = input->size();
            return size ? static_cast<std::int64_t>(*size) : AVERROR(ENOSYS);
        }
        // With a size of 1000, an offset of -128 gives 872.
        if (whence == SEEK_END) {
            auto size = input->size();
            if (!size) {
                return AVERROR(ENOSYS);
            }
            offset += static_cast<std::int64_t>(*size);
        } else if (whence != SEEK_SET) {
            // The stream has no notion of a current offset; AVIO only asks for absolute ones.
            return AVERROR(EINVAL);
        }
        // Checked before the unsigned cast, which would turn a negative offset into a huge one.
        if (offset < 0) {
            return AVERROR(EINVAL);
        }
        auto moved = input->seek(static_cast<std::uint64_t>(offset));
        if (!moved) {
            return to_averror(moved.error());
        }
        return static_cast<std::int64_t>(*moved);
    } catch (const std::exception&) {
        return AVERROR(EIO);
    }
}

}  // namespace

std::expected<AvioContextPtr, FfmpegError> open_avio(io::ByteStream& input, bool seekable) {
    AvBuffer buffer(static_cast<unsigned char*>(av_malloc(stream_buffer_size)));
    if (!buffer) {
        return std::unexpected(library_error(AVERROR(ENOMEM)));
    }
    AvioContextPtr avio(avio_alloc_context(buffer.get(), stream_buffer_size, 0, &input, &read_input,
                                           nullptr, seekable ? &seek_input : nullptr));
    if (!avio) {
        return std::unexpected(library_error(AVERROR(ENOMEM)));
    }
    // The context owns the buffer from here and AvioFree frees it; releasing earlier would leak it
    // if allocation failed, and not releasing would free it twice.
    buffer.release();
    return avio;
}

}  // namespace kavro::ffmpeg_decoder
