#include "ffmpeg_decoder/format_whitelist.hpp"

#include <algorithm>

namespace kavro::ffmpeg_decoder {

namespace {

std::string join(std::string_view AllowedFormat::*column, std::string_view separator) {
    std::string out;
    for (const AllowedFormat& format : allowed_formats) {
        if (!out.empty()) {
            out += separator;
        }
        out += format.*column;
    }
    return out;
}

}  // namespace

bool is_allowed_format(std::string_view demuxer) {
    return std::ranges::any_of(allowed_formats,
                               [demuxer](const AllowedFormat& f) { return f.demuxer == demuxer; });
}

std::string allowed_format_list() {
    // The library matches each comma-separated part of a demuxer's name against each part of
    // this list, so the compound names stand as they are.
    return join(&AllowedFormat::demuxer, ",");
}

std::string allowed_format_summary() {
    return join(&AllowedFormat::what, ", ");
}

}  // namespace kavro::ffmpeg_decoder
