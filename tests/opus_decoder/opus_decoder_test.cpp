#include "opus_decoder/opus_decoder.hpp"

#include "fixtures.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

namespace kavro {
namespace {

using fixtures::Bytes;
using fixtures::LogCapture;
using fixtures::Packets;

std::unique_ptr<io::ByteStream> stream(Bytes data) {
    return std::make_unique<io::MemoryStream>(std::move(data));
}

std::unique_ptr<OpusDecoder> make(Bytes data) {
    auto decoder = OpusDecoder::create(stream(std::move(data)));
    if (!decoder)
        ADD_FAILURE() << decoder.error().to_text();
    return decoder ? std::move(*decoder) : nullptr;
}

OpusDecoderError make_error(Bytes data) {
    auto decoder = OpusDecoder::create(stream(std::move(data)));
    if (decoder)
        ADD_FAILURE() << "decoder built";
    return decoder ? OpusDecoderError{} : decoder.error();
}

// The bytes of a file, which the test may change while the decoder reads them. Reads at or past
// byte `fail_at` fail with EIO; an input that cannot seek (a FIFO) has no size.
struct FileState {
    Bytes data;
    std::size_t fail_at = std::numeric_limits<std::size_t>::max();
    std::size_t delivered = 0;  // bytes read so far
    bool cancelled = false;
};

class TestFile final : public io::ByteStream {
  public:
    explicit TestFile(std::shared_ptr<FileState> state, bool seekable = true)
        : state_(std::move(state)), seekable_(seekable) {}
    std::expected<std::size_t, std::error_code> read(std::span<std::byte> out) override {
        if (state_->cancelled)
            return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        if (pos_ >= state_->fail_at)
            return std::unexpected(std::make_error_code(std::errc::io_error));
        const std::size_t end = std::min(state_->data.size(), state_->fail_at);
        const std::size_t n = pos_ >= end ? 0 : std::min(out.size(), end - pos_);
        std::memcpy(out.data(), state_->data.data() + pos_, n);
        pos_ += n;
        state_->delivered += n;
        return n;
    }
    std::expected<std::uint64_t, std::error_code> seek(std::uint64_t offset) override {
        if (!seekable_)
            return std::unexpected(std::make_error_code(std::errc::invalid_seek));
        pos_ = static_cast<std::size_t>(offset);
        return offset;
    }
    std::optional<std::uint64_t> size() const override {
        return seekable_ ? std::optional<std::uint64_t>(state_->data.size()) : std::nullopt;
    }
    void cancel() noexcept override { state_->cancelled = true; }

  private:
    std::shared_ptr<FileState> state_;
    bool seekable_;
    std::size_t pos_ = 0;
};

std::unique_ptr<OpusDecoder> make_over(const std::shared_ptr<FileState>& state,
                                       bool seekable = true) {
    auto decoder = OpusDecoder::create(std::make_unique<TestFile>(state, seekable));
    if (!decoder)
        ADD_FAILURE() << decoder.error().to_text();
    return decoder ? std::move(*decoder) : nullptr;
}

// Reads until the stream ends, plus one more request, in blocks of `block` samples (1 goes
// through next_sample()).
std::vector<float> drain(OpusDecoder& decoder, std::size_t block) {
    std::vector<float> out;
    if (block == 1) {
        while (auto s = decoder.next_sample())
            out.push_back(*s);
        EXPECT_FALSE(decoder.next_sample());
        return out;
    }
    std::vector<float> buffer(block);
    while (std::size_t n = decoder.read(buffer))
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

std::vector<float> take(OpusDecoder& decoder, std::size_t n) {
    std::vector<float> out(n);
    out.resize(decoder.read(out));
    return out;
}

std::vector<float> slice(const std::vector<float>& v, std::size_t from, std::size_t n) {
    from = std::min(from, v.size());
    n = std::min(n, v.size() - from);
    return {v.begin() + static_cast<std::ptrdiff_t>(from),
            v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

struct Audio {
    int channels;
    int rate;
    Packets packets;
    std::vector<float> reference;  // as an Ogg file of the packets plays: the pre-skip dropped
    std::vector<float> straight;   // every sample libopus gives, as a raw file plays
};

// The fixtures' 312-sample pre-skip at `rate`, interleaved.
std::size_t head_of(int channels, int rate) {
    return static_cast<std::size_t>(312 * rate / 48000 * channels);
}

Audio audio_of(int channels, int rate, Packets packets) {
    auto straight = fixtures::straight_decode(packets, channels, rate);
    std::vector<float> reference(
        straight.begin() + static_cast<std::ptrdiff_t>(head_of(channels, rate)), straight.end());
    return {channels, rate, std::move(packets), std::move(reference), std::move(straight)};
}

const Audio& stereo48() {
    static const Audio audio = audio_of(2, 48000, fixtures::encode(2, 48000, 10.0));
    return audio;
}

const Audio& mono16() {
    static const Audio audio = audio_of(1, 16000, fixtures::encode(1, 16000, 3.0));
    return audio;
}

// Long packets (60 ms), so the buffer passes the 4800-sample progress mark.
const Audio& stereo48_long_frames() {
    static const Audio audio = audio_of(2, 48000, fixtures::encode(2, 48000, 2.0, 60));
    return audio;
}

Bytes ogg(const Audio& a) {
    return fixtures::ogg_opus(a.channels, a.rate, a.packets);
}

// ---- construction and reading ----

TEST(OpusDecoderRead, GivesTheSamplesOfAStraightDecodeInAnyBlockSize) {
    for (const Audio* audio : {&stereo48(), &mono16(), &stereo48_long_frames()}) {
        for (std::size_t block : {std::size_t{1}, std::size_t{334}, std::size_t{8192}}) {
            SCOPED_TRACE(testing::Message()
                         << audio->channels << "ch " << audio->rate << " Hz, block " << block);
            auto decoder = make(ogg(*audio));
            ASSERT_TRUE(decoder);
            EXPECT_EQ(decoder->channels(), audio->channels);
            EXPECT_EQ(decoder->sample_rate(), static_cast<std::uint32_t>(audio->rate));
            const auto frames = audio->reference.size() / static_cast<std::size_t>(audio->channels);
            EXPECT_EQ(decoder->total_duration(),
                      Duration::from_nanos(frames * 1'000'000'000ull /
                                           static_cast<std::uint64_t>(audio->rate)));
            EXPECT_EQ(drain(*decoder, block), audio->reference);
            std::vector<float> more(4);
            EXPECT_EQ(decoder->read(more), 0u);
            EXPECT_EQ(decoder->channels(), audio->channels);
        }
    }
}

TEST(OpusDecoderRead, BlockReadsLogWhatSampleReadsLog) {
    auto records = [](std::size_t block) {
        LogCapture capture(log::opus_decoder(), spdlog::level::debug);
        {
            auto decoder = make(ogg(stereo48_long_frames()));
            capture.clear();
            drain(*decoder, block);
        }
        return capture.texts();
    };
    auto by_sample = records(1);
    EXPECT_EQ(by_sample, records(5000));
    auto count = [&](std::string_view prefix) {
        return std::ranges::count_if(by_sample,
                                     [&](const std::string& t) { return t.starts_with(prefix); });
    };
    EXPECT_EQ(count("Buffer progress: 4800/5760 samples processed"),
              static_cast<std::ptrdiff_t>(stereo48_long_frames().packets.size()));
    EXPECT_EQ(count("Iterator ended - no more samples available"), 1);
    EXPECT_EQ(count("No more packets in the input"), 1);
}

TEST(OpusDecoderRead, CountsAPacketWhenItIsDecoded) {
    auto decoder = make(ogg(stereo48()));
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
    Packets packets(a.packets.begin(), a.packets.begin() + 50);
    packets.insert(packets.end(), 3, fixtures::invalid_packet());
    packets.insert(packets.end(), a.packets.begin() + 50, a.packets.begin() + 100);
    packets.push_back(fixtures::invalid_packet());
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("kavro-opus-damaged-" + std::to_string(::getpid()) + ".opus"))
                                 .string();
    fixtures::write_file(path, fixtures::ogg_opus(2, 48000, packets));
    auto file = io::FileReader::open(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(file);

    LogCapture capture(log::opus_decoder(), spdlog::level::warn);
    auto created = OpusDecoder::create(std::make_unique<io::FileReader>(std::move(*file)));
    ASSERT_TRUE(created);
    auto& decoder = **created;
    EXPECT_EQ(drain(decoder, 4096), audio_of(2, 48000, packets).reference);
    // 50 packets of 960 less the pre-skip, then 50 more.
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"Skipped 3 damaged packets in " + path +
                                            " at 0.994 s: Opus decoding failed with code: -4",
                                        "Skipped 1 damaged packet in " + path +
                                            " at 1.994 s: Opus decoding failed with code: -4"}));
    EXPECT_EQ(decoder.stats().packets_read, 104u);
    EXPECT_TRUE(decoder.stats().ended);
    // Beyond a packet the table cannot time, the end is not known in advance.
    EXPECT_EQ(decoder.total_duration(), std::nullopt);
}

TEST(OpusDecoderRead, PassesAnEmptyPacketToLibopus) {
    Packets packets(mono16().packets.begin(), mono16().packets.begin() + 20);
    packets.insert(packets.begin() + 10, Bytes{});
    auto decoder = make(fixtures::ogg_opus(1, 16000, packets));
    auto reference = audio_of(1, 16000, packets).reference;
    EXPECT_GT(reference.size(), 19u * 320);
    EXPECT_EQ(drain(*decoder, 4096), reference);
}

TEST(OpusDecoderRead, LogsStatisticsAtDestruction) {
    struct Case {
        const char* name;
        Packets packets;
        std::size_t read;
        std::vector<std::string> expected;
    };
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
        LogCapture capture(log::opus_decoder(), spdlog::level::debug);
        {
            auto decoder = make(fixtures::ogg_opus(2, 48000, c.packets));
            std::vector<float> out(c.read);
            decoder->read(out);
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
    struct Case {
        const char* name;
        Packets headers;
        std::uint16_t channels;
        std::uint32_t rate;
        std::size_t extra_packets;  // header-like packets that count as audio
        std::vector<std::string> warnings;
    };
    Bytes short_head = fixtures::opus_head(1, 1, 16000);
    short_head.resize(18);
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
    EXPECT_EQ(OpusDecoder::parse_opus_header(fixtures::opus_head(1, 2, 12000)), Result({2, 12000}));
    EXPECT_EQ(OpusDecoder::parse_opus_header(fixtures::opus_head(1, 255, 96000)),
              Result({255, 48000}));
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
    cut[8 + 4 + 7] = std::byte{2};
    const struct {
        const char* what;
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
        EXPECT_EQ(drain(*decoder, 4096), a.reference) << c.what;
    }
}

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
    auto records = [](std::initializer_list<std::uint32_t> lengths) {
        Bytes out;
        for (auto n : lengths)
            fixtures::add_raw_record(out, n, Bytes(n, std::byte{0x11}));
        return out;
    };
    Bytes cut_in_prefix = records({10, 20});
    cut_in_prefix.insert(cut_in_prefix.end(), {std::byte{5}, std::byte{0}});
    Bytes cut_in_data = records({10, 20});
    fixtures::add_raw_record(cut_in_data, 30, Bytes(12, std::byte{1}));

    struct Case {
        const char* name;
        Bytes data;
        std::size_t packets;
    };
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
    auto decoder = make(Bytes(4, std::byte{0}));
    EXPECT_FALSE(decoder->next_sample());
    EXPECT_EQ(capture.count("No more packets in the input"), 1u);
    EXPECT_FALSE(decoder->next_sample());
    EXPECT_EQ(capture.count("Iterator ended - no more samples available"), 1u);
}

TEST(OpusDecoderRead, RawFileWithHeaderDecodesAtItsConfiguration) {
    const auto& a = mono16();
    Packets packets{fixtures::opus_head(1, 1, 16000)};
    packets.insert(packets.end(), a.packets.begin(), a.packets.end());
    auto decoder = make(fixtures::raw_file(packets));
    EXPECT_EQ(decoder->channels(), 1);
    EXPECT_EQ(decoder->sample_rate(), 16000u);
    EXPECT_EQ(decoder->stats().packet_count, a.packets.size());
    EXPECT_EQ(drain(*decoder, 1000), a.straight);
}

// ---- seeking ----

Duration secs(double s) {
    return *Duration::from_secs_f64(s);
}

// Music-like material, where libopus's state takes longest to settle after a seek.
const Audio& music48() {
    static const Audio audio = audio_of(2, 48000, fixtures::encode_music(2, 48000, 10.0));
    return audio;
}

const Audio& music16_mono() {
    static const Audio audio = audio_of(1, 16000, fixtures::encode_music(1, 16000, 4.0));
    return audio;
}

const Audio& music48_short_frames() {
    static const Audio audio = audio_of(2, 48000, fixtures::encode_music(2, 48000, 3.0, 2.5));
    return audio;
}

// Signal-to-difference ratio in dB of `got` against `want` (same length); infinite when equal.
double sdr_db(const std::vector<float>& got, const std::vector<float>& want) {
    double signal = 0;
    double difference = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        signal += double{want[i]} * want[i];
        double d = double{got[i]} - want[i];
        difference += d * d;
    }
    return 10 * std::log10(signal / difference);
}

// A seek decodes from a reset libopus state a little before the target, so the samples after
// landing may differ in their last bits from a decode that ran from the first packet; over the
// first 100 ms they must stay this far below the signal.
constexpr double min_sdr_db = 60;

// The decoder stands at `landing` of the reference, and the next 100 ms are the reference's
// within the bound.
void expect_landed(OpusDecoder& decoder, const Audio& audio, std::size_t landing) {
    EXPECT_EQ(decoder.stats().position, landing);
    const std::size_t n = static_cast<std::size_t>(audio.rate / 10 * audio.channels);
    auto got = take(decoder, n);
    auto want = slice(audio.reference, landing, n);
    ASSERT_EQ(got.size(), want.size());
    if (!want.empty()) {
        EXPECT_GE(sdr_db(got, want), min_sdr_db);
    }
}

TEST(OpusDecoderSeek, LandsOnTheTargetFrame) {
    struct Case {
        const char* name;
        const Audio& audio;
        std::size_t read_before;
        Duration target;
        std::size_t landing;  // index in the reference
    };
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
        ASSERT_EQ(take(*decoder, c.read_before).size(), c.read_before);
        ASSERT_TRUE(decoder->seek(c.target));
        expect_landed(*decoder, c.audio, c.landing);
    }
}

TEST(OpusDecoderSeek, BackwardsThenForwards) {
    const auto& a = music48();
    auto decoder = make(ogg(a));
    for (double s : {7.0, 2.0, 8.0, 8.5, 0.3, 9.9, 4.44}) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(decoder->seek(secs(s)));
        expect_landed(*decoder, a, static_cast<std::size_t>(std::lround(s * 48000)) * 2);
    }
}

TEST(OpusDecoderSeek, PastTheEndEndsTheStreamUntilABackwardsSeek) {
    const auto& a = music48();
    auto decoder = make(ogg(a));
    take(*decoder, 4800);
    {
        LogCapture capture(log::opus_decoder(), spdlog::level::warn);
        ASSERT_TRUE(decoder->seek(secs(20)));
        EXPECT_EQ(capture.texts(),
                  std::vector<std::string>{fmt::format(
                      "Reached end of stream while seeking (skipped {} of 1915200 samples)",
                      a.reference.size() - 4800)});
    }
    EXPECT_TRUE(decoder->stats().ended);
    EXPECT_EQ(decoder->stats().position, a.reference.size());
    EXPECT_FALSE(decoder->next_sample());
    ASSERT_TRUE(decoder->seek(secs(25)));
    EXPECT_FALSE(decoder->next_sample());
    ASSERT_TRUE(decoder->seek(secs(1)));
    expect_landed(*decoder, a, 96000);
}

// The cost of a seek must not grow with its distance: count the packets libopus decodes.
TEST(OpusDecoderSeek, DecodesOnlyThePreRollAndTheTargetPacket) {
    const auto& a = music48();
    auto decoder = make(ogg(a));
    const std::size_t bound = OpusDecoder::preroll_ms / 20 + 2;
    for (double s : {9.0, 1.0, 9.5, 5.0}) {
        SCOPED_TRACE(s);
        LogCapture capture(log::opus_decoder(), spdlog::level::debug);
        ASSERT_TRUE(decoder->seek(secs(s)));
        EXPECT_LE(capture.count_prefix("Decoding Opus packet:"), bound);
    }
}

// Nor may its reading grow with the distance: a seek reads from the last resume point a second
// or so before the pre-roll, not from the start.
TEST(OpusDecoderSeek, ReadsOnlyAroundTheTarget) {
    auto state = std::make_shared<FileState>(FileState{ogg(music48())});
    auto decoder = make_over(state);
    const std::size_t per_second = state->data.size() / 10;
    for (double s : {9.0, 1.0, 9.5, 5.0}) {
        SCOPED_TRACE(s);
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
    Packets packets(a.packets.begin(), a.packets.begin() + 100);
    packets.push_back(Bytes{});
    packets.insert(packets.end(), a.packets.begin() + 100, a.packets.begin() + 200);
    packets.push_back(fixtures::invalid_packet());
    packets.insert(packets.end(), a.packets.begin() + 200, a.packets.end());
    const Audio damaged = audio_of(2, 48000, packets);
    // 500 packets of 20 ms and the concealed 120 ms; the rejected one gives nothing.
    ASSERT_EQ(damaged.straight.size(), (500 * 960 + 5760) * 2u);

    auto decoder = make(ogg(damaged));
    for (double s : {1.0, 3.0, 1.5, 2.5, 0.5}) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(decoder->seek(secs(s)));
        expect_landed(*decoder, damaged, static_cast<std::size_t>(std::lround(s * 48000)) * 2);
    }
    LogCapture capture(log::opus_decoder(), spdlog::level::warn);
    ASSERT_TRUE(decoder->seek(secs(4.5)));
    expect_landed(*decoder, damaged, 432000);
    ASSERT_TRUE(decoder->seek(secs(11)));
    EXPECT_EQ(decoder->stats().position, damaged.reference.size());
    EXPECT_TRUE(decoder->stats().ended);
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
    one.add(fixtures::opus_head(1, 2, 48000), true);
    one.take_pages(muxed);
    two.add(fixtures::opus_tags(), true);
    two.take_pages(muxed);
    const std::size_t half = a.packets.size() / 2;
    Packets order;
    for (std::size_t i = 0; i < half; i += 10) {
        for (auto* s : {&one, &two}) {
            std::size_t from = s == &one ? i : half + i;
            for (std::size_t j = from; j < from + 10; ++j) {
                s->add(a.packets[j], j + 1 == from + 10);
                order.push_back(a.packets[j]);
            }
            s->take_pages(muxed);
        }
    }
    const Audio interleaved = audio_of(2, 48000, order);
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
    take(*decoder, 200000);
    capture.clear();
    ASSERT_TRUE(decoder->seek(secs(2)));
    ASSERT_TRUE(decoder->seek(secs(2)));
    auto texts = capture.texts();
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
    auto from = texts.begin();
    for (const auto& line : in_order) {
        from = std::find(from, texts.end(), line);
        ASSERT_NE(from, texts.end()) << "missing or out of order: " << line;
        ++from;
    }
    EXPECT_EQ(texts.back(), "Already at target position");
}

// ---- damaged and changing input ----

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
    Bytes bad_checksum = good;
    bad_checksum[near_end + 40] ^= std::byte{0x55};
    Bytes missing_page = good;
    missing_page.erase(missing_page.begin() + static_cast<std::ptrdiff_t>(pages[5]),
                       missing_page.begin() + static_cast<std::ptrdiff_t>(pages[6]));
    Bytes cut_in_page(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(near_end + 30));
    const Bytes cut_at_page(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(mid));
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
        auto state = std::make_shared<FileState>(FileState{c.data});
        LogCapture capture(log::opus_decoder(), spdlog::level::warn);
        if (!c.change) {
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
        ASSERT_EQ(take(*decoder, 96000), slice(a.reference, 0, 96000));
        c.change(*state);
        std::size_t landing = 96000;
        if (c.seek) {
            auto sought = decoder->seek(*c.seek);
            landing = static_cast<std::size_t>(c.seek->as_secs_f64() * 48000 + 0.5) * 2;
            if (!sought) {
                EXPECT_EQ(sought.error().kind, audio::SeekError::Kind::Other);
                EXPECT_EQ(sought.error().to_text(), "IO error: " + c.description);
                landing = 96000;
            }
        }
        const auto rest = drain(*decoder, 4096);
        EXPECT_TRUE(decoder->stats().ended);
        const auto want = slice(a.reference, landing, rest.size());
        if (!rest.empty()) {
            EXPECT_GE(sdr_db(rest, want), min_sdr_db);
        }
        if (c.description.empty()) {
            EXPECT_EQ(rest.size(), a.reference.size() - landing);
            EXPECT_EQ(capture.texts(), std::vector<std::string>{});
            continue;
        }
        const double stopped = static_cast<double>(landing + rest.size()) / 96000;
        EXPECT_EQ(capture.texts(),
                  std::vector<std::string>{fmt::format("Stopped reading at {:.3f} s: IO error: {}",
                                                       stopped, c.description)});
    }
}

TEST(OpusDecoderCreate, OggCutAtAPageBoundaryPlaysWhatItHolds) {
    const Bytes good = ogg(stereo48());
    const auto pages = fixtures::page_offsets(good);
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(pages[pages.size() / 2]));
    auto decoder = make(cut);
    ASSERT_TRUE(decoder);
    auto samples = drain(*decoder, 4096);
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
    const Bytes file = fixtures::ogg_file({fixtures::opus_head(1, 2, 48000), fixtures::opus_tags()},
                                          a.packets, 1, total_48k - 374);
    const auto expected = slice(a.reference, 0, a.reference.size() - 374 * 2);
    {
        auto decoder = make_over(std::make_shared<FileState>(FileState{file}), false);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->total_duration(), std::nullopt);
        EXPECT_EQ(drain(*decoder, 4096), expected);
    }
    auto decoder = make_over(std::make_shared<FileState>(FileState{file}), false);
    take(*decoder, 4800);
    ASSERT_TRUE(decoder->seek(secs(5)));
    expect_landed(*decoder, a, 480000);
    auto back = decoder->seek(secs(1));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().kind, audio::SeekError::Kind::NotSupported);
    ASSERT_TRUE(decoder->seek(secs(30)));
    EXPECT_TRUE(decoder->stats().ended);
    EXPECT_EQ(decoder->stats().position, expected.size());
    EXPECT_FALSE(decoder->next_sample());

    auto raw =
        make_over(std::make_shared<FileState>(FileState{fixtures::raw_file(a.packets)}), false);
    ASSERT_TRUE(raw);
    EXPECT_EQ(drain(*raw, 4096), a.straight);
}

// Reads happen as the stream plays, so abandoning it must reach a read that waits.
TEST(OpusDecoderRead, InterruptCancelsTheInput) {
    auto state = std::make_shared<FileState>(FileState{ogg(stereo48())});
    auto decoder = make_over(state);
    take(*decoder, 4800);
    LogCapture capture(log::opus_decoder(), spdlog::level::warn);
    decoder->interrupt();
    EXPECT_TRUE(state->cancelled);
    drain(*decoder, 4096);
    EXPECT_TRUE(decoder->stats().ended);
    EXPECT_LT(decoder->stats().position, stereo48().reference.size());
    EXPECT_EQ(capture.texts(), std::vector<std::string>{});
}

// ---- trimming (pre-skip and end granule) ----

// Bursts of a 3 kHz tone, 10 ms long under a Hann window, at known samples: where they come
// out of the decoder shows by correlation to the sample.
std::vector<float> bursts(int channels, int rate, double seconds, const std::vector<double>& at) {
    std::vector<float> pcm(static_cast<std::size_t>(seconds * rate) *
                           static_cast<std::size_t>(channels));
    const int length = rate / 100;
    for (double t : at) {
        const auto start = static_cast<std::size_t>(t * rate);
        for (int i = 0; i < length; ++i) {
            const double window = 0.5 - 0.5 * std::cos(2 * M_PI * i / length);
            const auto v =
                static_cast<float>(0.5 * window * std::sin(2 * M_PI * 3000.0 * i / rate));
            for (int c = 0; c < channels; ++c)
                pcm[(start + static_cast<std::size_t>(i)) * static_cast<std::size_t>(channels) +
                    static_cast<std::size_t>(c)] = v;
        }
    }
    return pcm;
}

// The shift (in samples per channel, within ±max_lag) that best lines `got` up with `original`
// on channel 0: got[i] ~ original[i + lag].
int best_lag(const std::vector<float>& got, const std::vector<float>& original, int channels,
             int max_lag) {
    int best = 0;
    double best_sum = -1e300;
    const auto ch = static_cast<std::ptrdiff_t>(channels);
    const auto frames = static_cast<std::ptrdiff_t>(std::min(got.size(), original.size())) / ch;
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double sum = 0;
        for (std::ptrdiff_t i = max_lag; i + max_lag < frames; ++i)
            sum += double{got[static_cast<std::size_t>(i * ch)]} *
                   original[static_cast<std::size_t>((i + lag) * ch)];
        if (sum > best_sum) {
            best_sum = sum;
            best = lag;
        }
    }
    return best;
}

TEST(OpusDecoderTrim, FirstSampleLinesUpWithTheOriginal) {
    for (const auto& [channels, rate] : {std::pair{2, 48000}, std::pair{1, 16000}}) {
        SCOPED_TRACE(testing::Message() << channels << "ch " << rate << " Hz");
        const auto original = bursts(channels, rate, 1.0, {0.1, 0.45, 0.8});
        const Bytes file =
            fixtures::ogg_opus(channels, rate, fixtures::encode_pcm(channels, rate, original));
        auto decoder = make(file);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(best_lag(drain(*decoder, 4096), original, channels, 400), 0);
        // A seek to a sample lands on it: the burst at 0.45 s comes 50 ms after a seek to 0.4 s.
        ASSERT_TRUE(decoder->seek(secs(0.4)));
        const auto from = static_cast<std::size_t>(0.4 * rate) * static_cast<std::size_t>(channels);
        const std::vector<float> rest(original.begin() + static_cast<std::ptrdiff_t>(from),
                                      original.end());
        EXPECT_EQ(best_lag(take(*decoder, rest.size() / 2), rest, channels, 400), 0);
    }
}

// An Ogg file plays from the end of its pre-skip to its last granule position; its length is
// known at open, and seeks count and stop within those bounds.
TEST(OpusDecoderTrim, PlaysFromThePreSkipToTheLastGranule) {
    struct Case {
        const char* name;
        const Audio& audio;
        std::uint16_t pre_skip;  // 48 kHz samples
        std::int64_t end_cut;    // 48 kHz samples the last granule cuts off; negative: beyond
    };
    const std::vector<Case> cases{
        {"nothing to trim", music48(), 0, 0},
        {"pre-skip, end inside the last packet", music48(), 312, 374},
        {"pre-skip over several packets, end two packets early", music48(), 3840, 1920},
        {"16 kHz: both scaled to the decoding rate", music16_mono(), 312, 922},
        {"last granule beyond the packets: no cut", music48(), 312, -480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& a = c.audio;
        const auto ch = static_cast<std::size_t>(a.channels);
        std::int64_t total_48k = 0;
        for (const auto& p : a.packets)
            total_48k += fixtures::samples_48k(p);
        const Bytes file =
            fixtures::ogg_file({fixtures::opus_head(1, static_cast<std::uint8_t>(a.channels),
                                                    static_cast<std::uint32_t>(a.rate), c.pre_skip),
                                fixtures::opus_tags()},
                               a.packets, 1, total_48k - c.end_cut);
        const auto scaled = [&](std::int64_t n) {
            return static_cast<std::size_t>(std::max<std::int64_t>(n, 0) * a.rate / 48000) * ch;
        };
        const auto expected = slice(a.straight, scaled(c.pre_skip),
                                    a.straight.size() - scaled(c.end_cut) - scaled(c.pre_skip));
        const std::size_t frames = expected.size() / ch;

        auto decoder = make(file);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(
            decoder->total_duration(),
            Duration::from_nanos(frames * 1'000'000'000ull / static_cast<std::uint64_t>(a.rate)));
        EXPECT_EQ(drain(*decoder, 4096), expected);

        // Back to the start: the decode from the first packet again, bit for bit.
        ASSERT_TRUE(decoder->seek(secs(0)));
        EXPECT_EQ(take(*decoder, 4800), slice(expected, 0, 4800));
        // Into the last 50 ms: lands on the sample and ends where the granule says.
        const std::size_t near_end = frames - static_cast<std::size_t>(a.rate / 20);
        ASSERT_TRUE(decoder->seek(Duration::from_nanos(
            near_end * 1'000'000'000ull / static_cast<std::uint64_t>(a.rate) + 1)));
        EXPECT_EQ(decoder->stats().position, near_end * ch);
        const auto tail = drain(*decoder, 1000);
        ASSERT_EQ(tail.size(), expected.size() - near_end * ch);
        EXPECT_GE(sdr_db(tail, slice(expected, near_end * ch, tail.size())), min_sdr_db);
        // Past the end: ended, at the end.
        ASSERT_TRUE(decoder->seek(secs(30)));
        EXPECT_TRUE(decoder->stats().ended);
        EXPECT_EQ(decoder->stats().position, expected.size());
    }
}

// A raw file has no header to trim by: every sample plays, and its length is its packets'.
TEST(OpusDecoderTrim, RawFilesPlayEverySample) {
    const auto& a = music16_mono();
    Packets with_header{fixtures::opus_head(1, 1, 16000)};
    with_header.insert(with_header.end(), a.packets.begin(), a.packets.end());
    auto decoder = make(fixtures::raw_file(with_header));
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->total_duration(), secs(4.0));
    EXPECT_EQ(drain(*decoder, 4096), a.straight);
}

}  // namespace
}  // namespace kavro
