// The general decoder: builds an audio source from a byte stream with FFmpeg (libavformat,
// libavcodec, libswresample), recognising container and codec from the content alone. Only the
// demuxers of format_whitelist.hpp are used, and the library opens nothing besides the stream it
// is given: a playlist or a file that names other files plays none of them.
//
// Threads: open_ffmpeg_source runs on the caller's thread (for a track, the loader's open
// thread, kavro-open); the source it returns is then moved to the sink and used from its decode
// thread (kavro-decode), one call at a time.
// Errors: opening returns an FfmpegError; reading never fails: damaged packets are skipped, and
// the stream ends at the end of the input, at a read error, or after 100 undecodable packets in
// a row (with a warning naming the library's error); seeking returns an audio::SeekError naming
// "FFmpeg", of kind Decoder for an input read as a stream, DecoderFailed for a seek the library
// could not carry out even from an earlier frame.
#pragma once

#include "audio/source.hpp"
#include "io/byte_stream.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::ffmpeg_decoder {

// The name under which seek errors of this decoder are reported.
inline constexpr std::string_view decoder_name = "FFmpeg";

struct FfmpegError {
    enum class Kind {
        UnrecognizedFormat,  // no demuxer recognised the content, or no decoder fits its codec
        UnsupportedFormat,   // a demuxer recognised it that is not on the whitelist
        NoStreams,           // the container holds no audio stream
        Library,             // anything else: read, malformed-data, resource failures
    };
    Kind kind = Kind::Library;
    int code = 0;             // the library's error code (an AVERROR value), 0 when none
    std::string description;  // Library only: the library's own description of `code`
    std::string format;       // UnsupportedFormat only: the demuxer's name, e.g. "hls"

    // "Unrecognized format", "Unsupported format (<format>)", "No streams", or the description.
    std::string to_text() const;
};

// Opens a source over `input` (in production a buffered io::FileReader positioned at the start)
// through a 64 KiB stream buffer. The best audio stream of the container is decoded to
// interleaved float at its own rate and channel count. An input whose seek fails at open time is
// read as a non-seekable stream; seeking in the resulting source then reports a SeekError.
std::expected<std::unique_ptr<audio::Source>, FfmpegError> open_ffmpeg_source(
    std::unique_ptr<io::ByteStream> input);

}  // namespace kavro::ffmpeg_decoder
