/*
 * Builds Opus test input in memory and offers tools to check what is made of it. Signals are
 * sampled and encoded to packets, which ogg_file sends through OggStream and libogg to form a
 * complete Ogg file, or raw_file writes as length-prefixed records. straight_decode runs packets
 * through plain libopus for a reference. In an OggStream, add queues a packet and take_pages then
 * collects the finished pages, so the two are called in turn with a flush at the end. LogCapture
 * diverts a logger for as long as it lives.
 */
#include "fixtures.hpp"

#include <ogg/ogg.h>
#include <opus/opus.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <utility>

namespace kavro::fixtures {

// Copies the characters without a terminating NUL, so "OpusHead" gives exactly the eight magic
// bytes.
Bytes bytes(std::string_view text) {
    Bytes out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

namespace {

// The value of channel `c` at time `time`, in [-1, 1].
using Signal = std::function<float(double time, int c)>;

// Samples the signal frame by frame and returns one packet per frame. A remainder shorter than a
// frame is dropped: 0.05 s in 20 ms frames is 2.5 frames and gives 2 packets.
Packets encode_signal(int channels, int rate, double seconds, double frame_ms,
                      const Signal& signal) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK)
        throw std::runtime_error("opus_encoder_create failed");
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(2));
    // Samples per channel, for example 48000 * 20 / 1000 = 960; the interleaved buffer below holds
    // this many for each channel.
    const int frame = static_cast<int>(rate * frame_ms / 1000.0);
    const auto frames = static_cast<std::size_t>(seconds * 1000.0 / frame_ms);
    std::vector<float> pcm(static_cast<std::size_t>(frame * channels));
    std::vector<unsigned char> out(4000);
    Packets packets;
    // Counts on across frames, so the signal has no jump where one packet ends and the next
    // begins.
    std::int64_t t = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        for (int i = 0; i < frame; ++i, ++t) {
            double time = static_cast<double>(t) / rate;
            for (int c = 0; c < channels; ++c)
                pcm[static_cast<std::size_t>(i * channels + c)] = signal(time, c);
        }
        // The frame size is passed per channel, not as the number of floats in the buffer.
        int n = opus_encode_float(encoder, pcm.data(), frame, out.data(),
                                  static_cast<opus_int32>(out.size()));
        if (n < 0)
            throw std::runtime_error("opus_encode_float failed");
        Bytes packet(static_cast<std::size_t>(n));
        std::memcpy(packet.data(), out.data(), packet.size());
        packets.push_back(std::move(packet));
    }
    opus_encoder_destroy(encoder);
    return packets;
}

// Rising tone, a third apart per channel, so no two stretches look alike.
double rising_phase(double time, int c, double harmonic) {
    // Channel 0 starts at 220 Hz and channel 1 at 275 Hz, which makes swapped channels show up.
    double base = 220.0 * (1.0 + 0.25 * c) * harmonic;
    // The frequency is the derivative of the phase, base * (1 + 0.1 * time), so a tone has doubled
    // after 10 seconds.
    return 2 * std::numbers::pi * base * (time + 0.05 * time * time);
}

}  // namespace

Packets encode(int channels, int rate, double seconds, double frame_ms) {
    return encode_signal(channels, rate, seconds, frame_ms, [](double time, int c) {
        return static_cast<float>(0.4 * std::sin(rising_phase(time, c, 1)));
    });
}

Packets encode_music(int channels, int rate, double seconds, double frame_ms) {
    // The fixed seed gives the same noise on each run. One value is drawn per call of the signal,
    // so the samples also depend on encode_signal's order of calls.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    return encode_signal(channels, rate, seconds, frame_ms, [&](double time, int c) {
        // The four harmonics add up to at most 0.25, the pulsing 660 Hz tone to 0.08 and the noise
        // to 0.05, so the sum stays well inside [-1, 1].
        double v = 0;
        for (int h = 1; h <= 4; ++h)
            v += 0.12 / h * std::sin(rising_phase(time, c, h));
        v += 0.08 * std::sin(2 * std::numbers::pi * 3 * time) *
             std::sin(2 * std::numbers::pi * 660 * time);
        return static_cast<float>(v + noise(random));
    });
}

Packets encode_pcm(int channels, int rate, const std::vector<float>& pcm, double frame_ms) {
    // Samples per channel; the input is interleaved.
    const auto frames = pcm.size() / static_cast<std::size_t>(channels);
    // With 1000 samples at 48 kHz and 20 ms, a frame is 960 samples, the ceiling is 2 and the
    // length 2.5 frames or 0.05 s, which encode_signal cuts to 2 packets. The signal below fills
    // the end of the last one with silence.
    const double frame = rate * frame_ms / 1000.0;
    // Half a frame over, so that the frame count rounds down to the whole frames wanted.
    const double seconds =
        (std::ceil(static_cast<double>(frames) / frame) + 0.5) * frame_ms / 1000.0;
    return encode_signal(channels, rate, seconds, frame_ms, [&](double time, int c) {
        // Turns the time back into the sample index it was computed from. Rounding matters, as the
        // division and multiplication can end just below the whole number and truncation would
        // then repeat a sample.
        auto i = static_cast<std::size_t>(std::lround(time * rate));
        return i < frames
                   ? pcm[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)]
                   : 0.0f;
    });
}

Packets repeat(const Packets& packets, std::size_t times) {
    Packets out;
    out.reserve(packets.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out.insert(out.end(), packets.begin(), packets.end());
    return out;
}

Bytes opus_head(std::uint8_t version, std::uint8_t channels, std::uint32_t input_rate,
                std::uint16_t pre_skip, std::int16_t output_gain) {
    Bytes head = bytes("OpusHead");
    // Writes the low n bytes of v, lowest first: 312 in two bytes becomes 38 01 in hex.
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            head.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
    };
    put(version, 1);
    put(channels, 1);
    put(pre_skip, 2);
    put(input_rate, 4);
    // The cast keeps the two's complement bits of a negative gain, so -256 is stored as 00 ff.
    put(static_cast<std::uint16_t>(output_gain), 2);
    // Family 0 has no channel table behind it, so the header ends here with 19 bytes.
    put(0, 1);  // mapping family
    return head;
}

// Lays out the magic, the vendor text, the number of comments and then the comments, each text
// preceded by its length as four bytes, lowest first.
Bytes opus_tags(const std::vector<std::string>& comments) {
    Bytes tags = bytes("OpusTags");
    auto put32 = [&](std::size_t v) {
        for (int i = 0; i < 4; ++i)
            tags.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
    };
    auto put_text = [&](const std::string& text) {
        put32(text.size());
        Bytes b = bytes(text);
        tags.insert(tags.end(), b.begin(), b.end());
    };
    put_text("fixture");
    put32(comments.size());
    for (const auto& comment : comments)
        put_text(comment);
    return tags;
}

// Defined here and held by pointer, so that the class itself need not contain the libogg type.
struct OggStream::State {
    ogg_stream_state stream{};
};

OggStream::OggStream(int serial) : state_(std::make_unique<State>()) {
    ogg_stream_init(&state_->stream, serial);
}

// Has to stand after the definition of State, since the unique_ptr needs the complete type to
// delete it. ogg_stream_clear releases libogg's own buffers, which the unique_ptr knows nothing
// of.
OggStream::~OggStream() {
    ogg_stream_clear(&state_->stream);
}

// Ogg Opus counts granule positions at 48 kHz whatever the encoder's rate. Empty and malformed
// packets count as 0, so they can be put into a stream without moving its position.
std::int64_t samples_48k(const Bytes& packet) {
    if (packet.empty())
        return 0;
    int n = opus_packet_get_nb_samples(reinterpret_cast<const unsigned char*>(packet.data()),
                                       static_cast<opus_int32>(packet.size()), 48000);
    return n > 0 ? n : 0;
}

void OggStream::add(const Bytes& packet, bool flush, bool last, std::int64_t granule) {
    const Bytes head = bytes("OpusHead");
    const Bytes tags = bytes("OpusTags");
    auto starts_with = [&](const Bytes& magic) {
        return packet.size() >= magic.size() &&
               std::equal(magic.begin(), magic.end(), packet.begin());
    };
    // Headers carry no audio and leave the position at 0. The check is needed because libopus
    // would read their first byte as that of an audio packet. A 20 ms packet adds 960.
    if (!starts_with(head) && !starts_with(tags))
        granule_ += samples_48k(packet);
    ogg_packet p{};
    // libogg only reads the bytes; its interface is not const-correct.
    p.packet = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(packet.data()));
    p.bytes = static_cast<long>(packet.size());
    p.b_o_s = packet_no_ == 0;
    p.e_o_s = last;
    // A granule of 0 or more replaces the position for this packet alone; the running total is not
    // changed by it. A negative one means the total is used.
    p.granulepos = granule >= 0 ? granule : granule_;
    p.packetno = packet_no_++;
    // libogg copies the packet's bytes here, so they need to stay valid only during the call.
    ogg_stream_packetin(&state_->stream, &p);
    if (flush)
        flush_pending_ = true;
}

// Appends the pages that are ready to out. Without a flush libogg holds packets back until a page
// is full enough, so the last ones appear only with flush_all or after an add that asked for a
// flush.
void OggStream::take_pages(Bytes& out, bool flush_all) {
    ogg_page page{};
    // The page points into libogg's buffers, which later calls on the stream may reuse, so header
    // and body are copied at once.
    auto append = [&] {
        auto* h = reinterpret_cast<const std::byte*>(page.header);
        auto* b = reinterpret_cast<const std::byte*>(page.body);
        out.insert(out.end(), h, h + page.header_len);
        out.insert(out.end(), b, b + page.body_len);
    };
    if (flush_all || std::exchange(flush_pending_, false)) {
        while (ogg_stream_flush(&state_->stream, &page) != 0)
            append();
    } else {
        while (ogg_stream_pageout(&state_->stream, &page) != 0)
            append();
    }
}

Bytes ogg_file(const Packets& headers, const Packets& audio, int serial, std::int64_t end_granule) {
    OggStream stream(serial);
    Bytes out;
    for (const auto& header : headers) {
        // Each header is flushed to a page of its own, so that audio starts on a fresh page as Ogg
        // Opus requires.
        stream.add(header, true);
        stream.take_pages(out);
    }
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const bool last = i + 1 == audio.size();
        // Only the last packet is marked as the end and takes end_granule, which lets a test state
        // a total length that differs from the packets' sum; -1 leaves the others on the running
        // count.
        stream.add(audio[i], false, last, last ? end_granule : -1);
        stream.take_pages(out);
    }
    stream.take_pages(out, true);
    return out;
}

Bytes ogg_opus(int channels, int rate, const Packets& audio) {
    return ogg_file(
        {opus_head(1, static_cast<std::uint8_t>(channels), static_cast<std::uint32_t>(rate)),
         opus_tags()},
        audio);
}

std::vector<std::size_t> page_offsets(const Bytes& ogg) {
    std::vector<std::size_t> out;
    const Bytes magic = bytes("OggS");
    // Needs five bytes, the magic and the version after it. The addition stands on the left
    // because size() - 5 would wrap around for shorter input.
    for (std::size_t i = 0; i + 5 <= ogg.size(); ++i) {
        if (std::equal(magic.begin(), magic.end(), ogg.begin() + static_cast<std::ptrdiff_t>(i)) &&
            ogg[i + 4] == std::byte{0}) {
            out.push_back(i);
        }
    }
    return out;
}

// The length is a separate argument from the payload, so a record can announce more or fewer bytes
// than follow; raw_file passes the true size.
void add_raw_record(Bytes& out, std::uint32_t length, const Bytes& payload) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::byte>((length >> (8 * i)) & 0xff));
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes raw_file(const Packets& packets) {
    Bytes out;
    for (const auto& p : packets)
        add_raw_record(out, static_cast<std::uint32_t>(p.size()), p);
    return out;
}

// Uses one decoder for all packets, as its state carries over from each to the next. A packet that
// fails to decode adds no samples, not even silence.
std::vector<float> straight_decode(const Packets& packets, int channels, int rate) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(rate, channels, &error);
    if (error != OPUS_OK)
        throw std::runtime_error("opus_decoder_create failed");
    std::vector<float> out;
    // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can be, so any
    // valid packet fits at any rate.
    std::vector<float> area(static_cast<std::size_t>(5760 * channels));
    for (const auto& p : packets) {
        int n = opus_decode_float(decoder, reinterpret_cast<const unsigned char*>(p.data()),
                                  static_cast<opus_int32>(p.size()), area.data(), 5760, 0);
        if (n < 0)
            continue;
        out.insert(out.end(), area.begin(), area.begin() + n * channels);
    }
    opus_decoder_destroy(decoder);
    return out;
}

Bytes invalid_packet() {
    // Code 3 (arbitrary frame count) announcing 48 frames of 40 ms: far beyond 120 ms.
    return {std::byte{0x4f}, std::byte{0x70}, std::byte{0x01}, std::byte{0x02}};
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Record> records;

  protected:
    // The payload is a view that ends with the call, so it is copied. It is the bare message,
    // without time, level or target.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture(spdlog::logger& logger, spdlog::level::level_enum level)
    : logger_(logger),
      old_level_(logger.level()),
      old_sinks_(logger.sinks()),
      sink_(std::make_shared<Sink>()) {
    // Replaces the logger's outputs instead of adding one, so records reach only this sink during
    // the capture. Level and sinks were saved above for the destructor to put back.
    logger_.sinks() = {sink_};
    logger_.set_level(level);
}

LogCapture::~LogCapture() {
    logger_.sinks() = old_sinks_;
    logger_.set_level(old_level_);
}

// Refers to the live list: later messages extend it and clear() empties it, whereas texts()
// returns a copy.
const std::vector<LogCapture::Record>& LogCapture::records() const {
    return sink_->records;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (const auto& r : sink_->records)
        out.push_back(r.text);
    return out;
}

// Counts messages equal to the whole text; count_prefix serves those whose end varies.
std::size_t LogCapture::count(std::string_view text) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(sink_->records, [&](const Record& r) { return r.text == text; }));
}

std::size_t LogCapture::count_prefix(std::string_view prefix) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        sink_->records, [&](const Record& r) { return r.text.starts_with(prefix); }));
}

void LogCapture::clear() {
    sink_->records.clear();
}

}  // namespace kavro::fixtures
