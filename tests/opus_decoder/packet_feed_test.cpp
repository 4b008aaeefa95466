#include "opus_decoder/packet_source.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace kavro {
namespace {

using fixtures::Bytes;

Bytes packet(std::initializer_list<unsigned> bytes) {
    Bytes out;
    for (unsigned b : bytes)
        out.push_back(static_cast<std::byte>(b));
    return out;
}

// TOC bytes: configuration in the top five bits, frame-count code in the low two.
constexpr unsigned celt_20ms = 31 << 3;
constexpr unsigned celt_2_5ms = 28 << 3;
constexpr unsigned silk_60ms = 3 << 3;

PacketSource source(const std::vector<Bytes>& packets, std::uint32_t rate) {
    PacketSource out;
    for (const auto& p : packets)
        out.push(p);
    out.index(rate);
    return out;
}

TEST(PacketSource, TimesEachPacketFromItsTocByte) {
    const std::vector<Bytes> packets{
        packet({celt_20ms}),                   // one frame, DTX
        packet({celt_2_5ms, 1, 2}),            // one frame
        packet({celt_20ms | 1, 5, 6}),         // two equal frames
        packet({silk_60ms | 3, 2, 1, 2}),      // code 3: two 60 ms frames, 120 ms
        packet({celt_2_5ms | 2, 1, 9, 8, 7}),  // two frames of 1 and 2 bytes
    };
    struct Case {
        std::uint32_t rate;
        std::vector<std::uint64_t> starts;  // of every packet, then the total
    };
    for (const auto& c : std::vector<Case>{
             {48000, {0, 960, 1080, 3000, 8760, 9000}},
             {16000, {0, 320, 360, 1000, 2920, 3000}},
         }) {
        SCOPED_TRACE(c.rate);
        auto s = source(packets, c.rate);
        EXPECT_EQ(s.trusted_end(), s.size());
        for (std::size_t i = 0; i <= s.size(); ++i)
            EXPECT_EQ(s.start_of(i), c.starts[i]) << "packet " << i;
    }
}

TEST(PacketSource, UntimablePacketsCountZeroAndEndTheTrustedPart) {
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
        auto s = source({packet({celt_20ms}), c.bad, packet({celt_20ms}), Bytes{}}, 48000);
        EXPECT_EQ(s.trusted_end(), 1u);
        EXPECT_EQ(s.start_of(2), 960u);
        EXPECT_EQ(s.start_of(4), 1920u);
    }
}

TEST(PacketSource, FindsThePacketThatHoldsASample) {
    // Packets of 20, 2.5, 20 and 20 ms: starts 0, 960, 1080, 2040; total 3000.
    auto s = source(
        {packet({celt_20ms}), packet({celt_2_5ms}), packet({celt_20ms}), packet({celt_20ms})},
        48000);
    struct Case {
        std::uint64_t frame;
        std::size_t holder;
    };
    for (const auto& c : std::vector<Case>{
             {0, 0}, {959, 0}, {960, 1}, {1079, 1}, {1080, 2}, {2999, 3}, {3000, 4}, {~0ull, 4}}) {
        EXPECT_EQ(s.find(c.frame), c.holder) << "frame " << c.frame;
    }
    struct Back {
        std::size_t index;
        std::uint64_t samples;
        std::size_t first;
    };
    for (const auto& c :
         std::vector<Back>{{3, 960, 2},  // back to 1080: packet 2 starts exactly there
                           {3, 961, 1},  // back to 1079: packet 1 starts before it
                           {3, 1080, 1},
                           {3, 1081, 0},
                           {2, 3000, 0},  // more than there is
                           {0, 1, 0},
                           {4, 1, 3}}) {
        EXPECT_EQ(s.back_from(c.index, c.samples), c.first)
            << "index " << c.index << " samples " << c.samples;
    }
}

}  // namespace
}  // namespace kavro
