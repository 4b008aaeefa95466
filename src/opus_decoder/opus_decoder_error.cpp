/*
 * Builds error values from system error codes and renders them as text in two forms, a sentence
 * for people and a compact one that names the alternative held. Both renderings go through
 * std::visit with one overload for each alternative, so a new alternative in the variant does not
 * compile until both visitors handle it.
 */
#include "opus_decoder/opus_decoder_error.hpp"

#include "io/byte_stream.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace kavro {

OpusDecoderError::IoError OpusDecoderError::IoError::from(std::error_code error) {
    // InvalidData never comes from here; Ogg extraction sets that kind itself for parse errors.
    Kind kind = error == io::IoErrc::unexpected_eof ? Kind::UnexpectedEof : Kind::Other;
    return {kind, error.message()};
}

std::string OpusDecoderError::to_text() const {
    struct Visitor {
        std::string operator()(const InitializationFailed& e) const {
            return fmt::format("Opus decoder initialization failed with code: {}", e.code);
        }
        std::string operator()(const IoError& e) const { return "IO error: " + e.text; }
        std::string operator()(const InvalidPacketSize& e) const {
            return fmt::format("Invalid packet size: {}", e.size);
        }
        std::string operator()(const DecodingFailed& e) const {
            return fmt::format("Opus decoding failed with code: {}", e.code);
        }
    };
    return std::visit(Visitor{}, value);
}

std::string OpusDecoderError::debug_text() const {
    struct Visitor {
        std::string operator()(const InitializationFailed& e) const {
            return fmt::format("InitializationFailed({})", e.code);
        }
        std::string operator()(const IoError& e) const {
            // Indexed by the numeric value of Kind, so the order must follow the enum's
            // declaration: InvalidData is 1 and picks the second name. A new Kind needs its name
            // here too.
            constexpr std::array<std::string_view, 3> kinds{"UnexpectedEof", "InvalidData",
                                                            "Other"};
            return fmt::format("IoError({}: {})", kinds[static_cast<std::size_t>(e.kind)], e.text);
        }
        std::string operator()(const InvalidPacketSize& e) const {
            return fmt::format("InvalidPacketSize({})", e.size);
        }
        std::string operator()(const DecodingFailed& e) const {
            return fmt::format("DecodingFailed({})", e.code);
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace kavro
