// The bridge by which the library's demuxers read our byte streams: an AVIOContext whose read
// and seek callbacks call an io::ByteStream and turn its errors (and any exception) into AVERROR
// codes, since nothing may unwind through the C library.
//
// Called from FfmpegSource::open on the caller's thread; the callbacks then run on whichever
// thread uses the source. The context refers to `input` without owning it: the caller keeps the
// stream alive for as long as the context. Fails only when memory runs out.
#pragma once

#include "ffmpeg_decoder/av_handles.hpp"
#include "ffmpeg_decoder/ffmpeg_decoder.hpp"
#include "io/byte_stream.hpp"

#include <expected>

namespace kavro::ffmpeg_decoder {

// A context with a 64 KiB buffer over `input`; without `seekable` it has no seek callback, and
// the demuxers read the input as a pipe.
std::expected<AvioContextPtr, FfmpegError> open_avio(io::ByteStream& input, bool seekable);

}  // namespace kavro::ffmpeg_decoder
