// Sample-rate and channel-count conversion of interleaved 32-bit float audio, an RAII owner of a
// libswresample context. Mono input is duplicated to both sides of a stereo output at full level;
// other channel counts go through the library's default mixing matrix.
//
// Threads: built on any thread, then used by one thread at a time (the sink builds it on the
// owning thread and the writer thread converts with it). convert()/flush() do not allocate once
// the context has warmed up. Errors come back as ResamplerError values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

struct SwrContext;

namespace kavro::audio {

struct ResamplerError {
    std::string message;  // the library's own description
    const std::string& to_text() const { return message; }
};

class Resampler {
  public:
    static std::expected<Resampler, ResamplerError> create(std::uint32_t in_rate,
                                                           std::uint16_t in_channels,
                                                           std::uint32_t out_rate = 48000,
                                                           std::uint16_t out_channels = 2);

    Resampler(Resampler&&) noexcept = default;
    Resampler& operator=(Resampler&&) noexcept = default;
    ~Resampler() = default;

    std::uint32_t in_rate() const { return in_rate_; }
    std::uint16_t in_channels() const { return in_channels_; }
    std::uint32_t out_rate() const { return out_rate_; }
    std::uint16_t out_channels() const { return out_channels_; }

    // An upper bound of the frames the next convert() writes when given `in_frames` more input
    // frames (input the context still holds included).
    std::size_t max_output_frames(std::size_t in_frames) const;

    // Converts whole input frames of `in` and writes at most out.size() / out_channels frames to
    // `out`; returns the frames written. Give `out` room for max_output_frames(), otherwise the
    // library buffers the excess and grows its buffers.
    std::expected<std::size_t, ResamplerError> convert(std::span<const float> in,
                                                       std::span<float> out);
    // At the end of the input: writes out what the filter still holds (its delay); returns the
    // frames written, 0 once it is empty.
    std::expected<std::size_t, ResamplerError> flush(std::span<float> out);
    // Forgets all buffered input, e.g. after the source has seeked.
    std::expected<void, ResamplerError> reset();

  private:
    struct ContextDeleter {
        void operator()(SwrContext* ctx) const noexcept;
    };
    using ContextPtr = std::unique_ptr<SwrContext, ContextDeleter>;

    Resampler(ContextPtr ctx, std::uint32_t in_rate, std::uint16_t in_channels,
              std::uint32_t out_rate, std::uint16_t out_channels);
    std::expected<void, ResamplerError> init();

    ContextPtr ctx_;
    std::uint32_t in_rate_;
    std::uint16_t in_channels_;
    std::uint32_t out_rate_;
    std::uint16_t out_channels_;
};

}  // namespace kavro::audio
