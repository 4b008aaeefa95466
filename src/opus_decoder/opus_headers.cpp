/*
 * Decodes fields of the two Opus headers straight from a packet's bytes. parse_opus_header checks
 * the magic through has_magic itself; opus_header_gain_db and read_r128_gains do not, so their
 * caller must already know which header it holds. read_le32 checks no bounds, so the code here
 * compares sizes before each call to it. Nothing is kept between calls: results go back by value
 * or into the caller's Loudness.
 */
#include "opus_decoder/opus_headers.hpp"

#include "log/log.hpp"
#include "messages/messages.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

namespace kavro {

// Each byte is widened to unsigned 32 bits before its shift, so the top byte reaches bit 31
// without signed overflow. Bytes 01 02 00 00 give 513.
std::uint32_t read_le32(std::span<const std::byte> data) {
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

bool has_magic(std::span<const std::byte> data, std::string_view magic) {
    return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

float opus_header_gain_db(std::span<const std::byte> packet) {
    if (packet.size() < 18)
        return 0.0f;
    // The signed 16-bit cast brings in the sign: bytes 00 FF make 0xFF00, which is -256 and so
    // -1.0 dB.
    const auto q78 = static_cast<std::int16_t>(static_cast<std::uint16_t>(packet[16]) |
                                               static_cast<std::uint16_t>(packet[17]) << 8);
    return static_cast<float>(q78) / 256.0f;
}

void read_r128_gains(std::span<const std::byte> packet, audio::Loudness& out,
                     std::string_view file) {
    auto& log = log::opus_decoder();
    if (file.empty())
        file = "the input";  // one without a name of its own
    // Starts after the 8 magic bytes, which are not checked here. The packet must be at least that
    // long, because the unsigned packet.size() - at below relies on `at` never passing the end.
    std::size_t at = 8;
    // The next length-prefixed field, or nullopt past the packet's end.
    auto field = [&]() -> std::optional<std::string_view> {
        if (packet.size() - at < 4)
            return std::nullopt;
        const std::uint32_t length = read_le32(packet.subspan(at));
        at += 4;
        // Comparing with the bytes left, rather than adding the length to `at`, keeps a huge
        // length from overflowing the sum.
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
        // Only the comment's name is raised to upper case, so `wanted` must already be upper case.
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
        // "-1280" gives -5 dB, which the 5 dB shift below turns into 0; "256" gives 1 dB and ends
        // as 6.
        auto [end, ec] = std::from_chars(first, last, q78);
        // R128 gains aim at -23 LUFS; the ReplayGain reference is 5 dB louder.
        const float gain_db = static_cast<float>(q78) / 256.0f + 5.0f;
        auto& slot = track ? out.track : out.album;
        // A failed parse leaves q78 at 0, which would pass for a gain of 5 dB, so the error code
        // is checked too. The end check refuses trailing text, as in "1.5".
        if (ec != std::errc{} || end != last || !audio::is_tag_gain(gain_db)) {
            log.warn("Ignoring {} \"{}\" in {}: not a gain from -{} to +{} dB",
                     track ? "R128_TRACK_GAIN" : "R128_ALBUM_GAIN", lossy_utf8(value), file,
                     audio::max_tag_gain_db, audio::max_tag_gain_db);
            // When a tag is repeated the last one decides, so a bad value also clears a good one
            // read earlier.
            slot.reset();
            continue;
        }
        const audio::GainTag tag{gain_db, std::nullopt};
        slot = tag;
        log.debug("Read {} = {} dB (ReplayGain reference)", track ? "track gain" : "album gain",
                  tag.gain_db);
    }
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
