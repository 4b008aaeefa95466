// The general decoder's source (FfmpegSource), internal to src/ffmpeg_decoder: the library's
// contexts for one input (demuxer, decoder, resampler) and the reckoning of where its samples
// stand. Its members are defined in two files: opening, probing and confining the library in
// ffmpeg_open.cpp; decoding, converting, skipping damage and seeking in ffmpeg_source.cpp.
//
// Threads: open() runs on the thread that opens the track (kavro-open), every other call on the
// decode thread it is then handed to (kavro-decode), one at a time; interrupt() on any thread.
// Errors: open() returns an FfmpegError; reading never fails (see ffmpeg_decoder.hpp); seek()
// returns an audio::SeekError.
#pragma once

#include "audio/loudness.hpp"
#include "audio/source.hpp"
#include "ffmpeg_decoder/av_handles.hpp"
#include "ffmpeg_decoder/ffmpeg_decoder.hpp"
#include "io/byte_stream.hpp"
#include "messages/duration.hpp"
#include "messages/messages.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavro::ffmpeg_decoder {

class FfmpegSource final : public audio::Source {
  public:
    explicit FfmpegSource(std::unique_ptr<io::ByteStream> input)
        : input_(std::move(input)), name_(lossy_utf8(input_->name())) {}

    std::expected<void, FfmpegError> open();

    std::size_t read(std::span<float> out) override;
    std::uint16_t channels() const override { return channels_; }
    std::uint32_t sample_rate() const override { return static_cast<std::uint32_t>(rate_); }
    std::optional<Duration> total_duration() const override { return duration_; }
    audio::Loudness loudness() const override { return loudness_; }
    std::expected<void, audio::SeekError> seek(Duration position) override;
    // The library polls this during long operations; our own calls look at it between frames.
    void interrupt() noexcept override {
        interrupted_.store(true);
        input_->cancel();
    }

  private:
    static int interrupt_requested(void* self) {
        return static_cast<FfmpegSource*>(self)->interrupted_.load() ? 1 : 0;
    }
    static int refuse_nested_open(AVFormatContext* format, AVIOContext** pb, const char* url,
                                  int flags, AVDictionary** options);
    bool confine_library();

    static constexpr std::int64_t unknown_position = std::numeric_limits<std::int64_t>::min();

    bool next_frame();
    bool give_up_after_failure(int code);
    void report_damage();
    std::string damage_place() const;
    bool convert(const std::uint8_t** in, int count);
    bool convert_frame();
    bool configure_resampler();
    bool fill_pending();
    void reset_after_seek();
    int seek_before(std::int64_t ts, int failed);

    // Declared in the order of their dependencies: the demuxer reads through the AVIO context,
    // which reads from the input; members are destroyed in reverse.
    std::unique_ptr<io::ByteStream> input_;
    std::string name_;  // the input's, for log records
    AvioContextPtr avio_;
    FormatContextPtr format_;
    CodecContextPtr codec_;
    FramePtr frame_;
    PacketPtr packet_;
    SwrContextPtr swr_;
    ChannelLayout swr_in_layout_;
    ChannelLayout out_layout_;
    int swr_in_format_ = -1;
    int swr_in_rate_ = 0;

    int stream_index_ = -1;
    AVRational time_base_{0, 1};
    std::uint16_t channels_ = 0;
    int rate_ = 0;
    std::optional<Duration> duration_;
    audio::Loudness loudness_;
    // Sample index of the stream's first sample on the timestamp scale, so that positions are
    // counted from the start of the stream.
    std::int64_t origin_ = 0;

    // Converted samples of the last frame not yet handed out, reused for every frame.
    std::vector<float> pending_;
    std::size_t pending_pos_ = 0;
    std::size_t pending_end_ = 0;

    std::int64_t frame_start_ = 0;  // first sample of the frame in frame_
    std::int64_t next_sample_ = 0;  // first sample of the frame after it, or unknown_position
    bool draining_ = false;         // the demuxer has run out; the decoder is being emptied
    int failures_in_a_row_ = 0;     // packets or frames refused since the last decoded frame
    // Where the current run of refusals began (the sample after the last decoded frame), and the
    // library's word on its first refusal: the run is logged once, when it ends.
    std::int64_t damage_at_ = unknown_position;
    int damage_code_ = 0;
    bool decoder_done_ = false;  // the decoder has nothing more to give
    bool resampler_flushed_ = false;
    bool ended_ = false;
    bool lossy_ = false;
    std::atomic<bool> interrupted_{false};
};

}  // namespace kavro::ffmpeg_decoder
