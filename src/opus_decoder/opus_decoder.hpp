// The Opus decoder of .opus files: reads a whole Ogg Opus file, or a raw file of 4-byte
// little-endian length-prefixed packets (at most 4000 bytes each), into memory, and serves it
// as an audio source of interleaved float samples decoded by libopus, with seeking by sample
// counting.
//
// Threads: built on the thread that opens the file (the player thread, or the main thread in
// the self-test), then moved whole to its consumer; from then on one thread at a time calls
// read/seek/destruction. Nothing inside is shared or locked.
//
// Errors: construction returns an OpusDecoderError. After construction nothing is returned as
// an error: a packet libopus rejects ends the stream (logged), and seek always succeeds.
//
// The Ogg input is read with OggPacketReader (ogg_reader.hpp), whose header lists what counts as
// a damaged Ogg file; any such damage fails construction as a whole with
// IoError(InvalidData, "Ogg parsing error: ..."), so a damaged file never plays in part.
#pragma once

#include "audio/source.hpp"
#include "io/byte_stream.hpp"
#include "messages/duration.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

struct OpusDecoder;  // libopus's own decoder state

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

// Owns one libopus decoder state.
class OpusDecoderWrapper {
  public:
    // libopus accepts 1 or 2 channels and 8/12/16/24/48 kHz; anything else gives
    // InitializationFailed with libopus's code (0 if it returned no state without a code).
    static std::expected<OpusDecoderWrapper, OpusDecoderError> create(std::uint16_t channels,
                                                                      std::uint32_t sample_rate);

    OpusDecoderWrapper(OpusDecoderWrapper&& other) noexcept;
    OpusDecoderWrapper& operator=(OpusDecoderWrapper&& other) noexcept;
    OpusDecoderWrapper(const OpusDecoderWrapper&) = delete;
    OpusDecoderWrapper& operator=(const OpusDecoderWrapper&) = delete;
    ~OpusDecoderWrapper();

    // Decodes one packet into `out` (room for frame_size samples per channel, no FEC) and
    // returns the samples per channel, or DecodingFailed with libopus's negative code. An empty
    // packet goes to libopus as it is (libopus then conceals a lost packet).
    std::expected<std::int32_t, OpusDecoderError> decode(std::span<const std::byte> packet,
                                                         std::span<float> out,
                                                         std::int32_t frame_size);
    // Back to the state of a fresh decoder (OPUS_RESET_STATE); the result is not examined.
    void reset();

  private:
    explicit OpusDecoderWrapper(::OpusDecoder* handle) : handle_(handle) {}
    void destroy();

    ::OpusDecoder* handle_ = nullptr;
};

// Every audio packet of the input in one contiguous byte buffer, with the end offset of each
// packet in a table: two allocations for the whole file instead of one per packet.
class PacketSource {
  public:
    std::size_t size() const { return ends_.size(); }
    std::span<const std::byte> packet(std::size_t index) const;
    std::size_t total_bytes() const { return bytes_.size(); }

    // The input's size bounds the packet bytes; reserving it up front avoids the copies of a
    // growing buffer. Capacity that is never written costs address space, not resident memory.
    void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
    void push(std::span<const std::byte> packet);
    // Appends `size` bytes at the end and returns them for the caller to fill; commit() makes
    // them a packet, discard_open() takes them back.
    std::span<std::byte> open(std::size_t size);
    void commit();
    void discard_open();

    std::size_t next_index = 0;

  private:
    std::vector<std::byte> bytes_;
    std::vector<std::size_t> ends_;
};

class OpusDecoder final : public audio::Source {
  public:
    // Samples per channel of room given to libopus: 120 ms at 48 kHz, the longest packet.
    static constexpr std::int32_t max_frame_size = 5760;
    static constexpr std::size_t raw_max_packet_size = 4000;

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
    OpusDecoder(Key, PacketSource packets, OpusDecoderWrapper decoder, std::uint16_t channels,
                std::uint32_t sample_rate);
    OpusDecoder(const OpusDecoder&) = delete;
    OpusDecoder& operator=(const OpusDecoder&) = delete;
    // Logs the statistics.
    ~OpusDecoder() override;

    std::size_t read(std::span<float> out) override;
    std::uint16_t channels() const override { return channels_; }
    std::uint32_t sample_rate() const override { return sample_rate_; }
    std::optional<Duration> total_duration() const override { return std::nullopt; }
    // Always succeeds; the end of the stream during a seek is logged, and leaves the stream
    // ended. The target is rounded down to a whole frame and measured from the samples handed
    // out so far.
    std::expected<void, audio::SeekError> seek(Duration position) override;

    // One sample; the same sequence as read().
    std::optional<float> next_sample();

    struct Stats {
        std::size_t packet_count;
        std::uint64_t packets_read;
        std::uint64_t samples_decoded;  // produced by libopus, handed out or not
        std::uint64_t total_bytes_read;
        std::uint64_t position;  // samples handed out since the start (or the last reset)
        bool ended;
    };
    Stats stats() const;

  private:
    std::size_t buffered() const { return buffer_len_ - buffer_pos_; }
    std::uint64_t position() const { return samples_decoded_ - buffered(); }
    // Hands out n buffered samples: moves buffer_pos_ and logs the buffer progress lines.
    void advance(std::size_t n);
    // Decodes packets until samples are buffered; false once the stream has ended.
    bool refill();
    void restart();

    // Destroyed in reverse: packets, then the libopus state, then the sample buffer.
    std::vector<float> buffer_;  // decode output area, reused for every packet
    std::size_t buffer_len_ = 0;
    std::size_t buffer_pos_ = 0;
    OpusDecoderWrapper decoder_;
    PacketSource packets_;
    std::uint64_t packets_read_ = 0;
    std::uint64_t samples_decoded_ = 0;
    std::uint64_t total_bytes_read_ = 0;
    std::uint32_t sample_rate_;
    std::uint16_t channels_;
    bool ended_ = false;
};

// OpusDecoder::create with log records around it; the playback pipeline's entry.
std::expected<std::unique_ptr<OpusDecoder>, OpusDecoderError> opus_decoder(
    std::unique_ptr<io::ByteStream> input);

}  // namespace kavro
