// The Opus decoder's seeks: landing on the frame, their cost, packet order, logging.
#include "opus_decoder/opus_decoder.hpp"

#include "decoder_fixture.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

namespace kavro {
namespace {

using namespace opus_test;

// Each case starts from its own decoder, reads some samples to set the starting state, seeks once,
// then has the output compared with the reference from the expected index on.
TEST(OpusDecoderSeek, LandsOnTheTargetFrame) {
    struct Case {
        const char* name;
        const Audio& audio;
        // Counted in interleaved samples, not frames: at 48 kHz stereo, 96000 is one second.
        std::size_t read_before;
        Duration target;
        std::size_t landing;  // index in the reference
    };
    // A landing is the whole frames before the target times the channels. 1.000015 s at 48 kHz is
    // 48000.72 frames, so frame 48000, sample 96000. For 16 kHz mono, 2.00003 s is 32000.48 frames
    // and lands on 32000. Rounding up, or rounding samples instead of frames, would fail the odd
    // targets or swap the stereo channels.
    const std::vector<Case> cases{
        {"forward from fresh", music48(), 0, secs(5), 480000},
        {"odd target rounds down to a frame", music48(), 0, secs(1.000015), 96000},
        {"forward with samples buffered", music48(), 100, secs(3), 288000},
        {"forward inside the current packet", music48(), 100, secs(0.01), 960},
        {"forward by less than the pre-roll", music48(), 96000, secs(1.1), 105600},
        {"inside the first pre-roll", music48(), 0, secs(0.1), 9600},
        {"exactly at a packet boundary", music48(), 0, secs(3.02), 289920},
        {"backwards", music48(), 480000, secs(2), 192000},
        {"backwards to the start", music48(), 1000, secs(0), 0},
        {"backwards inside the current packet", music48(), 1000, secs(0.001), 96},
        {"already there", music48(), 4800, secs(0.05), 4800},
        {"2.5 ms packets", music48_short_frames(), 0, secs(1.5), 144000},
        {"mono 16 kHz", music16_mono(), 0, secs(1), 16000},
        {"mono 16 kHz odd target", music16_mono(), 0, secs(2.00003), 32000},
        {"mono 16 kHz backwards", music16_mono(), 40000, secs(1.5), 24000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = make(ogg(c.audio));
        // A short read would leave the decoder somewhere other than the case describes, so it
        // stops the test before the seek.
        ASSERT_EQ(take(*decoder, c.read_before).size(), c.read_before);
        ASSERT_TRUE(decoder->seek(c.target));
        expect_landed(*decoder, c.audio, c.landing);
    }
}

TEST(OpusDecoderSeek, BackwardsThenForwards) {
    const auto& a = music48();
    auto decoder = make(ogg(a));
    // One decoder serves the whole list, so each seek inherits what the last one left behind. The
    // order mixes long jumps both ways with a short hop from 8.0 to 8.5.
    for (double s : {7.0, 2.0, 8.0, 8.5, 0.3, 9.9, 4.44}) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(decoder->seek(secs(s)));
        // Rounding before doubling keeps the index on a left-channel sample. Plain truncation
        // could lose a frame when a product such as 4.44 * 48000 comes out just under its whole
        // value.
        expect_landed(*decoder, a, static_cast<std::size_t>(std::lround(s * 48000)) * 2);
    }
}

TEST(OpusDecoderSeek, PastTheEndEndsTheStreamUntilABackwardsSeek) {
    const auto& a = music48();
    auto decoder = make(ogg(a));
    // Reading 0.05 s first makes the distance differ from the target: 20 s is 1920000 samples,
    // less 4800 gives the 1915200 in the warning.
    take(*decoder, 4800);
    {
        LogCapture capture(log::opus_decoder(), spdlog::level::warn);
        ASSERT_TRUE(decoder->seek(secs(20)));
        // The skipped count is what was really left, the reference less the 4800 samples already
        // taken, not the distance asked for.
        EXPECT_EQ(capture.texts(),
                  std::vector<std::string>{fmt::format(
                      "Reached end of stream while seeking (skipped {} of 1915200 samples)",
                      a.reference.size() - 4800)});
    }
    EXPECT_TRUE(decoder->stats().ended);
    EXPECT_EQ(decoder->stats().position, a.reference.size());
    EXPECT_FALSE(decoder->next_sample());
    // Seeking past the end again, now from an ended stream, must still succeed and must not bring
    // samples back.
    ASSERT_TRUE(decoder->seek(secs(25)));
    EXPECT_FALSE(decoder->next_sample());
    ASSERT_TRUE(decoder->seek(secs(1)));
    expect_landed(*decoder, a, 96000);
}

// The cost of a seek must not grow with its distance: count the packets libopus decodes.
TEST(OpusDecoderSeek, DecodesOnlyThePreRollAndTheTargetPacket) {
    const auto& a = music48();
    auto decoder = make(ogg(a));
    // Music packets here last 20 ms. The two extra leave room for the target packet and for a
    // pre-roll that begins partway through a packet.
    const std::size_t bound = OpusDecoder::preroll_ms / 20 + 2;
    for (double s : {9.0, 1.0, 9.5, 5.0}) {
        SCOPED_TRACE(s);
        // Made anew for each seek, so the count does not add up over the loop.
        LogCapture capture(log::opus_decoder(), spdlog::level::debug);
        ASSERT_TRUE(decoder->seek(secs(s)));
        EXPECT_LE(capture.count_prefix("Decoding Opus packet:"), bound);
    }
}

// Nor may its reading grow with the distance: a seek reads from the last resume point a second
// or so before the pre-roll, not from the start.
TEST(OpusDecoderSeek, ReadsOnlyAroundTheTarget) {
    // The state is shared with the decoder's input, which lets the test watch the bytes handed out
    // while the decoder owns the reader.
    auto state = std::make_shared<FileState>(FileState{ogg(music48())});
    auto decoder = make_over(state);
    // The music lasts 10 s, so a tenth of the file is its average size per second.
    const std::size_t per_second = state->data.size() / 10;
    for (double s : {9.0, 1.0, 9.5, 5.0}) {
        SCOPED_TRACE(s);
        // Creating the decoder and the earlier seeks have already read from the file; only this
        // seek's bytes may count.
        state->delivered = 0;
        ASSERT_TRUE(decoder->seek(secs(s)));
        // A second between points, the pre-roll and one packet, and the reader's 8 KiB chunk.
        EXPECT_LE(state->delivered, 2 * per_second + 8192);
    }
}

// Packets the table cannot time (an empty one, which libopus conceals, and one it rejects)
// keep their place: a seek beyond them lands where a decode from the start would.
TEST(OpusDecoderSeek, PacketsWithoutADurationAreDecodedToCount) {
    const auto& a = music48();
    // The empty packet goes in after 100 good ones, at about 2 s, and the rejected one after 200.
    // With the concealed 120 ms in between, that one sits at about 4.12 s.
    Packets packets(a.packets.begin(), a.packets.begin() + 100);
    packets.push_back(Bytes{});
    packets.insert(packets.end(), a.packets.begin() + 100, a.packets.begin() + 200);
    packets.push_back(fixtures::invalid_packet());
    packets.insert(packets.end(), a.packets.begin() + 200, a.packets.end());
    const Audio damaged = audio_of(2, 48000, packets);
    // 500 packets of 20 ms and the concealed 120 ms; the rejected one gives nothing.
    ASSERT_EQ(damaged.straight.size(), (500 * 960 + 5760) * 2u);

    auto decoder = make(ogg(damaged));
    // These targets fall on both sides of the empty packet but stay short of the rejected one.
    for (double s : {1.0, 3.0, 1.5, 2.5, 0.5}) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(decoder->seek(secs(s)));
        expect_landed(*decoder, damaged, static_cast<std::size_t>(std::lround(s * 48000)) * 2);
    }
    LogCapture capture(log::opus_decoder(), spdlog::level::warn);
    // The first seek beyond both odd packets. The concealed 120 ms counts towards the position and
    // the rejected packet adds nothing, so 4.5 s is still 4.5 * 96000 = 432000.
    ASSERT_TRUE(decoder->seek(secs(4.5)));
    expect_landed(*decoder, damaged, 432000);
    // The stream lasts about 10.12 s, so 11 s runs off its end.
    ASSERT_TRUE(decoder->seek(secs(11)));
    EXPECT_EQ(decoder->stats().position, damaged.reference.size());
    EXPECT_TRUE(decoder->stats().ended);
    // Counted by prefix, so other warnings from the same seeks do not matter.
    EXPECT_EQ(capture.count_prefix("Reached end of stream while seeking"), 1u);
    ASSERT_TRUE(decoder->seek(secs(1.25)));
    expect_landed(*decoder, damaged, 120000);
}

// Packets in file order, whichever container held them.
TEST(OpusDecoderSeek, FollowsThePacketOrderOfMultiplexedAndRawFiles) {
    const auto& a = music48();
    // Two logical streams, their pages alternating: the decoder takes the packets in the order
    // the pages complete them.
    fixtures::OggStream one(1);
    fixtures::OggStream two(2);
    Bytes muxed;
    // The identification header travels in one stream and the tags in the other, yet the
    // configuration must hold for the packets of both.
    one.add(fixtures::opus_head(1, 2, 48000), true);
    one.take_pages(muxed);
    two.add(fixtures::opus_tags(), true);
    two.take_pages(muxed);
    const std::size_t half = a.packets.size() / 2;
    Packets order;
    // Pages carry ten packets. The first stream holds packets 0 to 249 and the second 250 to 499,
    // so the file order is 0-9, 250-259, 10-19, 260-269 and so on.
    for (std::size_t i = 0; i < half; i += 10) {
        for (auto* s : {&one, &two}) {
            std::size_t from = s == &one ? i : half + i;
            for (std::size_t j = from; j < from + 10; ++j) {
                // The flag is set on the tenth packet, which closes the page there; without it the
                // pages would not alternate as the expected order assumes.
                s->add(a.packets[j], j + 1 == from + 10);
                order.push_back(a.packets[j]);
            }
            s->take_pages(muxed);
        }
    }
    const Audio interleaved = audio_of(2, 48000, order);
    // Nothing is trimmed from the start of a raw file, so the untrimmed decode serves as its
    // reference too.
    Audio raw{2, 48000, a.packets, a.straight, a.straight};

    struct Case {
        const char* name;
        Bytes file;
        const Audio& audio;
    };
    for (const auto& c : std::vector<Case>{{"multiplexed", muxed, interleaved},
                                           {"raw", fixtures::raw_file(a.packets), raw}}) {
        SCOPED_TRACE(c.name);
        auto decoder = make(c.file);
        // Header and tags packets are left out of the count.
        ASSERT_EQ(decoder->stats().packet_count, c.audio.packets.size());
        for (double s : {6.3, 0.9, 4.0}) {
            SCOPED_TRACE(s);
            ASSERT_TRUE(decoder->seek(secs(s)));
            expect_landed(*decoder, c.audio, static_cast<std::size_t>(std::lround(s * 48000)) * 2);
        }
    }
}

TEST(OpusDecoderSeek, LogsTheSeek) {
    LogCapture capture(log::opus_decoder(), spdlog::level::debug);
    auto decoder = make(ogg(stereo48()));
    // 200000 samples is about 2.08 s, just beyond the target, which makes the first seek a
    // backwards one.
    take(*decoder, 200000);
    capture.clear();
    ASSERT_TRUE(decoder->seek(secs(2)));
    ASSERT_TRUE(decoder->seek(secs(2)));
    auto texts = capture.texts();
    // 2 s is 96000 frames; with the 312 frames of pre-skip in front, frame 96312 falls in packet
    // 100 of 960 frames each. A backwards seek reports its distance from the start, hence 192000
    // and not 8000. The second seek to the same place stops at the position check.
    std::vector<std::string> in_order{
        "Attempting to seek to position: 2s",
        "Target sample position: 192000 (for 2.00s)",
        "Seeking backwards",
        "Need to skip 192000 samples to reach target position",
        "Seeking by the index: target in packet 100 of 500, decoding from packet 88",
        "Resetting Opus decoder state",
        "Opus decoder state reset completed",
        "Seek completed: skipped 192000 samples, now at 2.00s",
        "Seek to 2.00s completed successfully",
        "Attempting to seek to position: 2s",
        "Target sample position: 192000 (for 2.00s)",
        "Already at target position",
    };
    // The search resumes after each match, so other lines may come between but the order must
    // hold, and the repeated lines have to be found a second time.
    auto from = texts.begin();
    for (const auto& line : in_order) {
        from = std::find(from, texts.end(), line);
        ASSERT_NE(from, texts.end()) << "missing or out of order: " << line;
        ++from;
    }
    // Nothing may be logged after this line, which shows that the second seek did no further work.
    EXPECT_EQ(texts.back(), "Already at target position");
}

}  // namespace
}  // namespace kavro
