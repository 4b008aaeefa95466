// A decoded audio stream that the sink plays: interleaved 32-bit float samples at a fixed channel
// count and rate. Knows nothing of files or codecs; decoders implement it.
//
// Threads: a source is built on one thread (for a track, the loader's open thread) and then
// moved to the sink; from then on every call
// (read, seek, destruction) comes from its decode thread, one at a time, except interrupt(),
// which may come from any thread at any time. No method throws; seek reports failure as a
// SeekError value.
#pragma once

#include "audio/loudness.hpp"
#include "messages/duration.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace kavro::audio {

struct SeekError {
    enum class Kind {
        NotSupported,   // the source cannot seek at all
        Decoder,        // the general decoder cannot seek in this input; `decoder` names it
        DecoderFailed,  // the general decoder tried and could not; `detail` says why
        Other,          // anything else; `detail` is the debug form
    };
    Kind kind = Kind::Other;
    std::string decoder;  // Decoder and DecoderFailed only: "FFmpeg"
    std::string detail;   // what went wrong in the decoder, or the debug form for Other

    // "Error seeking: <detail>" for Decoder and DecoderFailed, "Source does not support
    // seeking." for NotSupported, the detail for Other.
    std::string to_text() const;
};

class Source {
  public:
    virtual ~Source() = default;

    // Fills `out` from the start with up to out.size() interleaved samples and returns how many
    // it wrote. Fewer than asked only at the end of the stream; 0 means the stream has ended
    // (every later call returns 0 too, until a seek makes samples available again).
    // `out.size()` is always a multiple of channels().
    virtual std::size_t read(std::span<float> out) = 0;

    virtual std::uint16_t channels() const = 0;
    virtual std::uint32_t sample_rate() const = 0;
    // Total length when the stream knows it.
    virtual std::optional<Duration> total_duration() const = 0;
    // The gain the format prescribes and the normalisation tags, as read when it was opened.
    virtual Loudness loudness() const { return {}; }

    // Moves to `position` from the start of the stream. After success the next read() returns
    // the samples from that position on (or nothing, past the end).
    virtual std::expected<void, SeekError> seek(Duration position) = 0;

    // Asks a read() or seek() running on another thread to give up as soon as it can: the
    // source is being abandoned and its remaining output no longer matters. Any thread; must
    // not block. A source whose reads never block may ignore it.
    virtual void interrupt() noexcept {}
};

}  // namespace kavro::audio
