// The error type of the Opus decoder: what construction returns when a file cannot be read or
// libopus refuses its configuration, and what a rejected packet is logged as.
//
// Threads: a plain value, used by whichever thread holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

namespace kavro {

struct OpusDecoderError {
    struct InitializationFailed {
        std::int32_t code;
        friend bool operator==(const InitializationFailed&, const InitializationFailed&) = default;
    };
    struct IoError {
        enum class Kind { UnexpectedEof, InvalidData, Other };
        Kind kind;
        std::string text;

        // The kind follows the error: the byte stream's unexpected_eof, else Other.
        static IoError from(std::error_code error);
        friend bool operator==(const IoError&, const IoError&) = default;
    };
    struct InvalidPacketSize {
        std::size_t size;
        friend bool operator==(const InvalidPacketSize&, const InvalidPacketSize&) = default;
    };
    struct DecodingFailed {
        std::int32_t code;
        friend bool operator==(const DecodingFailed&, const DecodingFailed&) = default;
    };

    std::variant<InitializationFailed, IoError, InvalidPacketSize, DecodingFailed> value;

    // "Opus decoder initialization failed with code: -1", "IO error: <text>",
    // "Invalid packet size: 4001", "Opus decoding failed with code: -4".
    std::string to_text() const;
    // "InitializationFailed(-1)", "IoError(InvalidData: <text>)", "InvalidPacketSize(4001)",
    // "DecodingFailed(-4)".
    std::string debug_text() const;

    friend bool operator==(const OpusDecoderError&, const OpusDecoderError&) = default;
};

}  // namespace kavro
