// The Opus self-test behind --test-opus: builds the decoder for one file, reads, seeks forwards
// and backwards, reads again, and logs each step under the test_opus target. Nothing is played.
//
// Threads: runs on the main thread, once logging is configured and before the player or the
// server starts (only the logging's own threads run beside it).
//
// Errors: only opening the file and building the decoder fail the test; a seek error is logged
// and the test goes on.
#pragma once

#include "opus_decoder/opus_decoder.hpp"

#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace kavro {

struct TestOpusError {
    // The file could not be opened, or the decoder could not be built from it.
    std::variant<std::error_code, OpusDecoderError> cause;

    // The operating system's description, or the decoder error's display text.
    std::string to_text() const;
};

std::expected<void, TestOpusError> test_opus_playback(const std::string& path);

}  // namespace kavro
