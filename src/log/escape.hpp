// Keeps one log record on one line: control characters in a record's message are written as
// escapes, so a text from outside (a file path, a close reason) can neither start a forged
// record nor send terminal control sequences to the reader of standard error.
//
// Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace kavro::log {

// Appends `text` to `out` with "\n" for a line feed and "\xNN" (two lower-case hex digits) for
// every other C0 control character and DEL. Everything else, bytes of multi-byte UTF-8
// sequences and backslashes included, is copied unchanged.
void append_escaped(std::string& out, std::string_view text);

std::string escape_controls(std::string_view text);

}  // namespace kavro::log
