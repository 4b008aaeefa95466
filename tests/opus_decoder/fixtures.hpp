// Opus test inputs made on the spot with libopus's encoder and libogg's stream writer, a
// reference decode straight through libopus, and a capture of log records. Shared by the
// decoder tests, the self-test tests, the benchmarks and the fuzz corpus writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace kavro::fixtures {

using Bytes = std::vector<std::byte>;
using Packets = std::vector<Bytes>;

Bytes bytes(std::string_view text);

// Packets encoded from a rising tone, a different one per channel (so a channel swap shows),
// `frame_ms` each (2.5 to 60).
Packets encode(int channels, int rate, double seconds, double frame_ms = 20);
// Packets encoded from music-like material: a few harmonics of rising tones, a tremolo tone and
// white noise, fixed seed. libopus's predicted state takes longest to settle on such material.
Packets encode_music(int channels, int rate, double seconds, double frame_ms = 20);
// Packets encoded from `pcm` (interleaved), the last frame filled up with silence.
Packets encode_pcm(int channels, int rate, const std::vector<float>& pcm, double frame_ms = 20);
// The packets repeated `times` times: a long file without a long encode.
Packets repeat(const Packets& packets, std::size_t times);

// Identification header (19 bytes, channel mapping family 0; `output_gain` in Q7.8 dB) and a
// comment header holding `comments` ("NAME=value").
Bytes opus_head(std::uint8_t version, std::uint8_t channels, std::uint32_t input_rate,
                std::uint16_t pre_skip = 312, std::int16_t output_gain = 0);
Bytes opus_tags(const std::vector<std::string>& comments = {});

// Writes the packets of one logical stream as Ogg pages. Granule positions count the 48 kHz
// samples of the audio packets so far, as an encoder writes them (headers count none).
class OggStream {
  public:
    explicit OggStream(int serial);
    ~OggStream();
    OggStream(const OggStream&) = delete;
    OggStream& operator=(const OggStream&) = delete;

    // Adds a packet; with `flush` the page is closed after it. `last` marks end of stream;
    // `granule`, when not negative, replaces the count as the packet's granule position.
    void add(const Bytes& packet, bool flush = false, bool last = false, std::int64_t granule = -1);
    // The pages completed so far (all of them with `flush_all`), appended to `out`.
    void take_pages(Bytes& out, bool flush_all = false);

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::int64_t granule_ = 0;
    std::int64_t packet_no_ = 0;
    bool flush_pending_ = false;
};

// One Ogg stream: the headers (each on its own page), then the packets, several per page;
// `end_granule` (when not negative) is the last packet's granule position.
Bytes ogg_file(const Packets& headers, const Packets& audio, int serial = 1,
               std::int64_t end_granule = -1);
// The usual file: version 1 header for channels/rate with a 312-sample pre-skip, comment
// header, audio.
Bytes ogg_opus(int channels, int rate, const Packets& audio);
// Samples per channel of a packet at 48 kHz (0 when its TOC cannot say).
std::int64_t samples_48k(const Bytes& packet);
// Offset of every page ("OggS" followed by version 0).
std::vector<std::size_t> page_offsets(const Bytes& ogg);

// Raw records: 4-byte little-endian length then the bytes.
void add_raw_record(Bytes& out, std::uint32_t length, const Bytes& payload);
Bytes raw_file(const Packets& packets);

// libopus straight: every packet decoded in order, those it rejects skipped.
std::vector<float> straight_decode(const Packets& packets, int channels, int rate);

// A packet libopus rejects with OPUS_INVALID_PACKET.
Bytes invalid_packet();

// Writes `data` to a file.
void write_file(const std::string& path, const Bytes& data);

// Collects the records of one logger at `level` and above while it lives; the logger's own
// sinks are set aside meanwhile, so a debug capture does not flood the test output.
class LogCapture {
  public:
    LogCapture(spdlog::logger& logger, spdlog::level::level_enum level);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Record {
        spdlog::level::level_enum level;
        std::string text;
    };
    const std::vector<Record>& records() const;
    std::vector<std::string> texts() const;
    std::size_t count(std::string_view text) const;
    std::size_t count_prefix(std::string_view prefix) const;
    void clear();

  private:
    struct Sink;
    spdlog::logger& logger_;
    spdlog::level::level_enum old_level_;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> old_sinks_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace kavro::fixtures
