#include "opus_decoder/file_scan.hpp"

#include "log/log.hpp"
#include "opus_decoder/opus_headers.hpp"

#include <tuple>
#include <utility>

namespace kavro {
namespace {

// Header packets are not audio: they set the configuration.
void take_header(const Packet& packet, ScannedFile& out, bool& tags_read,
                 std::optional<std::uint64_t>& pre_skip, std::string_view file) {
    auto& log = log::opus_decoder();
    if (has_magic(packet.bytes, "OpusTags")) {
        if (!std::exchange(tags_read, true))
            read_r128_gains(packet.bytes, out.loudness, file);
        return;
    }
    log.debug("Found OpusHead header packet, parsing...");
    if (auto header = parse_opus_header(packet.bytes)) {
        std::tie(out.channels, out.sample_rate) = *header;
        log.debug("Read from OpusHead: channels={}, sample_rate={}", out.channels, out.sample_rate);
        if (!pre_skip) {
            pre_skip = static_cast<std::uint64_t>(packet.bytes[10]) |
                       static_cast<std::uint64_t>(packet.bytes[11]) << 8;
            out.loudness.header_gain_db = opus_header_gain_db(packet.bytes);
        }
    }
}

}  // namespace

std::expected<ScannedFile, OpusDecoderError> scan_file(PacketReader& reader, bool ogg, bool whole,
                                                       std::string_view file) {
    auto& log = log::opus_decoder();
    log.debug("Scanning the {} packets of the file{}", ogg ? "Ogg" : "raw",
              whole ? "" : " up to the first audio packet");
    ScannedFile out;
    auto& timeline = out.timeline;
    std::optional<std::uint64_t> pre_skip;
    bool tags_read = false;
    bool first = true;
    for (;;) {
        auto next = reader.next();
        if (!next) {
            log.error("Error reading packets while scanning the file: {}", next.error().to_text());
            return std::unexpected(std::move(next.error()));
        }
        if (!*next)
            break;
        const Packet& packet = **next;
        // A header's point serves the audio packet after it too: a restarted reader gives the
        // header again, and it is skipped again. (A raw header record is followed by a record
        // with a point of its own.)
        if (packet.resume_at)
            timeline.resume_point(*packet.resume_at);
        if (packet.header) {
            take_header(packet, out, tags_read, pre_skip, file);
            continue;
        }
        // A raw file states no header as such: a first record that parses as one is one.
        if (!ogg && std::exchange(first, false)) {
            if (auto header = parse_opus_header(packet.bytes)) {
                std::tie(out.channels, out.sample_rate) = *header;
                continue;
            }
        }
        timeline.add(packet);
        if (timeline.packets() % 100 == 0) {
            log.debug("Scanned {} packets, {} bytes so far", timeline.packets(), timeline.bytes());
        }
        if (!whole) {
            out.first_audio = HeldPacket{{packet.bytes.begin(), packet.bytes.end()}, packet.page};
            break;
        }
    }
    timeline.finish();
    out.pre_skip = pre_skip.value_or(0);
    log.debug(
        "Scanned {} audio packets, {} bytes: channels={}, sample_rate={}, pre-skip {}, end "
        "trimming {} samples (48 kHz), {} resume points",
        timeline.packets(), timeline.bytes(), out.channels, out.sample_rate, out.pre_skip,
        timeline.end_trim(), timeline.index().size());
    return out;
}

}  // namespace kavro
