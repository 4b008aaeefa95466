// The Opus decoder's reading: block and sample reads, rejected packets, headers, raw files.
#include "opus_decoder/opus_decoder.hpp"

#include "decoder_fixture.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kavro {
namespace {

using namespace opus_test;

TEST(OpusDecoderRead, GivesTheSamplesOfAStraightDecodeInAnyBlockSize) {
    for (const Audio* audio : {&stereo48(), &mono16(), &stereo48_long_frames()}) {
        // One sample at a time, a size that divides none of the packet lengths so that reads
        // straddle packets, and a size larger than a packet.
        for (std::size_t block : {std::size_t{1}, std::size_t{334}, std::size_t{8192}}) {
            SCOPED_TRACE(testing::Message()
                         << audio->channels << "ch " << audio->rate << " Hz, block " << block);
            auto decoder = make(ogg(*audio));
            ASSERT_TRUE(decoder);
            EXPECT_EQ(decoder->channels(), audio->channels);
            EXPECT_EQ(decoder->sample_rate(), static_cast<std::uint32_t>(audio->rate));
            // Duration counts frames, so the interleaved sample count is divided by the channels
            // first.
            const auto frames = audio->reference.size() / static_cast<std::size_t>(audio->channels);
            // Checked before any sample is read: the length has to be known from opening the file.
            // Multiplying before dividing keeps the nanoseconds exact up to the final truncation.
            EXPECT_EQ(decoder->total_duration(),
                      Duration::from_nanos(frames * 1'000'000'000ull /
                                           static_cast<std::uint64_t>(audio->rate)));
            EXPECT_EQ(drain(*decoder, block), audio->reference);
            std::vector<float> more(4);
            // Reading on after the end must give nothing, and must leave the configuration as it
            // was.
            EXPECT_EQ(decoder->read(more), 0u);
            EXPECT_EQ(decoder->channels(), audio->channels);
        }
    }
}

TEST(OpusDecoderRead, BlockReadsLogWhatSampleReadsLog) {
    // Collects what one complete playback logs for a given block size. The decoder dies in the
    // inner scope while the capture is still alive, so the lines of its destruction are compared
    // as well.
    auto records = [](std::size_t block) {
        LogCapture capture(log::opus_decoder(), spdlog::level::debug);
        {
            auto decoder = make(ogg(stereo48_long_frames()));
            // Drops the lines from opening the file, which do not depend on the block size.
            capture.clear();
            drain(*decoder, block);
        }
        return capture.texts();
    };
    auto by_sample = records(1);
    // Blocks of 5000 can jump over the progress mark inside a packet, yet the line must appear
    // just as when samples are taken singly.
    EXPECT_EQ(by_sample, records(5000));
    auto count = [&](std::string_view prefix) {
        return std::ranges::count_if(by_sample,
                                     [&](const std::string& t) { return t.starts_with(prefix); });
    };
    // A packet holds 5760 samples, so the mark at 4800 is passed once in each. The first packet
    // passes it too, as its pre-skip ends well before.
    EXPECT_EQ(count("Buffer progress: 4800/5760 samples processed"),
              static_cast<std::ptrdiff_t>(stereo48_long_frames().packets.size()));
    EXPECT_EQ(count("Iterator ended - no more samples available"), 1);
    EXPECT_EQ(count("No more packets in the input"), 1);
}

TEST(OpusDecoderRead, CountsAPacketWhenItIsDecoded) {
    auto decoder = make(ogg(stereo48()));
    // One sample is enough to decode a whole packet: 960 frames times 2 channels gives the 1920
    // decoded samples, while the position counts only the one handed out. The pre-skip is not part
    // of the position.
    ASSERT_TRUE(decoder->next_sample());
    auto stats = decoder->stats();
    EXPECT_EQ(stats.packets_read, 1u);
    EXPECT_EQ(stats.samples_decoded, 1920u);
    EXPECT_EQ(stats.position, 1u);
    EXPECT_EQ(stats.total_bytes_read, stereo48().packets[0].size());
}

// A damaged span costs only itself, and one warning per run of rejected packets: where it
// began (as heard) and how many, with the file's name when the input has one.
TEST(OpusDecoderRead, SkipsRejectedPacketsWithOneWarningPerRun) {
    const auto& a = stereo48();
    // Two runs: three rejected packets in the middle and a single one at the very end. The last
    // has no good packet after it to close the run, so its warning has to come from the end of the
    // stream.
    Packets packets(a.packets.begin(), a.packets.begin() + 50);
    packets.insert(packets.end(), 3, fixtures::invalid_packet());
    packets.insert(packets.end(), a.packets.begin() + 50, a.packets.begin() + 100);
    packets.push_back(fixtures::invalid_packet());
    // The process id keeps test runs going on at the same time from using one another's file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("kavro-opus-damaged-" + std::to_string(::getpid()) + ".opus"))
                                 .string();
    fixtures::write_file(path, fixtures::ogg_opus(2, 48000, packets));
    auto file = io::FileReader::open(path);
    // Removed while still open, so nothing is left behind when a later check fails. POSIX keeps
    // the data readable until the last descriptor closes.
    std::filesystem::remove(path);
    ASSERT_TRUE(file);

    LogCapture capture(log::opus_decoder(), spdlog::level::warn);
    auto created = OpusDecoder::create(std::make_unique<io::FileReader>(std::move(*file)));
    ASSERT_TRUE(created);
    // The result still owns the decoder; this reference is good only as long as that lives.
    auto& decoder = **created;
    // The reference decodes the same damaged list, so the good packets after a gap must match too.
    EXPECT_EQ(drain(decoder, 4096), audio_of(2, 48000, packets).reference);
    // 50 packets of 960 less the pre-skip, then 50 more.
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"Skipped 3 damaged packets in " + path +
                                            " at 0.994 s: Opus decoding failed with code: -4",
                                        "Skipped 1 damaged packet in " + path +
                                            " at 1.994 s: Opus decoding failed with code: -4"}));
    // Rejected packets count as read: 50 + 3 + 50 + 1.
    EXPECT_EQ(decoder.stats().packets_read, 104u);
    EXPECT_TRUE(decoder.stats().ended);
    // Beyond a packet the table cannot time, the end is not known in advance.
    EXPECT_EQ(decoder.total_duration(), std::nullopt);
}

TEST(OpusDecoderRead, PassesAnEmptyPacketToLibopus) {
    Packets packets(mono16().packets.begin(), mono16().packets.begin() + 20);
    // Placed after ten normal packets, so that libopus has sound to continue from when it conceals
    // the gap.
    packets.insert(packets.begin() + 10, Bytes{});
    auto decoder = make(fixtures::ogg_opus(1, 16000, packets));
    auto reference = audio_of(1, 16000, packets).reference;
    // Keeps two empty or very short results from passing as equal: 19 packets of 320 samples are
    // 6080.
    EXPECT_GT(reference.size(), 19u * 320);
    EXPECT_EQ(drain(*decoder, 4096), reference);
}

TEST(OpusDecoderRead, LogsStatisticsAtDestruction) {
    struct Case {
        const char* name;
        Packets packets;
        // Samples asked for before the decoder is destroyed. Packets are decoded on demand, so
        // this decides what the statistics contain.
        std::size_t read;
        std::vector<std::string> expected;
    };
    // Without a packet read, the statistics block is left out. A rejected packet still counts with
    // its 4 bytes, but having no samples it gets no duration line. In the last case only the first
    // packet is decoded: the buffer position is 312 * 2 pre-skip samples plus the one taken, 625,
    // and 1920 samples over 2 channels at 48 kHz last 0.02 s.
    std::vector<Case> cases{
        {"nothing taken",
         stereo48().packets,
         0,
         {"Dropping OpusDecoder instance", "OpusDecoder drop completed"}},
        {"only packet rejected",
         {fixtures::invalid_packet()},
         1,
         {"Dropping OpusDecoder instance", "=== OpusDecoder Statistics ===", "Packets read: 1",
          "Total bytes read: 4", "Samples decoded: 0", "Buffer size: 0 samples",
          "Buffer position: 0", "Ended: true", "Channels: 2", "Sample rate: 48000 Hz",
          "Average packet size: 4.00 bytes", "Average samples per packet: 0.00",
          "===============================", "OpusDecoder drop completed"}},
        {"two packets, one sample out",
         {stereo48().packets[0], stereo48().packets[1]},
         1,
         {"Dropping OpusDecoder instance", "=== OpusDecoder Statistics ===", "Packets read: 1",
          "Total bytes read: " + std::to_string(stereo48().packets[0].size()),
          "Samples decoded: 1920", "Buffer size: 1920 samples", "Buffer position: 625",
          "Ended: false", "Channels: 2", "Sample rate: 48000 Hz",
          fmt::format("Average packet size: {}.00 bytes", stereo48().packets[0].size()),
          "Average samples per packet: 1920.00", "Total decoded duration: 0.02 seconds",
          "===============================", "OpusDecoder drop completed"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must outlive the decoder, whose destructor writes the lines under test.
        LogCapture capture(log::opus_decoder(), spdlog::level::debug);
        {
            auto decoder = make(fixtures::ogg_opus(2, 48000, c.packets));
            std::vector<float> out(c.read);
            decoder->read(out);
            // The last step before the scope closes, so that only the destruction is left in the
            // capture.
            capture.clear();
        }
        auto texts = capture.texts();
        // The libopus state goes last, after the statistics.
        std::vector<std::string> tail{"Destroying Opus decoder",
                                      "Opus decoder destroyed successfully"};
        c.expected.insert(c.expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(texts, c.expected);
    }
}

// ---- identification header ----

TEST(OpusDecoderCreate, TakesConfigurationFromTheLastValidHeader) {
    // The header packets go in front of ordinary mono audio, and the test looks only at what
    // opening the file reports. No samples are decoded.
    struct Case {
        const char* name;
        Packets headers;
        std::uint16_t channels;
        std::uint32_t rate;
        // Added to the number of audio packets expected. A header that is recognised but unusable
        // adds 0, since it is dropped and not played.
        std::size_t extra_packets;  // header-like packets that count as audio
        std::vector<std::string> warnings;
    };
    // Cut one byte below the 19 an identification header needs.
    Bytes short_head = fixtures::opus_head(1, 1, 16000);
    short_head.resize(18);
    // Without a usable header the decoder falls back to stereo at 48 kHz. 44100 Hz becomes 48000
    // because libopus does not decode at that rate, while 16000 is kept. A header of an
    // unsupported version gives a warning and leaves an earlier valid one in force. Too little of
    // the magic makes a packet audio, so the count rises by one.
    std::vector<Case> cases{
        {"no header", {}, 2, 48000, 0, {}},
        {"44.1 kHz input", {fixtures::opus_head(1, 1, 44100)}, 1, 48000, 0, {}},
        {"16 kHz input", {fixtures::opus_head(1, 1, 16000)}, 1, 16000, 0, {}},
        {"version 0",
         {fixtures::opus_head(0, 1, 16000)},
         2,
         48000,
         0,
         {"Unsupported OpusHead version: 0"}},
        {"version 2 after a valid one",
         {fixtures::opus_head(1, 1, 16000), fixtures::opus_head(2, 2, 48000)},
         1,
         16000,
         0,
         {"Unsupported OpusHead version: 2"}},
        {"last one wins",
         {fixtures::opus_head(1, 1, 16000), fixtures::opus_tags(),
          fixtures::opus_head(1, 2, 24000)},
         2,
         24000,
         0,
         {}},
        {"18-byte header dropped", {short_head}, 2, 48000, 0, {}},
        {"5 bytes of the magic are audio", {fixtures::bytes("OpusH")}, 2, 48000, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture(log::opus_decoder(), spdlog::level::warn);
        auto decoder = make(fixtures::ogg_file(c.headers, mono16().packets));
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->channels(), c.channels);
        EXPECT_EQ(decoder->sample_rate(), c.rate);
        EXPECT_EQ(decoder->stats().packet_count, mono16().packets.size() + c.extra_packets);
        EXPECT_EQ(capture.texts(), c.warnings);
    }
}

TEST(OpusDecoderCreate, ParsesHeaderFields) {
    using Result = std::optional<std::pair<std::uint16_t, std::uint32_t>>;
    // 12000 Hz is a rate libopus can decode at and passes through unchanged.
    EXPECT_EQ(OpusDecoder::parse_opus_header(fixtures::opus_head(1, 2, 12000)), Result({2, 12000}));
    // An unsupported rate becomes 48000, but the channel count is returned as it stands, even at
    // 255. Refusing too many channels is left to the creation of the libopus decoder.
    EXPECT_EQ(OpusDecoder::parse_opus_header(fixtures::opus_head(1, 255, 96000)),
              Result({255, 48000}));
    // Only the eighth byte of the magic differs, so comparing a shorter prefix would wrongly
    // accept this packet.
    EXPECT_EQ(OpusDecoder::parse_opus_header(fixtures::bytes("OpusHeaX\x01\x02padding...")),
              std::nullopt);
}

// The header's output gain and the R128 gains are reported, never applied here: the samples are
// libopus's own, whatever the gains (the sink applies them).
TEST(OpusDecoderCreate, ReportsTheHeaderGainAndR128Gains) {
    using audio::GainTag;
    const auto& a = mono16();
    // Each comment is a 4-byte length and its text; the count promises one more than is there.
    Bytes cut = fixtures::opus_tags({"R128_TRACK_GAIN=256"});
    // Skips the 8-byte magic, the 4-byte vendor length and the 7-byte vendor string to reach the
    // low byte of the little-endian comment count, raising it from 1 to 2.
    cut[8 + 4 + 7] = std::byte{2};
    // The R128 tags use the same scale and gain 5 dB on the way: -512 is -2 dB and is reported as
    // 3, 256 is 1 dB and is reported as 6. A value of -14337 comes to just below -51 dB, so it is
    // invalid and clears the album gain that the 0 before it had set. The malformed values are a
    // fraction, a number too large for 16 bits, a name without a value and a leading space.
    const struct {
        const char* what;
        // Fixed point with 8 fractional bits: dividing by 256 gives dB, so -1541 is about -6.02
        // dB.
        std::int16_t header_q78;
        Bytes tags;
        audio::Loudness expected;
    } cases[] = {
        {"header gain and both R128 gains, names in any case",
         -1541,
         fixtures::opus_tags({"ARTIST=x", "R128_TRACK_GAIN=-512", "r128_album_gain=+256"}),
         {-1541 / 256.0f, GainTag{3.0f, std::nullopt}, GainTag{6.0f, std::nullopt}}},
        {"malformed values are ignored",
         0,
         fixtures::opus_tags({"R128_TRACK_GAIN=1.5", "R128_ALBUM_GAIN=40000", "R128_TRACK_GAIN",
                              "R128_ALBUM_GAIN= 12"}),
         {}},
        // 46 dB + 5 dB is the bound; an invalid gain also undoes an earlier one of its name.
        {"gains within 51 dB of the reference",
         0,
         fixtures::opus_tags(
             {"R128_TRACK_GAIN=11776", "R128_ALBUM_GAIN=0", "R128_ALBUM_GAIN=-14337"}),
         {0.0f, GainTag{51.0f, std::nullopt}, std::nullopt}},
        {"the largest header gain, no tags",
         32767,
         fixtures::opus_tags(),
         {32767 / 256.0f, std::nullopt, std::nullopt}},
        {"a cut comment list keeps what came before",
         0,
         cut,
         {0.0f, GainTag{6.0f, std::nullopt}, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto decoder = make(fixtures::ogg_file(
            {fixtures::opus_head(1, 1, 16000, 312, c.header_q78), c.tags}, a.packets));
        ASSERT_TRUE(decoder) << c.what;
        EXPECT_EQ(decoder->loudness(), c.expected) << c.what;
        // Compared with one and the same reference whatever the gain, so any scaling of the
        // samples would show.
        EXPECT_EQ(drain(*decoder, 4096), a.reference) << c.what;
    }
}

// Header parsing accepts six channels; the refusal comes from libopus when its decoder is created.
// The code it returns must reach the caller, both texts and the log unchanged.
TEST(OpusDecoderCreate, SixChannelsFailInLibopus) {
    LogCapture capture(log::opus_decoder(), spdlog::level::err);
    auto error = make_error(fixtures::ogg_opus(6, 48000, mono16().packets));
    EXPECT_EQ(error, OpusDecoderError{OpusDecoderError::InitializationFailed{-1}});
    EXPECT_EQ(error.to_text(), "Opus decoder initialization failed with code: -1");
    EXPECT_EQ(error.debug_text(), "InitializationFailed(-1)");
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{
                  "Failed to create Opus decoder. Error code: -1, decoder_ptr: 0x0"});
}

// ---- raw input ----

TEST(OpusDecoderCreate, RawRecords) {
    // Builds a raw file in which the prefix and the data of each record agree; the damaged inputs
    // below start from it.
    auto records = [](std::initializer_list<std::uint32_t> lengths) {
        Bytes out;
        for (auto n : lengths)
            fixtures::add_raw_record(out, n, Bytes(n, std::byte{0x11}));
        return out;
    };
    Bytes cut_in_prefix = records({10, 20});
    // Two bytes of a four-byte length prefix, following two complete records.
    cut_in_prefix.insert(cut_in_prefix.end(), {std::byte{5}, std::byte{0}});
    Bytes cut_in_data = records({10, 20});
    // The prefix promises 30 bytes and only 12 follow.
    fixtures::add_raw_record(cut_in_data, 30, Bytes(12, std::byte{1}));

    struct Case {
        const char* name;
        Bytes data;
        std::size_t packets;
    };
    // These inputs open without error. A zero length ends the list, so the 50-byte record after it
    // is not counted, and a list may be empty from the start. A prefix cut short after complete
    // records is taken as the end. 4000 bytes is the largest packet accepted, as the error cases
    // show with 4001.
    for (const auto& c : std::vector<Case>{
             {"zero length ends the list", records({10, 4000, 0, 50}), 2},
             {"first length zero", records({0, 10}), 0},
             {"end inside a length prefix", cut_in_prefix, 2},
         }) {
        SCOPED_TRACE(c.name);
        auto decoder = make(c.data);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->stats().packet_count, c.packets);
        EXPECT_EQ(decoder->channels(), 2);
        EXPECT_EQ(decoder->sample_rate(), 48000u);
    }

    using IoError = OpusDecoderError::IoError;
    const IoError eof{IoError::Kind::UnexpectedEof, "failed to fill whole buffer"};
    struct ErrorCase {
        const char* name;
        Bytes data;
        OpusDecoderError error;
        std::string text;
    };
    // Here opening fails altogether, even where a good record came first. Data that stops inside a
    // packet is an error, unlike a stop inside a later prefix, and so is a file too short for its
    // first prefix.
    for (const auto& c : std::vector<ErrorCase>{
             {"4001 bytes",
              records({10, 4001}),
              {OpusDecoderError::InvalidPacketSize{4001}},
              "Invalid packet size: 4001"},
             {"end inside packet data",
              cut_in_data,
              {eof},
              "IO error: failed to fill whole buffer"},
             {"three bytes",
              Bytes(3, std::byte{1}),
              {eof},
              "IO error: failed to fill whole buffer"},
         }) {
        SCOPED_TRACE(c.name);
        auto error = make_error(c.data);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.to_text(), c.text);
    }
}

TEST(OpusDecoderRead, EmptyRawListEndsAtOnce) {
    LogCapture capture(log::opus_decoder(), spdlog::level::debug);
    // Four zero bytes form one length prefix of zero: a valid file with no packets.
    auto decoder = make(Bytes(4, std::byte{0}));
    EXPECT_FALSE(decoder->next_sample());
    EXPECT_EQ(capture.count("No more packets in the input"), 1u);
    // Asking again after the end must stay quiet: the two calls together log the end of the
    // iterator once.
    EXPECT_FALSE(decoder->next_sample());
    EXPECT_EQ(capture.count("Iterator ended - no more samples available"), 1u);
}

TEST(OpusDecoderRead, RawFileWithHeaderDecodesAtItsConfiguration) {
    const auto& a = mono16();
    // The header is stored as an ordinary first record. It sets the configuration and is then left
    // out of the packet count.
    Packets packets{fixtures::opus_head(1, 1, 16000)};
    packets.insert(packets.end(), a.packets.begin(), a.packets.end());
    auto decoder = make(fixtures::raw_file(packets));
    EXPECT_EQ(decoder->channels(), 1);
    EXPECT_EQ(decoder->sample_rate(), 16000u);
    EXPECT_EQ(decoder->stats().packet_count, a.packets.size());
    // Compared with the untrimmed decode: in a raw file the pre-skip stays in the output even when
    // a header is present.
    EXPECT_EQ(drain(*decoder, 1000), a.straight);
}

// Reads happen as the stream plays, so abandoning it must reach a read that waits.
TEST(OpusDecoderRead, InterruptCancelsTheInput) {
    auto state = std::make_shared<FileState>(FileState{ogg(stereo48())});
    auto decoder = make_over(state);
    // Puts the decoder in the middle of playback, with most of the file still unread.
    take(*decoder, 4800);
    LogCapture capture(log::opus_decoder(), spdlog::level::warn);
    decoder->interrupt();
    // The flag lives in the state shared with the input, so this shows that the call got through
    // the decoder to its reader.
    EXPECT_TRUE(state->cancelled);
    // Must return instead of waiting for more input; samples decoded earlier may still come out.
    drain(*decoder, 4096);
    EXPECT_TRUE(decoder->stats().ended);
    // Together with the ended flag this shows that playback stopped early and did not simply reach
    // the end of the file.
    EXPECT_LT(decoder->stats().position, stereo48().reference.size());
    // Stopping on request is no fault of the file, so nothing at warning level may be logged.
    EXPECT_EQ(capture.texts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavro
