// Routes the library's own log messages (FFmpeg writes to standard error by default, which
// belongs to the host) into debug records of the player logger.
//
// install_library_log may be called from any thread, any number of times; the first call
// installs the callback, which the library then calls from whichever thread it logs on.
#pragma once

namespace kavro::ffmpeg_decoder {

void install_library_log();

}  // namespace kavro::ffmpeg_decoder
