// The Opus decoder tests' shared inputs and helpers: in-memory and changing files, reference
// decodes of the fixtures, and the seek bound. Header-only, for the test programs' main thread.
#pragma once

#include "opus_decoder/opus_decoder.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace kavro::opus_test {

using fixtures::Bytes;
using fixtures::LogCapture;
using fixtures::Packets;

inline std::unique_ptr<io::ByteStream> stream(Bytes data) {
    return std::make_unique<io::MemoryStream>(std::move(data));
}

inline std::unique_ptr<OpusDecoder> make(Bytes data) {
    auto decoder = OpusDecoder::create(stream(std::move(data)));
    if (!decoder)
        ADD_FAILURE() << decoder.error().to_text();
    return decoder ? std::move(*decoder) : nullptr;
}

inline OpusDecoderError make_error(Bytes data) {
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

inline std::unique_ptr<OpusDecoder> make_over(const std::shared_ptr<FileState>& state,
                                              bool seekable = true) {
    auto decoder = OpusDecoder::create(std::make_unique<TestFile>(state, seekable));
    if (!decoder)
        ADD_FAILURE() << decoder.error().to_text();
    return decoder ? std::move(*decoder) : nullptr;
}

// Reads until the stream ends, plus one more request, in blocks of `block` samples (1 goes
// through next_sample()).
inline std::vector<float> drain(OpusDecoder& decoder, std::size_t block) {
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

inline std::vector<float> take(OpusDecoder& decoder, std::size_t n) {
    std::vector<float> out(n);
    out.resize(decoder.read(out));
    return out;
}

inline std::vector<float> slice(const std::vector<float>& v, std::size_t from, std::size_t n) {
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
inline std::size_t head_of(int channels, int rate) {
    return static_cast<std::size_t>(312 * rate / 48000 * channels);
}

inline Audio audio_of(int channels, int rate, Packets packets) {
    auto straight = fixtures::straight_decode(packets, channels, rate);
    std::vector<float> reference(
        straight.begin() + static_cast<std::ptrdiff_t>(head_of(channels, rate)), straight.end());
    return {channels, rate, std::move(packets), std::move(reference), std::move(straight)};
}

inline const Audio& stereo48() {
    static const Audio audio = audio_of(2, 48000, fixtures::encode(2, 48000, 10.0));
    return audio;
}

inline const Audio& mono16() {
    static const Audio audio = audio_of(1, 16000, fixtures::encode(1, 16000, 3.0));
    return audio;
}

// Long packets (60 ms), so the buffer passes the 4800-sample progress mark.
inline const Audio& stereo48_long_frames() {
    static const Audio audio = audio_of(2, 48000, fixtures::encode(2, 48000, 2.0, 60));
    return audio;
}

inline Bytes ogg(const Audio& a) {
    return fixtures::ogg_opus(a.channels, a.rate, a.packets);
}

inline Duration secs(double s) {
    return *Duration::from_secs_f64(s);
}

// Music-like material, where libopus's state takes longest to settle after a seek.
inline const Audio& music48() {
    static const Audio audio = audio_of(2, 48000, fixtures::encode_music(2, 48000, 10.0));
    return audio;
}

inline const Audio& music16_mono() {
    static const Audio audio = audio_of(1, 16000, fixtures::encode_music(1, 16000, 4.0));
    return audio;
}

inline const Audio& music48_short_frames() {
    static const Audio audio = audio_of(2, 48000, fixtures::encode_music(2, 48000, 3.0, 2.5));
    return audio;
}

// Signal-to-difference ratio in dB of `got` against `want` (same length); infinite when equal.
inline double sdr_db(const std::vector<float>& got, const std::vector<float>& want) {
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
inline constexpr double min_sdr_db = 60;

// The decoder stands at `landing` of the reference, and the next 100 ms are the reference's
// within the bound.
inline void expect_landed(OpusDecoder& decoder, const Audio& audio, std::size_t landing) {
    EXPECT_EQ(decoder.stats().position, landing);
    const std::size_t n = static_cast<std::size_t>(audio.rate / 10 * audio.channels);
    auto got = take(decoder, n);
    auto want = slice(audio.reference, landing, n);
    ASSERT_EQ(got.size(), want.size());
    if (!want.empty()) {
        EXPECT_GE(sdr_db(got, want), min_sdr_db);
    }
}

}  // namespace kavro::opus_test
