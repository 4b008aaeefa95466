#include "opus_decoder/packet_extraction.hpp"

#include "log/log.hpp"
#include "messages/messages.hpp"
#include "opus_decoder/ogg_reader.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <tuple>

namespace kavro {
namespace {

std::uint32_t read_le32(std::span<const std::byte> data) {
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

// The granule positions of one logical stream, for its end trimming. A granule position counts
// the samples (48 kHz, pre-skip included) up to the end of the last packet completed on its
// page, from the stream's starting point: the first audio page's granule less that page's
// samples, 0 for a stream that starts at the beginning.
struct GranuleTrack {
    std::uint64_t samples = 0;  // of every audio packet so far
    std::optional<std::int64_t> origin;
    std::int64_t last_granule = -1;  // on the stream's latest packet, or -1

    void add(const OggPacket& packet) {
        samples += packet_samples(packet.bytes, 48000).value_or(0);
        last_granule = packet.granule;
        if (origin || packet.granule < 0)
            return;
        // A stream that ends on its first audio page may be shorter than its packets: there
        // the granule says where it ends, not where it began.
        origin = packet.last ? 0 : packet.granule - static_cast<std::int64_t>(samples);
    }
    // What the final granule cuts off the end; 0 when it does not fit the packets (a granule
    // beyond them, a negative origin, no granule on the last packet).
    std::uint64_t end_trim() const {
        if (last_granule < 0 || !origin || *origin < 0 || last_granule < *origin)
            return 0;
        auto length = static_cast<std::uint64_t>(last_granule - *origin);
        return length < samples ? samples - length : 0;
    }
};

struct Extraction {
    ExtractedPackets out;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;  // as each format counts them

    explicit Extraction(const io::ByteStream& input) {
        if (auto size = input.size())
            out.packets.reserve(static_cast<std::size_t>(*size));
    }
    void counted(std::uint64_t packet_bytes) {
        ++count;
        bytes += packet_bytes;
        if (count % 100 == 0)
            log::opus_decoder().debug("Extracted {} packets, {} bytes so far", count, bytes);
    }
};

std::expected<ExtractedPackets, OpusDecoderError> extract_ogg(io::ByteStream& input) {
    auto& log = log::opus_decoder();
    log.debug("Extracting Opus packets from Ogg container with header parsing");
    Extraction x(input);
    auto& out = x.out;
    OggPacketReader reader(input);
    std::optional<std::uint64_t> pre_skip;
    bool tags_read = false;
    std::map<int, GranuleTrack> tracks;
    int last_serial = 0;
    for (;;) {
        auto next = reader.next();
        if (!next) {
            const std::string description = next.error().to_text();
            log.error("Error reading Ogg packet during extraction: {}", description);
            return std::unexpected(OpusDecoderError{
                OpusDecoderError::IoError{OpusDecoderError::IoError::Kind::InvalidData,
                                          "Ogg parsing error: " + description}});
        }
        if (!*next)
            break;
        const OggPacket& ogg_packet = **next;
        auto packet = ogg_packet.bytes;
        if (has_magic(packet, "OpusTags")) {
            if (!tags_read) {
                read_r128_gains(packet, out.loudness);
                tags_read = true;
            }
            continue;
        }
        if (has_magic(packet, "OpusHead")) {
            log.debug("Found OpusHead header packet, parsing...");
            if (auto header = parse_opus_header(packet)) {
                std::tie(out.channels, out.sample_rate) = *header;
                log.debug("Extracted from OpusHead: channels={}, sample_rate={}", out.channels,
                          out.sample_rate);
                if (!pre_skip) {
                    pre_skip = static_cast<std::uint64_t>(packet[10]) |
                               static_cast<std::uint64_t>(packet[11]) << 8;
                    out.loudness.header_gain_db = opus_header_gain_db(packet);
                }
            }
            continue;
        }
        tracks[ogg_packet.serial].add(ogg_packet);
        last_serial = ogg_packet.serial;
        out.packets.push(packet);
        x.counted(packet.size());
    }
    log.debug("Finished extracting packets from Ogg - {} packets, {} total bytes", x.count,
              x.bytes);
    out.pre_skip = pre_skip.value_or(0);
    // Only the stream that holds the file's last packet can trim the file's end.
    if (auto last = tracks.find(last_serial); last != tracks.end())
        out.end_trim = last->second.end_trim();
    log.debug("Pre-skip {} samples, end trimming {} samples (48 kHz)", out.pre_skip, out.end_trim);
    log.debug(
        "Successfully extracted {} Opus packets from Ogg container with channels={}, "
        "sample_rate={}",
        x.count, out.channels, out.sample_rate);
    return std::move(out);
}

// The first record is probed for an identification header. One that parses sets the
// configuration and is dropped: libopus would reject it as audio and end the stream before it
// began.
std::expected<ExtractedPackets, OpusDecoderError> extract_raw(io::ByteStream& input) {
    auto& log = log::opus_decoder();
    log.debug("Extracting raw length-prefixed packets");
    Extraction x(input);
    auto& out = x.out;
    bool first = true;
    for (;;) {
        std::array<std::byte, 4> prefix{};
        if (auto got = input.read_exact(prefix); !got) {
            if (got.error() == io::IoErrc::unexpected_eof) {
                log.debug("Reached end of file during raw packet extraction - {} packets, {} bytes",
                          x.count, x.bytes);
                break;
            }
            log.error("IO error while reading packet length during extraction: {}",
                      got.error().message());
            return std::unexpected(OpusDecoderError{OpusDecoderError::IoError::from(got.error())});
        }
        std::uint32_t length = read_le32(prefix);
        if (length == 0) {
            log.debug("Zero-length packet detected during extraction, ending stream");
            break;
        }
        if (length > raw_max_packet_size) {
            log.error("Invalid packet size during extraction: {} bytes", length);
            return std::unexpected(OpusDecoderError{OpusDecoderError::InvalidPacketSize{length}});
        }
        auto space = out.packets.open(length);
        if (auto got = input.read_exact(space); !got) {
            log.error("IO error while reading packet data during extraction: {}",
                      got.error().message());
            return std::unexpected(OpusDecoderError{OpusDecoderError::IoError::from(got.error())});
        }
        if (std::exchange(first, false)) {
            if (auto header = parse_opus_header(space)) {
                std::tie(out.channels, out.sample_rate) = *header;
                out.packets.discard_open();
                continue;
            }
        }
        out.packets.commit();
        x.counted(length + 4);  // the prefix counts here, unlike in Ogg
    }
    log.debug("Successfully extracted {} raw packets", x.count);
    return std::move(out);
}

}  // namespace

bool has_magic(std::span<const std::byte> data, std::string_view magic) {
    return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

float opus_header_gain_db(std::span<const std::byte> packet) {
    if (packet.size() < 18)
        return 0.0f;
    const auto q78 = static_cast<std::int16_t>(static_cast<std::uint16_t>(packet[16]) |
                                               static_cast<std::uint16_t>(packet[17]) << 8);
    return static_cast<float>(q78) / 256.0f;
}

void read_r128_gains(std::span<const std::byte> packet, audio::Loudness& out) {
    auto& log = log::opus_decoder();
    std::size_t at = 8;
    // The next length-prefixed field, or nullopt past the packet's end.
    auto field = [&]() -> std::optional<std::string_view> {
        if (packet.size() - at < 4)
            return std::nullopt;
        const std::uint32_t length = read_le32(packet.subspan(at));
        at += 4;
        if (packet.size() - at < length)
            return std::nullopt;
        std::string_view text(reinterpret_cast<const char*>(packet.data() + at), length);
        at += length;
        return text;
    };
    auto vendor = field();
    if (!vendor || packet.size() - at < 4) {
        log.debug("Malformed OpusTags header; no R128 gains read");
        return;
    }
    std::uint32_t count = read_le32(packet.subspan(at));
    at += 4;
    // Each comment takes at least its 4-byte length, so the packet bounds the loop.
    for (; count > 0; --count) {
        auto comment = field();
        if (!comment) {
            log.debug("Malformed OpusTags comment list; R128 gains read so far are kept");
            return;
        }
        const auto equals = comment->find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view name = comment->substr(0, equals);
        auto is = [&](std::string_view wanted) {
            return std::ranges::equal(name, wanted, [](char a, char b) {
                return std::toupper(static_cast<unsigned char>(a)) == b;
            });
        };
        const bool track = is("R128_TRACK_GAIN");
        if (!track && !is("R128_ALBUM_GAIN"))
            continue;
        const std::string_view value = comment->substr(equals + 1);
        int q78 = 0;
        const char* first = value.data();
        const char* last = value.data() + value.size();
        if (!value.empty() && value.front() == '+')
            ++first;  // from_chars takes a minus sign only
        auto [end, ec] = std::from_chars(first, last, q78);
        if (ec != std::errc{} || end != last || q78 < -32768 || q78 > 32767) {
            log.debug("Ignoring malformed R128 gain: {}", lossy_utf8(*comment));
            continue;
        }
        // R128 gains aim at -23 LUFS; the ReplayGain reference is 5 dB louder.
        const audio::GainTag tag{static_cast<float>(q78) / 256.0f + 5.0f, std::nullopt};
        (track ? out.track : out.album) = tag;
        log.debug("Read {} = {} dB (ReplayGain reference)", track ? "track gain" : "album gain",
                  tag.gain_db);
    }
}

std::expected<ExtractedPackets, OpusDecoderError> extract_packets(io::ByteStream& input, bool ogg) {
    return ogg ? extract_ogg(input) : extract_raw(input);
}

std::optional<std::pair<std::uint16_t, std::uint32_t>> parse_opus_header(
    std::span<const std::byte> packet) {
    if (packet.size() < 19 || !has_magic(packet, "OpusHead"))
        return std::nullopt;
    auto version = static_cast<unsigned>(packet[8]);
    auto& log = log::opus_decoder();
    if (version != 1) {
        log.warn("Unsupported OpusHead version: {}", version);
        return std::nullopt;
    }
    auto channels = static_cast<std::uint16_t>(packet[9]);
    std::uint32_t input_rate = read_le32(packet.subspan(12));
    constexpr std::array<std::uint32_t, 5> rates{8000, 12000, 16000, 24000, 48000};
    std::uint32_t rate = std::ranges::find(rates, input_rate) != rates.end() ? input_rate : 48000;
    log.debug("Parsed OpusHead: channels={}, input_sample_rate={}, using_sample_rate={}", channels,
              input_rate, rate);
    return std::pair{channels, rate};
}

}  // namespace kavro
