/*
 * Turns the bytes of an Ogg input into packets, holding one page's worth of finished packets at a
 * time. next() first drains the stream named by current_, and only when that is empty lets
 * feed_next_page read, check and hand one more page to libogg. This order keeps packets in the
 * order they complete and lets a resume point be judged at each page boundary. When the input runs
 * out, check_clean_end decides between a clean end and a cut file. restart drops all buffered
 * state and goes on from an earlier resume point.
 */
#include "opus_decoder/ogg_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kavro {
namespace {

constexpr long read_chunk = 8192;

// Segments stored after the last one that ends a packet belong to a packet still waiting for
// the rest of its bytes.
bool has_partial_packet(const ogg_stream_state& state) {
    // A 600-byte packet has lacing values 255, 255 and 90. If a page ends after the first two,
    // lacing_fill is 2 and lacing_packet is 0, so the packet is partial; the 90 on the next page
    // brings both to 3.
    return state.lacing_fill > state.lacing_packet;
}

using Kind = OggReaderError::Kind;

std::unexpected<OggReaderError> fail(OggReaderError error) {
    return std::unexpected(std::move(error));
}

}  // namespace

std::string OggReaderError::to_text() const {
    switch (kind) {
        case Kind::LostSync:
            return fmt::format("lost sync at byte {}: bad capture pattern or checksum", offset);
        case Kind::PagesMissing:
            return fmt::format("pages missing in stream {} before page {}", serial, page);
        case Kind::PageOutOfSequence:
            return fmt::format("page {} of stream {} where page {} was due", page, serial,
                               expected_page);
        case Kind::ContinuesUnbegunPacket:
            return fmt::format("page {} of stream {} continues a packet that never began", page,
                               serial);
        case Kind::LeavesPacketUnfinished:
            return fmt::format("page {} of stream {} leaves an earlier packet unfinished", page,
                               serial);
        case Kind::PageRejected:
            return fmt::format("page {} of stream {} rejected", page, serial);
        case Kind::EndsInsidePage:
            return fmt::format("file ends inside a page ({} bytes after byte {})", bytes, offset);
        case Kind::EndsInsidePacket:
            return fmt::format("stream {} ends inside a packet", serial);
        case Kind::TooManyStreams:
            return fmt::format("more than {} logical streams open at once",
                               OggPacketReader::max_open_streams);
        case Kind::OutOfMemory:
            return "out of memory";
        case Kind::ReadFailed:
            return io.message();
    }
    // Reached only if kind holds a value outside the enum, as each enumerator returns above.
    return "unknown Ogg error";
}

OggPacketReader::OggPacketReader(io::ByteStream& input) : input_(input) {
    ogg_sync_init(&sync_);
}

OggPacketReader::~OggPacketReader() {
    ogg_sync_clear(&sync_);
}

std::expected<std::optional<OggPacket>, OggReaderError> OggPacketReader::next() {
    for (;;) {
        if (current_) {
            auto stream = streams_.find(*current_);
            ogg_packet packet{};
            int got = ogg_stream_packetout(&stream->second.state, &packet);
            if (got == 1) {
                // The bytes point into libogg's own buffer for this stream, which later calls may
                // move or free. The exchange gives the resume point to this packet alone and
                // leaves room for the next one.
                return OggPacket{
                    .bytes = std::span(reinterpret_cast<const std::byte*>(packet.packet),
                                       static_cast<std::size_t>(packet.bytes)),
                    .serial = *current_,
                    .granule = packet.granulepos,
                    .last = packet.e_o_s != 0,
                    .resume_at = std::exchange(resume_at_, std::nullopt),
                    .page = current_page_};
            }
            // libogg's pageno is the number it expects next, so after taking page 7 it is 8, and
            // the page behind the gap is one less.
            if (got < 0) {
                return fail({.kind = Kind::PagesMissing,
                             .serial = *current_,
                             .page = stream->second.state.pageno - 1});
            }
            // Zero from ogg_stream_packetout means the page is drained. Only now may an ended
            // stream be erased, since its state held the packets still to be handed out.
            if (current_eos_) {
                if (has_partial_packet(stream->second.state)) {
                    return fail({.kind = Kind::EndsInsidePacket, .serial = *current_});
                }
                streams_.erase(stream);
            }
            current_.reset();
        }
        if (auto fed = feed_next_page(); !fed)
            return std::unexpected(fed.error());
        // A successful feed that leaves current_ unset means the input has ended.
        if (!current_) {
            if (auto clean = check_clean_end(); !clean)
                return std::unexpected(clean.error());
            return std::nullopt;
        }
    }
}

// Leaves current_ set to the serial of the page it fed, or unset at the end of the input.
std::expected<void, OggReaderError> OggPacketReader::feed_next_page() {
    for (;;) {
        ogg_page page{};
        int got = ogg_sync_pageout(&sync_, &page);
        // page_offset_ is where the next page was due, not where libogg found one again.
        if (got < 0) {
            return fail({.kind = Kind::LostSync, .offset = page_offset_});
        }
        if (got == 1) {
            int serial = ogg_page_serialno(&page);
            long sequence = ogg_page_pageno(&page);
            const bool known = streams_.contains(serial);
            // Checked before the stream is created, so 256 may be open together and the 257th
            // fails.
            if (!known && streams_.size() == max_open_streams) {
                return fail({.kind = Kind::TooManyStreams});
            }
            // Every complete packet before this page has been handed out, so the page starts a
            // resume point unless some stream holds the first part of a packet.
            if (!resume_at_ && std::ranges::none_of(streams_, [](const auto& entry) {
                    return has_partial_packet(entry.second.state);
                })) {
                // page_offset_ still names the page being fed. If the page at 4096 only begins a
                // packet, the point stays 4096 through the following pages until that packet
                // completes.
                resume_at_ = page_offset_;
            }
            auto& state = streams_.try_emplace(serial, serial).first->second.state;
            // After a restart a stream may be met in the middle: expecting this page's number
            // makes libogg take it without marking a gap.
            if (!known && restarted_)
                state.pageno = sequence;
            // A new stream expects page 0. The check must come before ogg_stream_pagein, which
            // would accept the gap and move pageno past it.
            if (sequence != state.pageno) {
                return fail({.kind = Kind::PageOutOfSequence,
                             .serial = serial,
                             .page = sequence,
                             .expected_page = state.pageno});
            }
            // After a restart no stream holds a partial packet, so a continued page fails here;
            // that is why restart needs a true resume point.
            bool continued = ogg_page_continued(&page) != 0;
            if (continued && !has_partial_packet(state)) {
                return fail(
                    {.kind = Kind::ContinuesUnbegunPacket, .serial = serial, .page = sequence});
            }
            if (!continued && has_partial_packet(state)) {
                return fail(
                    {.kind = Kind::LeavesPacketUnfinished, .serial = serial, .page = sequence});
            }
            if (ogg_stream_pagein(&state, &page) != 0) {
                return fail({.kind = Kind::PageRejected, .serial = serial, .page = sequence});
            }
            current_page_ = page_offset_;
            // The offset is counted, not asked of the input: a page at 4096 with a 28-byte header
            // and a 500-byte body puts the next at 4624. This holds because skipped bytes have
            // already failed as LostSync.
            page_offset_ += static_cast<std::uint64_t>(page.header_len + page.body_len);
            current_ = serial;
            current_eos_ = ogg_page_eos(&page) != 0;
            return {};
        }
        // Tested only once libogg has no whole page left, so pages buffered before the end of the
        // input still come out.
        if (input_ended_)
            return {};
        char* space = ogg_sync_buffer(&sync_, read_chunk);
        if (space == nullptr)
            return fail({.kind = Kind::OutOfMemory});
        auto n = input_.read(
            std::span(reinterpret_cast<std::byte*>(space), static_cast<std::size_t>(read_chunk)));
        if (!n)
            return fail({.kind = Kind::ReadFailed, .io = n.error()});
        if (*n == 0) {
            input_ended_ = true;
        } else {
            ogg_sync_wrote(&sync_, static_cast<long>(*n));
        }
    }
}

// State is cleared before the seek, so after a failed seek the old position is gone too.
std::expected<void, OggReaderError> OggPacketReader::restart(std::uint64_t offset) {
    ogg_sync_reset(&sync_);
    streams_.clear();
    current_.reset();
    current_eos_ = false;
    input_ended_ = false;
    restarted_ = true;
    page_offset_ = offset;
    resume_at_.reset();
    if (auto sought = input_.seek(offset); !sought)
        return fail({.kind = Kind::ReadFailed, .io = sought.error()});
    return {};
}

std::expected<void, OggReaderError> OggPacketReader::check_clean_end() const {
    // Bytes filled but never returned as a page are a cut page: 700 filled and 500 returned leave
    // 200.
    if (sync_.fill > sync_.returned) {
        return fail({.kind = Kind::EndsInsidePage,
                     .offset = page_offset_,
                     .bytes = static_cast<std::uint64_t>(sync_.fill - sync_.returned)});
    }
    // Streams without an end-of-stream page are still in the map here; ended ones were checked
    // when drained.
    for (const auto& [serial, stream] : streams_) {
        if (has_partial_packet(stream.state)) {
            return fail({.kind = Kind::EndsInsidePacket, .serial = serial});
        }
    }
    return {};
}

}  // namespace kavro
