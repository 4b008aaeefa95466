/*
 * Escapes control characters in log text, copying a message without any in a single append.
 * append_escaped adds to what the caller's string already holds; escape_controls starts from an
 * empty one.
 */
#include "log/escape.hpp"

#include <algorithm>

namespace kavro::log {

namespace {

bool is_control(char c) {
    // Where char is signed, UTF-8 bytes are negative and would pass as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    // Nearly every message is plain text: one scan, one append.
    if (std::ranges::none_of(text, is_control)) {
        out.append(text);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    for (char c : text) {
        if (!is_control(c)) {
            out.push_back(c);
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            const auto byte = static_cast<unsigned char>(c);
            // Each half of the byte picks a digit: 0x1b gives 1 and 11, written as \x1b.
            out.append({'\\', 'x', hex[byte >> 4], hex[byte & 0x0f]});
        }
    }
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

}  // namespace kavro::log
