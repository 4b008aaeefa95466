// The Opus decoder on damaged, changing and unseekable input.
#include "opus_decoder/opus_decoder.hpp"

#include "decoder_fixture.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kavro {
namespace {

using namespace opus_test;

// A file damaged at open fails as a whole. One that fails or changes once it plays (after its
// first second here) ends with a warning that says where and why, a seek into the failure
// fails with the same cause, and what played until then is what the file held.
TEST(OpusDecoderCreate, DamagedOrChangingOggGivesAClearErrorOrACleanEnd) {
    const Audio& a = stereo48();
    const Bytes good = ogg(a);
    const auto pages = fixtures::page_offsets(good);
    ASSERT_GT(pages.size(), 10u);
    const std::size_t near_end = pages[pages.size() - 2];
    const std::size_t mid = pages[pages.size() / 2];
    // Byte 40 lies behind the 27-byte fixed page header, so the capture pattern and page number
    // stay intact and the checksum has to catch the change.
    Bytes bad_checksum = good;
    bad_checksum[near_end + 40] ^= std::byte{0x55};
    // The pages left are whole, and just the jump in their numbers from 4 to 6 gives the gap away.
    Bytes missing_page = good;
    missing_page.erase(missing_page.begin() + static_cast<std::ptrdiff_t>(pages[5]),
                       missing_page.begin() + static_cast<std::ptrdiff_t>(pages[6]));
    Bytes cut_in_page(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(near_end + 30));
    const Bytes cut_at_page(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(mid));
    // Opening the shortened copy counts the audio packets that are complete before mid, the number
    // the warning has to quote when the file shrinks during play.
    const std::uint64_t packets_before_mid = make(cut_at_page)->stats().packet_count;
    using Change = std::function<void(FileState&)>;
    struct Case {
        const char* name;
        Bytes data;  // at open
        // The cause the error or the warning names; empty: the file plays to its end.
        std::string description;
        Change change;  // none: the damage is there at open
        std::optional<Duration> seek;
    };
    const std::vector<Case> cases{
        {"checksum", bad_checksum,
         fmt::format("Ogg parsing error: lost sync at byte {}: bad capture pattern or checksum",
                     near_end)},
        {"missing page", missing_page,
         "Ogg parsing error: page 6 of stream 1 where page 5 was due"},
        {"cut inside a page", cut_in_page,
         fmt::format("Ogg parsing error: file ends inside a page (30 bytes after byte {})",
                     near_end)},
        {"cut inside a page while it plays", good,
         fmt::format("Ogg parsing error: file ends inside a page (30 bytes after byte {})", mid),
         [&](FileState& f) { f.data.resize(mid + 30); }},
        {"cut at a page boundary while it plays", good,
         fmt::format("the file is shorter than when it was opened: reading ended at audio "
                     "packet {} of {}",
                     packets_before_mid, a.packets.size()),
         [&](FileState& f) { f.data.resize(mid); }},
        {"changed while it plays", good,
         fmt::format("Ogg parsing error: lost sync at byte {}: bad capture pattern or checksum",
                     mid),
         [&](FileState& f) { f.data[mid + 40] ^= std::byte{0x55}; }},
        {"read error mid-file", good, "Input/output error",
         [&](FileState& f) { f.fail_at = mid + 100; }},
        {"read error where a seek lands", good, "Input/output error",
         [&](FileState& f) { f.fail_at = mid; }, secs(8)},
        {"seek to the last page", good, "", [](FileState&) {}, secs(9.99)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's data is copied into the state, which the test shares with the decoder's
        // TestFile. A change made later therefore reaches the open file but not the table.
        auto state = std::make_shared<FileState>(FileState{c.data});
        LogCapture capture(log::opus_decoder(), spdlog::level::warn);
        // Without a change the file must already fail to open. The last row passes a change that
        // does nothing, because its file has to open and play.
        if (!c.change) {
            // While it lives, this capture takes the place of the outer one and records errors
            // alone.
            LogCapture errors(log::opus_decoder(), spdlog::level::err);
            auto result = opus_decoder(std::make_unique<TestFile>(state));
            ASSERT_FALSE(result);
            const std::string text = "IO error: " + c.description;
            EXPECT_EQ(result.error(),
                      (OpusDecoderError{OpusDecoderError::IoError{
                          OpusDecoderError::IoError::Kind::InvalidData, c.description}}));
            EXPECT_EQ(errors.texts(),
                      (std::vector<std::string>{
                          "Error reading packets while scanning the file: " + text,
                          "Failed to create OpusDecoder via helper function: " + text}));
            continue;
        }
        auto decoder = make_over(state);
        ASSERT_TRUE(decoder);
        // One second is 48000 * 2 = 96000 interleaved samples. No seek has happened yet, so they
        // must equal the reference exactly. The change has to come after this read, or it would
        // count as damage at open.
        ASSERT_EQ(take(*decoder, 96000), slice(a.reference, 0, 96000));
        c.change(*state);
        std::size_t landing = 96000;
        if (c.seek) {
            auto sought = decoder->seek(*c.seek);
            // Time to the nearest sample per channel, then times two channels: 8 s gives 384000 *
            // 2 = 768000.
            landing = static_cast<std::size_t>(c.seek->as_secs_f64() * 48000 + 0.5) * 2;
            if (!sought) {
                EXPECT_EQ(sought.error().kind, audio::SeekError::Kind::Other);
                EXPECT_EQ(sought.error().to_text(), "IO error: " + c.description);
                // After a failed seek, whatever still plays is measured from the old position.
                landing = 96000;
            }
        }
        const auto rest = drain(*decoder, 4096);
        EXPECT_TRUE(decoder->stats().ended);
        // How much still plays after a failure is not fixed here, so the reference is cut to the
        // length that came out; sdr_db needs both equally long.
        const auto want = slice(a.reference, landing, rest.size());
        if (!rest.empty()) {
            // After a seek the samples may differ in their last bits, so a ratio is tested instead
            // of equality. Identical samples give infinity and pass.
            EXPECT_GE(sdr_db(rest, want), min_sdr_db);
        }
        if (c.description.empty()) {
            EXPECT_EQ(rest.size(), a.reference.size() - landing);
            EXPECT_EQ(capture.texts(), std::vector<std::string>{});
            continue;
        }
        // The warning's time is where the delivered samples end: 96000 before the change and 48000
        // after it would give 1.500 s.
        const double stopped = static_cast<double>(landing + rest.size()) / 96000;
        EXPECT_EQ(capture.texts(),
                  std::vector<std::string>{fmt::format("Stopped reading at {:.3f} s: IO error: {}",
                                                       stopped, c.description)});
    }
}

// Present at open, a cut between pages looks like a shorter file, so there is no error. The same
// cut made during play ends in a warning, as in the table above.
TEST(OpusDecoderCreate, OggCutAtAPageBoundaryPlaysWhatItHolds) {
    const Bytes good = ogg(stereo48());
    const auto pages = fixtures::page_offsets(good);
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(pages[pages.size() / 2]));
    auto decoder = make(cut);
    ASSERT_TRUE(decoder);
    auto samples = drain(*decoder, 4096);
    // Without this check a decoder that gives nothing would pass, since an empty slice equals an
    // empty result.
    EXPECT_GT(samples.size(), 0u);
    EXPECT_EQ(samples, slice(stereo48().reference, 0, samples.size()));
}

// A FIFO plays from start to end as it arrives, trimmed as a file is; a seek forwards times its
// way there, one backwards cannot be done.
TEST(OpusDecoderUnseekable, PlaysToTheEndAndSeeksForwardsOnly) {
    const auto& a = music48();
    std::int64_t total_48k = 0;
    for (const auto& p : a.packets)
        total_48k += fixtures::samples_48k(p);
    // The last granule position is set 374 samples short of the packets' total, which tells the
    // decoder to drop that many per channel at the end.
    const Bytes file = fixtures::ogg_file({fixtures::opus_head(1, 2, 48000), fixtures::opus_tags()},
                                          a.packets, 1, total_48k - 374);
    // At 48 kHz a granule step is one sample per channel, hence 374 * 2 interleaved. The pre-skip
    // is already gone from the reference.
    const auto expected = slice(a.reference, 0, a.reference.size() - 374 * 2);
    {
        auto decoder = make_over(std::make_shared<FileState>(FileState{file}), false);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->total_duration(), std::nullopt);
        EXPECT_EQ(drain(*decoder, 4096), expected);
    }
    // A new decoder, because the drained one cannot go back.
    auto decoder = make_over(std::make_shared<FileState>(FileState{file}), false);
    take(*decoder, 4800);
    ASSERT_TRUE(decoder->seek(secs(5)));
    // 5 s * 48000 * 2 channels = 480000.
    expect_landed(*decoder, a, 480000);
    auto back = decoder->seek(secs(1));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().kind, audio::SeekError::Kind::NotSupported);
    // The refused seek must leave the decoder usable. This target lies past the end of the
    // ten-second file, so the seek succeeds and stops at the trimmed end.
    ASSERT_TRUE(decoder->seek(secs(30)));
    EXPECT_TRUE(decoder->stats().ended);
    EXPECT_EQ(decoder->stats().position, expected.size());
    EXPECT_FALSE(decoder->next_sample());

    auto raw =
        make_over(std::make_shared<FileState>(FileState{fixtures::raw_file(a.packets)}), false);
    ASSERT_TRUE(raw);
    // Raw records carry no pre-skip and no end trim, so the comparison is with every sample
    // libopus gives.
    EXPECT_EQ(drain(*raw, 4096), a.straight);
}

}  // namespace
}  // namespace kavro
