/*
 * Turns AVERROR codes into the decoder's error values, and those into text. Only the Library kind
 * gets a description, which to_text() returns as it is; the other kinds have wording of their own
 * and keep the code, if any, just for the caller.
 */
#include "ffmpeg_decoder/ffmpeg_error.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <array>

namespace kavro::ffmpeg_decoder {

std::string describe(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    // The result can be ignored: for a code it does not know, av_strerror still writes a generic
    // text.
    av_strerror(code, text.data(), text.size());
    return text.data();
}

FfmpegError library_error(int code) {
    return {FfmpegError::Kind::Library, code, describe(code), {}};
}

FfmpegError unrecognized(int code) {
    return {FfmpegError::Kind::UnrecognizedFormat, code, {}, {}};
}

FfmpegError unsupported(std::string_view demuxer) {
    return {FfmpegError::Kind::UnsupportedFormat, 0, {}, std::string(demuxer)};
}

bool means_unrecognized(int code) {
    return code == AVERROR_INVALIDDATA || code == AVERROR_DEMUXER_NOT_FOUND ||
           code == AVERROR_DECODER_NOT_FOUND;
}

std::string FfmpegError::to_text() const {
    switch (kind) {
        case Kind::UnrecognizedFormat:
            return "Unrecognized format";
        case Kind::UnsupportedFormat:
            return "Unsupported format (" + format + ")";
        case Kind::NoStreams:
            return "No streams";
        case Kind::Library:
            break;
    }
    return description;
}

}  // namespace kavro::ffmpeg_decoder
