/*
 * Words a failed seek as text, choosing by its kind.
 */
#include "audio/source.hpp"

namespace kavro::audio {

std::string SeekError::to_text() const {
    switch (kind) {
        case Kind::NotSupported:
            return "Source does not support seeking.";
        // `decoder` is left out of the text, so only `detail` can name it.
        case Kind::Decoder:
        case Kind::DecoderFailed:
            return "Error seeking: " + detail;
        case Kind::Other:
            break;
    }
    return detail;
}

}  // namespace kavro::audio
