/*
 * Runs the Ogg packet reader over in-memory files written with libogg. read_all drives a reader
 * until it ends or fails and hands back what it delivered, which the tests compare with the
 * packets that went in. Resume points gathered in one full read are fed back through restart to
 * check reading from the middle. Damaged inputs are made by cutting and splicing a good file at
 * page offsets.
 */
#include "opus_decoder/ogg_reader.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace kavro {
namespace {

using fixtures::Bytes;

// packets and resume_at run in parallel: index k of both is the same packet. Packets delivered
// before an error are kept, so a test can see how far the reader got.
struct ReadAll {
    std::vector<Bytes> packets;
    std::optional<std::string> error;
    std::vector<std::optional<std::uint64_t>> resume_at;  // of each packet
};

// Reads from the start, or from a resume point when `restart_at` is given.
ReadAll read_all(Bytes data, std::optional<std::uint64_t> restart_at = std::nullopt) {
    io::MemoryStream input(std::move(data));
    OggPacketReader reader(input);
    if (restart_at) {
        auto restarted = reader.restart(*restart_at);
        EXPECT_TRUE(restarted);
    }
    ReadAll out;
    for (;;) {
        // next() has three outcomes: an error, an empty value at a clean end, or a packet.
        auto next = reader.next();
        if (!next) {
            out.error = next.error().to_text();
            return out;
        }
        if (!*next)
            return out;
        out.packets.emplace_back((*next)->bytes.begin(), (*next)->bytes.end());
        out.resume_at.push_back((*next)->resume_at);
    }
}

// The pattern depends on the seed, so packets mixed up with one another show: filled(10, 1) begins
// 1, 8, 15.
Bytes filled(std::size_t n, int seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::byte>((i * 7 + seed) & 0xff);
    return out;
}

// Two streams whose pages alternate; stream 1 carries a packet over several pages.
struct Multiplexed {
    Bytes file;
    std::vector<Bytes> packets;  // in the order their pages complete them
};

Multiplexed multiplexed() {
    fixtures::OggStream one(1);
    fixtures::OggStream two(2);
    // 70000 bytes take 275 segments of at most 255 bytes, more than the 255 segments a page can
    // hold, so big fills one page and ends on a second.
    const Bytes a0 = filled(10, 1), big = filled(70000, 2), a2 = filled(5, 3);
    const Bytes b0 = filled(20, 4), b1 = filled(0, 5), b2 = filled(300, 6);
    Bytes file;
    one.add(a0, true);
    one.take_pages(file);
    two.add(b0, true);
    two.take_pages(file);
    one.add(big, true);
    one.take_pages(file);
    // Not flushed, so that b1 shares a page with b2. b1 is also empty, and a packet without bytes
    // must still be delivered.
    two.add(b1);
    two.add(b2, true, true);
    two.take_pages(file);
    one.add(a2, true, true);
    one.take_pages(file);
    return {file, {a0, b0, big, b1, b2, a2}};
}

TEST(OggPacketReader, TakesPacketsOfAllStreamsInFileOrder) {
    const auto m = multiplexed();
    auto result = read_all(m.file);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.packets, m.packets);
}

// A restart at any resume point gives what reading on from there would have. The big packet
// spans pages 2 and 3, so page 3 is no resume point; b2 shares page 4 with b1.
TEST(OggPacketReader, RestartsAtAResumePoint) {
    const auto m = multiplexed();
    const auto whole = read_all(m.file);
    ASSERT_EQ(whole.packets, m.packets);
    const auto pages = fixtures::page_offsets(m.file);
    // Offsets in packet order. Page 3 completes big, yet its resume point is page 2, where it
    // begins.
    const std::vector<std::optional<std::uint64_t>> points{0,        pages[1],     pages[2],
                                                           pages[4], std::nullopt, pages[5]};
    EXPECT_EQ(whole.resume_at, points);
    for (std::size_t k = 0; k < points.size(); ++k) {
        if (!points[k])
            continue;
        SCOPED_TRACE(k);
        // From page 2 on, the first page seen of stream 1 is its second. Read from the start, that
        // would be the error "page 1 where page 0 was due", so restart has to accept a stream in
        // mid-count.
        auto rest = read_all(m.file, points[k]);
        EXPECT_EQ(rest.error, std::nullopt);
        EXPECT_EQ(rest.packets,
                  std::vector<Bytes>(m.packets.begin() + static_cast<std::ptrdiff_t>(k),
                                     m.packets.end()));
    }
}

TEST(OggPacketReader, ReportsDamage) {
    fixtures::OggStream s(7);
    Bytes file;
    s.add(filled(100, 1), true);
    s.take_pages(file);
    const std::size_t second_page = file.size();
    s.add(filled(70000, 2), true);  // spans pages 1 and 2 (255 segments fill a page)
    s.take_pages(file);
    const auto pages = fixtures::page_offsets(file);
    ASSERT_EQ(pages.size(), 3u);

    // Cut exactly between two pages: the pages left are whole, and the unfinished packet is the
    // sole sign of damage.
    Bytes packet_cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(pages[2]));
    Bytes late_start(file.begin() + static_cast<std::ptrdiff_t>(second_page), file.end());
    Bytes junk_between = file;
    junk_between.insert(junk_between.begin() + static_cast<std::ptrdiff_t>(second_page),
                        {std::byte{'x'}, std::byte{'y'}});

    Bytes many_streams;
    // The loop includes the limit itself, which makes 257 streams. None is marked as ended, so
    // they all stay open, and the last one fails after 256 packets have arrived.
    for (int serial = 0; serial <= static_cast<int>(OggPacketReader::max_open_streams); ++serial) {
        fixtures::OggStream open(serial);
        open.add(filled(3, serial), true);
        open.take_pages(many_streams);
    }

    struct Case {
        const char* name;
        Bytes data;
        std::size_t packets;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"file ends inside a packet", packet_cut, 1, "stream 7 ends inside a packet"},
             {"stream starts at page 1", late_start, 0, "page 1 of stream 7 where page 0 was due"},
             {"bytes between pages", junk_between, 1,
              fmt::format("lost sync at byte {}: bad capture pattern or checksum", second_page)},
             {"too many open streams", many_streams, OggPacketReader::max_open_streams,
              "more than 256 logical streams open at once"},
         }) {
        SCOPED_TRACE(c.name);
        auto result = read_all(c.data);
        EXPECT_EQ(result.packets.size(), c.packets);
        EXPECT_EQ(result.error, c.error);
    }
}

TEST(OggPacketReader, EmptyInputIsACleanEnd) {
    auto result = read_all({});
    EXPECT_TRUE(result.packets.empty());
    EXPECT_EQ(result.error, std::nullopt);
}

}  // namespace
}  // namespace kavro
