/*
 * Turns a path into an audio source through a table of decoders, picked by the file name alone.
 * choose_route() and open_track() share choose_decoder(), so the route told and the decoder used
 * cannot differ. open_track() opens the file, hands it as a byte stream to the chosen row, and
 * puts that row's prefix before the error of whichever step failed.
 */
#include "player/pipeline.hpp"

#include "ffmpeg_decoder/ffmpeg_decoder.hpp"
#include "io/byte_stream.hpp"
#include "messages/messages.hpp"
#include "opus_decoder/opus_decoder.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace kavro::player {

namespace {

bool has_opus_extension(std::string_view path) {
    // Only the last component counts: for /my.opus/track the name is "track", which has no
    // extension.
    std::string_view name =
        path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    auto dot = name.rfind('.');
    // A dot at index 0 only marks a hidden file: ".opus" has no extension, "a.opus" has one.
    if (dot == std::string_view::npos || dot == 0)
        return false;
    std::string_view extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension))
        return false;
    std::string lower(extension);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "opus";
}

bool any_path(std::string_view) {
    return true;
}

using Opened = std::expected<std::unique_ptr<audio::Source>, std::string>;

Opened open_opus(std::unique_ptr<io::ByteStream> input) {
    auto decoder = opus_decoder(std::move(input));
    if (!decoder)
        return std::unexpected(decoder.error().to_text());
    return std::move(*decoder);
}

Opened open_ffmpeg(std::unique_ptr<io::ByteStream> input) {
    auto source = ffmpeg_decoder::open_ffmpeg_source(std::move(input));
    if (!source)
        return std::unexpected(source.error().to_text());
    return std::move(*source);
}

// The decoders, one row each: the first whose `takes` accepts the path opens it. The file's
// content plays no part in the choice.
struct Decoder {
    Route route;
    bool (*takes)(std::string_view path);
    Opened (*open)(std::unique_ptr<io::ByteStream> input);
    std::string_view open_failure;    // message prefix when the file cannot be opened
    std::string_view decode_failure;  // ... and when the decoder rejects it
};

// Order matters: the row with any_path must stay last. A row after it would never be reached, and
// without it find_if could return end(), which choose_decoder() dereferences unchecked.
constexpr std::array decoders{
    Decoder{Route::Opus, &has_opus_extension, &open_opus, "Failed to open Opus file ",
            "Failed to decode Opus file "},
    Decoder{Route::General, &any_path, &open_ffmpeg, "Failed to open file ",
            "Failed to decode file "},
};

const Decoder& choose_decoder(std::string_view path) {
    // The last row takes every path.
    return *std::ranges::find_if(decoders, [path](const Decoder& d) { return d.takes(path); });
}

}  // namespace

Route choose_route(std::string_view path) {
    return choose_decoder(path).route;
}

Loader::Opened open_track(const std::string& path, std::shared_ptr<io::CancelFlag> cancel) {
    // For messages only; the file is opened by the path's own bytes.
    const std::string shown = lossy_utf8(path);
    const Decoder& decoder = choose_decoder(path);
    // The cancel flag goes to the reader, as the decoders' open functions take nothing but the
    // byte stream.
    auto file = io::FileReader::open(path, std::move(cancel));
    if (!file) {
        return std::unexpected(std::string(decoder.open_failure) + shown + ": " +
                               file.error().message());
    }
    auto source = decoder.open(std::make_unique<io::FileReader>(std::move(*file)));
    if (!source) {
        return std::unexpected(std::string(decoder.decode_failure) + shown + ": " + source.error());
    }
    return std::move(*source);
}

}  // namespace kavro::player
