/*
 * Drives one libswresample context with interleaved float on both sides. create() checks the
 * formats, allocates the context and has init() open it; convert() then feeds it and flush()
 * drains it. reset() closes the context and runs init() again, so the same setup holds after a
 * seek. Negative library codes become ResamplerError text, except in max_output_frames(), which
 * returns 0.
 */
#include "audio/resampler.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <array>
#include <climits>
#include <cstdint>

namespace kavro::audio {
namespace {

ResamplerError error_from(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return ResamplerError{text.data()};
}

// The library counts frames in int.
int clamp_frames(std::size_t frames) {
    // 3,000,000,000 frames become 2,147,483,647 instead of a negative count.
    return frames > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(frames);
}

}  // namespace

void Resampler::ContextDeleter::operator()(SwrContext* ctx) const noexcept {
    swr_free(&ctx);
}

Resampler::Resampler(ContextPtr ctx, std::uint32_t in_rate, std::uint16_t in_channels,
                     std::uint32_t out_rate, std::uint16_t out_channels)
    : ctx_(std::move(ctx)),
      in_rate_(in_rate),
      in_channels_(in_channels),
      out_rate_(out_rate),
      out_channels_(out_channels) {}

std::expected<Resampler, ResamplerError> Resampler::create(std::uint32_t in_rate,
                                                           std::uint16_t in_channels,
                                                           std::uint32_t out_rate,
                                                           std::uint16_t out_channels) {
    // Rates are passed on as int, and the channel counts are divisors in convert() and flush(), so
    // neither may be zero.
    if (in_rate == 0 || in_channels == 0 || out_rate == 0 || out_channels == 0 ||
        in_rate > static_cast<std::uint32_t>(INT_MAX) ||
        out_rate > static_cast<std::uint32_t>(INT_MAX)) {
        return std::unexpected(ResamplerError{"Invalid sample rate or channel count"});
    }
    AVChannelLayout in_layout{};
    AVChannelLayout out_layout{};
    av_channel_layout_default(&in_layout, in_channels);
    av_channel_layout_default(&out_layout, out_channels);
    SwrContext* raw = nullptr;
    int rc =
        swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(out_rate),
                            &in_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(in_rate), 0, nullptr);
    // The context has its own copies of the layouts, so these go before the result is checked, on
    // success and failure alike.
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    // Owned before the check, so the error return frees whatever was allocated.
    ContextPtr ctx(raw);
    if (rc < 0) {
        return std::unexpected(error_from(rc));
    }
    Resampler resampler(std::move(ctx), in_rate, in_channels, out_rate, out_channels);
    if (auto ok = resampler.init(); !ok) {
        return std::unexpected(ok.error());
    }
    return resampler;
}

std::expected<void, ResamplerError> Resampler::init() {
    if (in_channels_ == 1 && out_channels_ > 1) {
        // The default matrix lowers a centre channel by 3 dB on each side; a mono track should
        // sound as loud as it was recorded, on both sides.
        std::array<double, 64> matrix{};
        // With one input channel, entry i is the weight of that input in output i: six outputs get
        // 1, 1, 0, 0, 0, 0.
        for (std::size_t i = 0; i < out_channels_ && i < matrix.size(); ++i) {
            matrix[i] = i < 2 ? 1.0 : 0.0;
        }
        // The matrix must be set while the context is not initialised, hence before swr_init().
        if (int rc = swr_set_matrix(ctx_.get(), matrix.data(), 1); rc < 0) {
            return std::unexpected(error_from(rc));
        }
    }
    if (int rc = swr_init(ctx_.get()); rc < 0) {
        return std::unexpected(error_from(rc));
    }
    return {};
}

std::size_t Resampler::max_output_frames(std::size_t in_frames) const {
    int n = swr_get_out_samples(ctx_.get(), clamp_frames(in_frames));
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::expected<std::size_t, ResamplerError> Resampler::convert(std::span<const float> in,
                                                              std::span<float> out) {
    const auto* in_data = reinterpret_cast<const std::uint8_t*>(in.data());
    auto* out_data = reinterpret_cast<std::uint8_t*>(out.data());
    // Float is packed, so one data pointer serves all channels. The divisions drop a trailing
    // partial frame: 7 stereo samples count as 3 frames.
    int rc = swr_convert(ctx_.get(), &out_data, clamp_frames(out.size() / out_channels_), &in_data,
                         clamp_frames(in.size() / in_channels_));
    if (rc < 0) {
        return std::unexpected(error_from(rc));
    }
    return static_cast<std::size_t>(rc);
}

std::expected<std::size_t, ResamplerError> Resampler::flush(std::span<float> out) {
    auto* out_data = reinterpret_cast<std::uint8_t*>(out.data());
    // Null input marks the end of the stream; a small `out` takes several calls to drain.
    int rc =
        swr_convert(ctx_.get(), &out_data, clamp_frames(out.size() / out_channels_), nullptr, 0);
    if (rc < 0) {
        return std::unexpected(error_from(rc));
    }
    return static_cast<std::size_t>(rc);
}

std::expected<void, ResamplerError> Resampler::reset() {
    // Closing keeps the configured formats and rates, and lets init() set the mono matrix again.
    swr_close(ctx_.get());
    return init();
}

}  // namespace kavro::audio
