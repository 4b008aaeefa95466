// Pulls the packets of an Ogg file out one at a time, in the order they complete in the file,
// across all logical streams (one libogg stream state per serial number). Granule positions,
// page flags and serial numbers are not reported: the Opus reader wants only the packet bytes.
//
// Threads: used by the one thread that builds a decoder; not shared.
//
// Errors: next() returns a description (no prefix) when the input cannot be trusted:
//   - a page whose capture pattern or checksum is wrong: libogg skips bytes to find the next
//     page (ogg_sync_pageout gives -1), so some data was lost;
//   - a gap in a stream's page sequence (ogg_stream_packetout gives -1), also a stream whose
//     first page is not page 0, and a page libogg refuses (ogg_stream_pagein gives -1);
//   - a page whose continued-packet flag disagrees with the stream: it claims to continue a
//     packet that never began, or it fails to continue one that is unfinished (libogg would
//     silently drop or splice bytes);
//   - a file that ends inside a page, or with a stream's last packet left incomplete;
//   - more than max_open_streams logical streams open at once (each holds libogg buffers; no
//     real file comes near, a crafted one could exhaust memory);
//   - a read error of the underlying stream (its own text).
// A file that ends exactly after a page whose packets are all complete is a clean end, with or
// without an end-of-stream flag.
#pragma once

#include "io/byte_stream.hpp"

#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace kavro {

class OggPacketReader {
  public:
    static constexpr std::size_t max_open_streams = 256;

    explicit OggPacketReader(io::ByteStream& input);
    ~OggPacketReader();
    OggPacketReader(const OggPacketReader&) = delete;
    OggPacketReader& operator=(const OggPacketReader&) = delete;

    // The next packet (valid until the following call), nullopt at a clean end, or the
    // description of what is wrong with the file.
    std::expected<std::optional<std::span<const std::byte>>, std::string> next();

  private:
    // Owns one libogg stream state.
    struct Stream {
        ogg_stream_state state{};
        explicit Stream(int serial) { ogg_stream_init(&state, serial); }
        ~Stream() { ogg_stream_clear(&state); }
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
    };

    std::expected<void, std::string> feed_next_page();
    std::expected<void, std::string> check_clean_end() const;

    io::ByteStream& input_;
    ogg_sync_state sync_{};
    // Keyed by serial number. A stream leaves the map once its end-of-stream page is drained,
    // so the map holds only the streams that are open at the current point of the file.
    std::map<int, Stream> streams_;
    // Serial of the stream that took the latest page; only its packets can still be waiting,
    // since every earlier page was drained before the next one was read.
    std::optional<int> current_;
    bool current_eos_ = false;
    bool input_ended_ = false;
    std::uint64_t page_offset_ = 0;  // file offset of the next page, for error texts
};

}  // namespace kavro
