/*
 * Passes FFmpeg's log messages to the player logger as debug records, one per callback that leaves
 * any text. A message has to pass both the library's level and the logger's before it is
 * formatted.
 */
#include "ffmpeg_decoder/library_log.hpp"

#include "log/log.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <array>
#include <cstdarg>
#include <mutex>
#include <string_view>

namespace kavro::ffmpeg_decoder {

namespace {

void forward_library_log(void* context, int level, const char* format, va_list args) {
    // Larger numbers mean more detail in FFmpeg, and the library leaves this threshold to the
    // callback, which it calls for every message.
    if (level > av_log_get_level()) {
        return;
    }
    auto& logger = log::player();
    if (!logger.should_log(spdlog::level::debug)) {
        return;
    }
    // The library may split one line over several calls; the prefix state follows the line.
    thread_local int print_prefix = 1;
    std::array<char, 1024> line{};
    av_log_format_line2(context, level, format, args, line.data(), static_cast<int>(line.size()),
                        &print_prefix);
    std::string_view text(line.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    if (!text.empty()) {
        logger.debug("FFmpeg: {}", text);
    }
}

}  // namespace

void install_library_log() {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(&forward_library_log); });
}

}  // namespace kavro::ffmpeg_decoder
