// The Opus decoder of .opus files: reads a whole Ogg Opus file, or a raw file of 4-byte
// little-endian length-prefixed packets (at most 4000 bytes each), into memory, and serves it
// as an audio source of interleaved float samples decoded by libopus. A seek finds the packet
// that holds its target in the packets' time table and decodes from a little before it.
//
// An Ogg file plays as its granule positions say: the identification header's pre-skip (the
// encoder's warm-up) is dropped at the start and the padding beyond the last page's granule
// position at the end, so positions, seeks and the length count from the first real sample.
// A raw file has neither and plays every sample it decodes to.
//
// Threads: built on the thread that opens the file (the player thread, or the main thread in
// the self-test), then moved whole to its consumer; from then on one thread at a time calls
// read/seek/destruction. Nothing inside is shared or locked.
//
// Errors: construction returns an OpusDecoderError. After construction nothing is returned as
// an error: packets libopus rejects are skipped (one warning per run of them, naming the file,
// the position and how many), and seek always succeeds.
//
// The Ogg input is read with OggPacketReader (ogg_reader.hpp), whose error lists what counts as
// a damaged Ogg file; any such damage fails construction as a whole with
// IoError(InvalidData, "Ogg parsing error: ..."), so a damaged file never plays in part.
//
// The parts live next to this file: the error type (opus_decoder_error.hpp), the libopus owner
// (opus_decoder_wrapper.hpp), the packets and their time table (packet_source.hpp) and the
// reading of a file into them (packet_extraction.hpp).
#pragma once

#include "audio/source.hpp"
#include "io/byte_stream.hpp"
#include "messages/duration.hpp"
#include "opus_decoder/opus_decoder_error.hpp"
#include "opus_decoder/opus_decoder_wrapper.hpp"
#include "opus_decoder/packet_source.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kavro {

class OpusDecoder final : public audio::Source {
  public:
    // `end` of a stream whose end is not known in advance.
    static constexpr std::uint64_t unknown_end = std::numeric_limits<std::uint64_t>::max();
    // Samples per channel of room given to libopus: 120 ms at 48 kHz, the longest packet.
    static constexpr std::int32_t max_frame_size = 5760;
    // Decoding after a seek starts this long before the packet that holds the target, so that
    // libopus's predicted state (the band energies above all) has converged by then. Measured on
    // tones with noise, 20 ms CELT packets: 80 ms leave the first 100 ms after landing at 24 dB
    // signal-to-difference against a decode from the first packet, 240 ms give 72 dB.
    static constexpr std::uint32_t preroll_ms = 240;

    // Reads the whole input into memory and creates the libopus state. The input is destroyed
    // before this returns, on every path.
    static std::expected<std::unique_ptr<OpusDecoder>, OpusDecoderError> create(
        std::unique_ptr<io::ByteStream> input);

    // (channels, rate used) from an identification header: nullopt when shorter than 19 bytes,
    // not "OpusHead", or a version other than 1 (logged as a warning). A rate other than
    // 8000/12000/16000/24000/48000 gives 48000.
    static std::optional<std::pair<std::uint16_t, std::uint32_t>> parse_opus_header(
        std::span<const std::byte> packet);

    // Only create() can name the key; the constructor is public for std::make_unique.
    class Key {
        friend class OpusDecoder;
        Key() = default;
    };
    // `head` and `end`: samples per channel of the decode, from its first packet, where the
    // stream begins and ends.
    OpusDecoder(Key, PacketSource packets, OpusDecoderWrapper decoder, std::uint16_t channels,
                std::uint32_t sample_rate, std::uint64_t head, std::uint64_t end, std::string name);
    OpusDecoder(const OpusDecoder&) = delete;
    OpusDecoder& operator=(const OpusDecoder&) = delete;
    // Logs the statistics.
    ~OpusDecoder() override;

    std::size_t read(std::span<float> out) override;
    std::uint16_t channels() const override { return channels_; }
    std::uint32_t sample_rate() const override { return sample_rate_; }
    // Known at open: the table's length after trimming. Unknown only when a packet's duration
    // cannot be read from its TOC, since libopus may then count otherwise.
    std::optional<Duration> total_duration() const override { return duration_; }
    // An Ogg file's header output gain and R128 gains; the samples read() returns are without
    // them (the sink applies every gain), as libopus decodes with its own gain left at 0.
    audio::Loudness loudness() const override { return loudness_; }
    // Always succeeds; the end of the stream during a seek is logged, and leaves the stream
    // ended. The target is rounded down to a whole frame and measured from the first sample
    // after the pre-skip; the stream lands on it exactly, or at the end when it lies beyond. The
    // cost does not depend on the distance: at most the pre-roll and one packet are decoded, unless
    // the target lies beyond a packet whose duration the table could not read, from which on the
    // decoder counts its way.
    std::expected<void, audio::SeekError> seek(Duration position) override;

    // One sample; the same sequence as read().
    std::optional<float> next_sample();

    struct Stats {
        std::size_t packet_count;
        std::uint64_t packets_read;
        std::uint64_t samples_decoded;  // produced by libopus, handed out or not
        std::uint64_t total_bytes_read;
        std::uint64_t position;  // samples from the start of the stream (after the pre-skip)
        bool ended;
    };
    Stats stats() const;

  private:
    std::size_t buffered() const { return buffer_len_ - buffer_pos_; }
    // Samples of the decode from its first packet, pre-skip included, up to the next one out.
    std::uint64_t position() const { return buffer_start_ + buffer_pos_; }
    // The same counted from the first sample after the pre-skip, as the stream's users count.
    std::uint64_t out_position() const { return position() > head_ ? position() - head_ : 0; }
    // Hands out n buffered samples: moves buffer_pos_ and logs the buffer progress lines.
    void advance(std::size_t n);
    // Decodes packets until samples are buffered; false once the stream has ended.
    bool refill();
    // Takes the next packet and decodes it into the buffer (nothing when libopus rejects it);
    // false (and ended) when there is none.
    bool decode_next();
    // Logs the run of rejected packets that just ended, if any.
    void report_damage();
    // Hands out (and drops) samples until the position reaches `target`; false if the stream
    // ends first.
    bool skip_to(std::uint64_t target);
    // Resets libopus and decodes packets [first, holder) without handing anything out, so that
    // the decoder stands at the start of `holder` with a converged state.
    void jump(std::size_t first, std::size_t holder);

    // Destroyed in reverse: packets, then the libopus state, then the sample buffer.
    std::vector<float> buffer_;   // decode output area, reused for every packet
    std::size_t buffer_len_ = 0;  // cut at end_
    std::size_t buffer_pos_ = 0;
    std::uint64_t buffer_start_ = 0;  // position of buffer_[0] in the decode
    OpusDecoderWrapper decoder_;
    PacketSource packets_;
    std::uint64_t packets_read_ = 0;
    std::uint64_t samples_decoded_ = 0;
    std::uint64_t total_bytes_read_ = 0;
    std::uint64_t head_;  // interleaved samples of the pre-skip
    std::uint64_t end_;   // interleaved samples up to the end of the stream, pre-skip included
    std::optional<Duration> duration_;
    audio::Loudness loudness_;
    std::string name_;  // the input's, for log records
    // The run of rejected packets in progress: how many, where it began, the first one's error.
    std::uint64_t damaged_run_ = 0;
    std::uint64_t damage_at_ = 0;
    std::string damage_error_;
    std::uint32_t sample_rate_;
    std::uint16_t channels_;
    bool ended_ = false;
};

// OpusDecoder::create with log records around it; the playback pipeline's entry.
std::expected<std::unique_ptr<OpusDecoder>, OpusDecoderError> opus_decoder(
    std::unique_ptr<io::ByteStream> input);

}  // namespace kavro
