// The Opus decoder of .opus files: reads an Ogg Opus file, or a raw file of 4-byte
// little-endian length-prefixed packets (at most 4000 bytes each), and serves it as an audio
// source of interleaved float samples decoded by libopus. Packets are read on demand as it
// plays (packet_feed.hpp); what stays in memory is an index of resume points, 32 bytes per
// second of audio at most. A seek restarts reading at the last point well before its target,
// times the packets from there by their TOC bytes, and decodes from a little before the packet
// that holds the target.
//
// An Ogg file plays as its granule positions say: the identification header's pre-skip (the
// encoder's warm-up) is dropped at the start and the padding beyond the last page's granule
// position at the end, so positions, seeks and the length count from the first real sample.
// A raw file has neither and plays every sample it decodes to.
//
// A file that can seek is scanned whole at open (every page checked, every packet timed), so
// that its length is known and a damaged file never plays in part. An input that cannot seek
// (a FIFO) plays from start to end as it arrives: its configuration comes from the headers
// before its first audio packet, its length is not known in advance (the end trimming still
// applies), a seek forwards times its way there, and one backwards fails with NotSupported.
//
// Threads: built on the thread that opens the file (for a track, the loader's open thread,
// kavro-open; the main thread in the self-test), then moved whole to its consumer (the sink's
// decode thread, kavro-decode); from then on one thread at a time calls read/seek/destruction,
// and interrupt() may come from any thread.
//
// Errors: construction returns an OpusDecoderError. After construction, packets libopus rejects
// are skipped (one warning per run of them, naming the file, the position and how many). An
// input that fails while it plays (a read error, a file cut or changed since it was opened,
// damage in an input that cannot seek) ends the stream with a warning that says where and why;
// a seek that meets such a failure returns it as SeekError::Kind::Other, and the stream ends.
//
// The Ogg input is read with OggPacketReader (ogg_reader.hpp), whose error lists what counts as
// a damaged Ogg file; such damage found at open fails construction with
// IoError(InvalidData, "Ogg parsing error: ...").
//
// The parts live next to this file: the error type (opus_decoder_error.hpp), the libopus owner
// (opus_decoder_wrapper.hpp), the two containers (packet_reader.hpp), the headers
// (opus_headers.hpp), the opening scan (file_scan.hpp), the packet counts and the index
// (packet_timeline.hpp, packet_index.hpp) and the feed that reads packets as they are needed
// (packet_feed.hpp).
#pragma once

#include "audio/source.hpp"
#include "io/byte_stream.hpp"
#include "messages/duration.hpp"
#include "opus_decoder/opus_decoder_error.hpp"
#include "opus_decoder/opus_decoder_wrapper.hpp"
#include "opus_decoder/packet_feed.hpp"

#include <atomic>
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

    // Scans the input (a file that can seek whole, else its headers) and creates the libopus
    // state; the decoder keeps the input and reads it as it plays. On failure the input is
    // destroyed before this returns.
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
    OpusDecoder(Key, PacketFeed feed, OpusDecoderWrapper decoder, std::uint16_t channels,
                std::uint32_t sample_rate, std::uint64_t head, std::uint64_t end, std::string name);
    OpusDecoder(const OpusDecoder&) = delete;
    OpusDecoder& operator=(const OpusDecoder&) = delete;
    // Logs the statistics.
    ~OpusDecoder() override;

    std::size_t read(std::span<float> out) override;
    std::uint16_t channels() const override { return channels_; }
    std::uint32_t sample_rate() const override { return sample_rate_; }
    // Known at open for a file that can seek: its packets' length after trimming. Unknown when a
    // packet's duration cannot be read from its TOC, since libopus may then count otherwise,
    // and for an input that cannot seek.
    std::optional<Duration> total_duration() const override { return duration_; }
    // An Ogg file's header output gain and R128 gains; the samples read() returns are without
    // them (the sink applies every gain), as libopus decodes with its own gain left at 0.
    audio::Loudness loudness() const override { return loudness_; }
    // The target is rounded down to a whole frame and measured from the first sample after the
    // pre-skip; the stream lands on it exactly, or at the end when it lies beyond (logged, and
    // the stream stays ended). The cost does not depend on the distance: about a second of
    // packets is read and timed, and the pre-roll and one packet decoded, unless the target lies
    // beyond a packet whose duration cannot be read, from which on the decoder counts its way.
    // Fails with NotSupported backwards in an input that cannot seek, and with Other when the
    // input fails (the stream then ends).
    std::expected<void, audio::SeekError> seek(Duration position) override;
    // Abandons the input, so that a read waiting on it (a stalled FIFO) gives up.
    void interrupt() noexcept override;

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
    // An input that cannot seek knows where it ends once it has read its end, before its last
    // page plays: takes that end, and says whether it did.
    bool learn_end();
    // Ends the stream; false, for decode_next.
    bool finish();
    // Logs why the input stopped giving packets (a warning, unless it was abandoned).
    void report_read_failure(const OpusDecoderError& error);
    // Logs the run of rejected packets that just ended, if any.
    void report_damage();
    // Hands out (and drops) samples until the position reaches `target`; false if the stream
    // ends first.
    bool skip_to(std::uint64_t target);
    // Resets libopus and decodes the packets from where the feed stands up to the landing's
    // holder without handing anything out, so that the decoder stands at the start of the holder
    // with a converged state.
    void jump(const PacketFeed::Landing& landing);

    // Destroyed in reverse: the feed (and the input), then the libopus state, then the buffer.
    std::vector<float> buffer_;   // decode output area, reused for every packet
    std::size_t buffer_len_ = 0;  // cut at end_
    std::size_t buffer_pos_ = 0;
    std::uint64_t buffer_start_ = 0;  // position of buffer_[0] in the decode
    OpusDecoderWrapper decoder_;
    PacketFeed feed_;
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
    std::atomic<bool> interrupted_{false};
};

// OpusDecoder::create with log records around it; the playback pipeline's entry.
std::expected<std::unique_ptr<OpusDecoder>, OpusDecoderError> opus_decoder(
    std::unique_ptr<io::ByteStream> input);

}  // namespace kavro
