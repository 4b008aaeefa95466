// Building FfmpegError values from the library's error codes. Internal to kavro_ffmpeg_decoder;
// any thread.
#pragma once

#include "ffmpeg_decoder/ffmpeg_decoder.hpp"

#include <string>
#include <string_view>

namespace kavro::ffmpeg_decoder {

// The library's own description of an AVERROR code.
std::string describe(int code);

// Kind Library, with the description of `code`.
FfmpegError library_error(int code);
// Kind UnrecognizedFormat.
FfmpegError unrecognized(int code);
// Kind UnsupportedFormat, naming the demuxer that recognised the content.
FfmpegError unsupported(std::string_view demuxer);

// Codes by which the library says that nothing it has fits the content.
bool means_unrecognized(int code);

}  // namespace kavro::ffmpeg_decoder
