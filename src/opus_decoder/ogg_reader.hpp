// Pulls the packets of an Ogg file out one at a time, in the order they complete in the file,
// across all logical streams (one libogg stream state per serial number), each with the serial
// number of its stream and, for the last packet that completes on a page, the page's granule
// position: the Opus reader trims the end of the stream by it.
//
// Reading can start again at a page before which every packet of every stream is complete (a
// resume point, which the first packet after it names): restart() there gives the same packets
// from there on as reading on would have. Such points are what the Opus reader indexes, so that
// it can read packets on demand and seek without holding the file.
//
// Threads: used by one thread at a time; not shared.
//
// Errors: next() returns an OggReaderError (below) when the input cannot be trusted.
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
#include <system_error>

namespace kavro {

// What makes an Ogg file untrustworthy. The fields a kind does not name stay 0.
struct OggReaderError {
    enum class Kind {
        // A page whose capture pattern or checksum is wrong: libogg skipped bytes to find the
        // next page (ogg_sync_pageout gave -1), so some data was lost. `offset`.
        LostSync,
        // A gap in a stream's page sequence that libogg noticed (ogg_stream_packetout gave -1).
        // `serial`, `page`: the page before which pages are missing.
        PagesMissing,
        // A page out of sequence, also a stream whose first page is not page 0. `serial`,
        // `page`, `expected_page`.
        PageOutOfSequence,
        // A page whose continued-packet flag disagrees with the stream: libogg would silently
        // drop or splice bytes. `serial`, `page`.
        ContinuesUnbegunPacket,
        LeavesPacketUnfinished,
        // ogg_stream_pagein refused the page. `serial`, `page`.
        PageRejected,
        // The file ends inside a page: `bytes` left over after byte `offset`.
        EndsInsidePage,
        // A stream's last packet is incomplete. `serial`.
        EndsInsidePacket,
        // More than OggPacketReader::max_open_streams logical streams open at once (each holds
        // libogg buffers; no real file comes near, a crafted one could exhaust memory).
        TooManyStreams,
        // libogg could not grow its buffer.
        OutOfMemory,
        // The underlying stream failed. `io`.
        ReadFailed,
    };
    Kind kind;
    int serial = 0;
    long page = 0;
    long expected_page = 0;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::error_code io;

    // The description, without a prefix: "lost sync at byte 4096: bad capture pattern or
    // checksum", "page 6 of stream 1 where page 5 was due", ...; the stream's own text for
    // ReadFailed.
    std::string to_text() const;

    friend bool operator==(const OggReaderError&, const OggReaderError&) = default;
};

struct OggPacket {
    std::span<const std::byte> bytes;  // valid until the reader's next call
    int serial = 0;
    // The page's granule position on the last packet that completes on it, else -1.
    std::int64_t granule = -1;
    bool last = false;  // the last packet of its stream (end-of-stream page)
    // Set on the first packet after a resume point: the offset of that point's page.
    std::optional<std::uint64_t> resume_at;
    // File offset of the page the packet completes on; packets of one page share it.
    std::uint64_t page = 0;
};

class OggPacketReader {
  public:
    static constexpr std::size_t max_open_streams = 256;

    explicit OggPacketReader(io::ByteStream& input);
    ~OggPacketReader();
    OggPacketReader(const OggPacketReader&) = delete;
    OggPacketReader& operator=(const OggPacketReader&) = delete;

    // The next packet, nullopt at a clean end, or what is wrong with the file.
    std::expected<std::optional<OggPacket>, OggReaderError> next();
    // Reads on from the resume point at `offset` (a packet's resume_at). A stream met there for
    // the first time may continue at any page number; the other checks stay. ReadFailed when
    // the input cannot seek there.
    std::expected<void, OggReaderError> restart(std::uint64_t offset);

  private:
    // Owns one libogg stream state.
    struct Stream {
        ogg_stream_state state{};
        explicit Stream(int serial) { ogg_stream_init(&state, serial); }
        ~Stream() { ogg_stream_clear(&state); }
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
    };

    std::expected<void, OggReaderError> feed_next_page();
    std::expected<void, OggReaderError> check_clean_end() const;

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
    bool restarted_ = false;
    std::uint64_t page_offset_ = 0;   // file offset of the next page
    std::uint64_t current_page_ = 0;  // file offset of the latest page
    // The latest resume point, until a packet after it is handed out.
    std::optional<std::uint64_t> resume_at_;
};

}  // namespace kavro
