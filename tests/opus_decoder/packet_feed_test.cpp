/*
 * Checks that Opus packets are timed from their own bytes and that a feed finds the right packet
 * for a sample position. The packets are spelled out byte by byte, so each length is known
 * beforehand. A timeline adds those lengths up, and the feed takes the scanned timeline along with
 * the reader and its stream. A seek then turns a goal and a pre-roll into packet numbers, and
 * reading on must give the packet the feed says it stands at.
 */
#include "opus_decoder/packet_feed.hpp"

#include "fixtures.hpp"
#include "opus_decoder/file_scan.hpp"

#include <gtest/gtest.h>

namespace kavro {
namespace {

using fixtures::Bytes;

// Takes unsigned values because std::byte has no implicit conversion from integers; this way a TOC
// constant can be combined with a frame-count code right in the list.
Bytes packet(std::initializer_list<unsigned> bytes) {
    Bytes out;
    for (unsigned b : bytes)
        out.push_back(static_cast<std::byte>(b));
    return out;
}

// TOC bytes: configuration in the top five bits, frame-count code in the low two.
constexpr unsigned celt_20ms = 31 << 3;
// 2.5 ms is 120 samples at 48 kHz but 40 at 16 kHz, the shortest packet timed here.
constexpr unsigned celt_2_5ms = 28 << 3;
constexpr unsigned silk_60ms = 3 << 3;

TEST(PacketSamples, TimesEachPacketFromItsTocByte) {
    const std::vector<Bytes> packets{
        packet({celt_20ms}),                   // one frame, DTX
        packet({celt_2_5ms, 1, 2}),            // one frame
        packet({celt_20ms | 1, 5, 6}),         // two equal frames
        packet({silk_60ms | 3, 2, 1, 2}),      // code 3: two 60 ms frames, 120 ms
        packet({celt_2_5ms | 2, 1, 9, 8, 7}),  // two frames of 1 and 2 bytes
    };
    // The counts stand in the order of the packets above: at 48 kHz the fourth is 2 x 60 ms x 48 =
    // 5760, at 16 kHz 2 x 60 x 16 = 1920.
    struct Case {
        std::uint32_t rate;
        std::vector<std::uint64_t> samples;
    };
    for (const auto& c : std::vector<Case>{
             {48000, {960, 120, 1920, 5760, 240}},
             {16000, {320, 40, 640, 1920, 80}},
         }) {
        for (std::size_t i = 0; i < packets.size(); ++i)
            EXPECT_EQ(packet_samples(packets[i], c.rate), c.samples[i]) << c.rate << " " << i;
    }
}

// A bad packet is still counted as a packet but adds no samples, and timing goes on after it. What
// can be relied on for positions ends at the first bad one.
TEST(PacketTimeline, UntimablePacketsCountZeroAndEndTheTimedPart) {
    struct Case {
        const char* name;
        Bytes bad;
    };
    for (const auto& c : std::vector<Case>{
             {"empty", {}},
             {"longer than 120 ms", fixtures::invalid_packet()},
             {"two equal frames of an odd length", packet({celt_20ms | 1, 1, 2, 3})},
             {"code 3 without a count", packet({celt_20ms | 3})},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packet_samples(c.bad, 48000), std::nullopt);
        PacketTimeline timeline;
        // Numbers 1 and 3 cannot be timed (the last is empty in each case), 0 and 2 are 960
        // samples each. So untimed() gives 1, where the first bad packet stands and not how many
        // there are; 960 samples come before it, and 1920 are counted in all.
        for (const Bytes& p : {packet({celt_20ms}), c.bad, packet({celt_20ms}), Bytes{}})
            timeline.add(Packet{.bytes = p});
        EXPECT_EQ(timeline.untimed(), 1u);
        EXPECT_EQ(timeline.timed_samples(), 960u);
        EXPECT_EQ(timeline.samples(), 1920u);
        EXPECT_EQ(timeline.packets(), 4u);
    }
}

// A feed over a raw file of the packets, scanned whole.
PacketFeed feed_of(const std::vector<Bytes>& packets) {
    auto input = std::make_unique<io::MemoryStream>(fixtures::raw_file(packets));
    auto reader = raw_packet_reader(*input);
    auto scanned = scan_file(*reader, false, true, "");
    EXPECT_TRUE(scanned);
    // The scan has read the packets through, so the reader goes back to the first one before the
    // feed takes it over.
    EXPECT_TRUE(reader->restart(0));
    // The reader was made on *input. Moving the unique_ptr changes the owner but not the stream's
    // address, so both can move into the feed.
    return PacketFeed(std::move(input), std::move(reader), std::move(scanned->timeline), 48000,
                      true, std::nullopt);
}

// The holder is the packet whose samples include the goal, and the first is the one that includes
// goal minus pre-roll, stopped at 0. A goal on a boundary belongs to the packet that starts there:
// 959 is in packet 0, 960 in packet 1.
TEST(PacketFeed, FindsThePacketThatHoldsTheGoalAndThePreRollBeforeIt) {
    // Packets of 20, 2.5, 20 and 20 ms: starts 0, 960, 1080, 2040; total 3000.
    const std::vector<Bytes> packets{packet({celt_20ms}), packet({celt_2_5ms}),
                                     packet({celt_20ms, 1}), packet({celt_20ms, 7})};
    // The fifth entry is the total, so that the place past the last packet has a position to
    // compare with too.
    const std::vector<std::uint64_t> starts{0, 960, 1080, 2040, 3000};
    struct Case {
        std::uint64_t goal;
        std::uint64_t preroll;
        std::uint64_t holder;
        std::uint64_t first;
    };
    for (const auto& c : std::vector<Case>{{0, 0, 0, 0},
                                           {959, 0, 0, 0},
                                           {960, 0, 1, 1},
                                           {1079, 0, 1, 1},
                                           {1080, 0, 2, 2},
                                           {2999, 0, 3, 3},
                                           {3000, 0, 4, 4},
                                           {~0ull, 0, 4, 4},
                                           {2040, 960, 3, 2},  // back to 1080, where 2 starts
                                           {2040, 961, 3, 1},  // back to 1079, inside 1
                                           {2040, 1080, 3, 1},
                                           {2040, 1081, 3, 0},
                                           {1080, 3000, 2, 0},  // more than there is
                                           {5, 1, 0, 0},
                                           {3000, 1, 4, 3}}) {
        SCOPED_TRACE(testing::Message() << "goal " << c.goal << " preroll " << c.preroll);
        // A new feed for each case, so that no landing depends on where the one before it left
        // off.
        auto feed = feed_of(packets);
        auto landing = feed.locate(c.goal, c.preroll, false);
        ASSERT_TRUE(landing);
        EXPECT_EQ(landing->holder, c.holder);
        EXPECT_EQ(landing->first, c.first);
        // Expected even for goal 0, where a new feed already stands.
        EXPECT_TRUE(landing->jump);
        // The feed stands at the first packet to decode, or past the end.
        const std::uint64_t at = c.holder == packets.size() ? c.holder : c.first;
        // For goal 3000 with a pre-roll of 1, first is 3 but the feed stands at 4: with no packet
        // holding the goal there is nothing to pre-roll for.
        EXPECT_EQ(feed.position().packet, at);
        EXPECT_EQ(feed.position().samples, starts[at]);
        auto next = feed.next();
        ASSERT_TRUE(next);
        if (at == packets.size()) {
            EXPECT_EQ(*next, std::nullopt);
        } else {
            // The outer check is for an error, this one for the end of the packets. The bytes then
            // tell the 20 ms packets apart, as their second bytes differ.
            ASSERT_TRUE(*next);
            EXPECT_TRUE(std::ranges::equal((*next)->bytes, packets[at]));
        }
    }
}

}  // namespace
}  // namespace kavro
