// Hands the decoder the audio packets of one Opus file in order, read on demand from the input,
// and finds where a seek must start decoding. Nothing of the file is held but the packets a
// seek or the end trimming looks ahead at (a page's worth, or the pre-roll and one packet), so
// memory does not grow with the file's length beyond its index of resume points.
//
// A file that can seek was scanned whole at open: the feed knows its packet count and index,
// and a seek restarts the reader at the last resume point well before the target, then times
// the packets from there by their TOC bytes until it finds the one that holds the target. An
// input that cannot seek (a FIFO) is read forwards only: the timeline grows as it plays, a seek
// forwards times its way ahead the same way, and a seek backwards is the caller's to refuse.
//
// Threads: built on the thread that opens the file, then used by the decoder's one thread;
// cancel() from any thread.
//
// Errors: next() and locate() return the reader's OpusDecoderError, or IoError(UnexpectedEof,
// "the file is shorter than when it was opened: ...") when a file that can seek ends before the
// packets its scan counted; a failure stands until a seek restarts the reader.
#pragma once

#include "io/byte_stream.hpp"
#include "opus_decoder/opus_decoder_error.hpp"
#include "opus_decoder/packet_reader.hpp"
#include "opus_decoder/packet_timeline.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kavro {

class PacketFeed {
  public:
    struct Next {
        std::span<const std::byte> bytes;  // valid until the next call
        // Per channel at the decoding rate, from the TOC; nullopt when it cannot be read.
        std::optional<std::uint64_t> samples;
    };
    // Of the next packet to be handed out: its number, and the samples (at the decoding rate,
    // an untimed packet counting 0) and bytes of the packets before it.
    struct Position {
        std::uint64_t packet = 0;
        std::uint64_t samples = 0;
        std::uint64_t bytes = 0;
    };
    struct Landing {
        std::uint64_t holder = 0;  // the packet that holds the goal; the packet count past the end
        std::uint64_t first = 0;   // where decoding starts, the pre-roll before it
        // The feed moved: it stands at `first`, or at the end when the goal lies past it.
        // Otherwise it reads on from where it stood, which is no further from the goal.
        bool jump = false;
    };

    // A file that can seek: `timeline` is the whole file's, and `reader` stands at its first
    // resume point. One that cannot: `timeline` holds the packets the scan read, the last of
    // them `first_audio`, and `reader` stands after it. The reader reads `input`.
    PacketFeed(std::unique_ptr<io::ByteStream> input, std::unique_ptr<PacketReader> reader,
               PacketTimeline timeline, std::uint32_t rate, bool seekable,
               std::optional<HeldPacket> first_audio);

    // The next audio packet, nullopt at the end.
    std::expected<std::optional<Next>, OpusDecoderError> next();
    // Whether next() is known to give nothing more, without reading.
    bool exhausted() const;
    // Finds the packet that holds sample `goal` (per channel, at the decoding rate), stopping at
    // the first packet that cannot be timed, and the last packet that starts at least `preroll`
    // samples before it. With `from_here` the feed reads on from where it stands when that is
    // no further; without, it always moves (and must be able to seek).
    std::expected<Landing, OpusDecoderError> locate(std::uint64_t goal, std::uint64_t preroll,
                                                    bool from_here);

    const Position& position() const { return position_; }
    // Audio packets in the file, or read so far from an input that cannot seek.
    std::uint64_t packets() const { return timeline_.packets(); }
    bool seekable() const { return seekable_; }
    // An input that cannot seek, once it has ended and every packet was timed: where the
    // stream ends (samples per channel at the decoding rate), its end trimming applied.
    std::optional<std::uint64_t> end() const;
    // Abandons the input: a read waiting on it gives up.
    void cancel() noexcept { input_->cancel(); }

  private:
    struct Held {
        std::vector<std::byte> bytes;
        std::optional<std::uint64_t> samples;
        std::uint64_t page = 0;
    };

    std::uint64_t at_rate(std::uint64_t samples_48k) const { return samples_48k * rate_ / 48000; }
    // Reads one more audio packet into pending_: false at the end of the packets.
    std::expected<bool, OpusDecoderError> fill();
    std::expected<void, OpusDecoderError> restart_at(const ResumePoint& point);
    // Moves position_ past `packet`, the next one.
    void advance_past(const Held& packet);
    // Passes over the first pending packet without handing it out.
    void drop_front();

    // Declared before the reader, which reads it.
    std::unique_ptr<io::ByteStream> input_;
    std::unique_ptr<PacketReader> reader_;
    PacketTimeline timeline_;
    std::deque<Held> pending_;  // read, not handed out: the next ones after position_
    Held current_;              // the one handed out last
    Position position_;
    std::optional<OpusDecoderError> failed_;
    std::uint32_t rate_;
    bool seekable_;
    bool reader_ended_ = false;
};

}  // namespace kavro
