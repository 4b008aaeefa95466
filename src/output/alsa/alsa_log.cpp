/*
 * Formats alsa-lib's printf-style complaints into debug records, once route_alsa_errors_to_log()
 * has installed the handler.
 */
#include "output/alsa/alsa_log.hpp"

#include "log/log.hpp"

#include <alsa/asoundlib.h>

#include <array>
#include <cstdarg>
#include <cstdio>

namespace kavro::output {
namespace {

void alsa_error_handler(const char* file, int line, const char* function, int err, const char* fmt,
                        ...) {
    auto& logger = log::player();
    // Tested first, so that no formatting is done for a record the logger would drop.
    if (!logger.should_log(spdlog::level::debug)) {
        return;
    }
    std::array<char, 512> text{};
    va_list args;
    va_start(args, fmt);
    // Cuts a longer message at 511 characters and still terminates it, so text.data() stays a
    // valid string.
    std::vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);
    if (err != 0) {
        logger.debug("alsa-lib {}:{} ({}) {}: {}", file ? file : "?", line,
                     function ? function : "?", text.data(), snd_strerror(err));
    } else {
        logger.debug("alsa-lib {}:{} ({}) {}", file ? file : "?", line, function ? function : "?",
                     text.data());
    }
}

}  // namespace

void route_alsa_errors_to_log() {
    snd_lib_error_set_handler(&alsa_error_handler);
}

}  // namespace kavro::output
