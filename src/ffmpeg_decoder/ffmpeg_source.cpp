// Decoding and seeking in an opened input, on the track's decode thread: frames decoded and
// dated, damaged packets skipped (a run of them logged once) until too many in a row, samples
// converted to interleaved float at the stream's own rate, and seeks landed on or before the
// target and decoded on to it, with an earlier landing where the library's own search fails.
#include "ffmpeg_decoder/ffmpeg_source.hpp"
#include "ffmpeg_decoder/ffmpeg_decoder.hpp"
#include "ffmpeg_decoder/ffmpeg_error.hpp"
#include "ffmpeg_decoder/timestamps.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

namespace kavro::ffmpeg_decoder {

namespace {

// Undecodable packets in a row after which the rest of the input is taken to be undecodable too.
constexpr int max_failures_in_a_row = 100;

}  // namespace

// Counts a packet or frame the decoder refused. Damage is skipped, as long as something still
// decodes now and then; true once it is time to give up.
bool FfmpegSource::give_up_after_failure(int code) {
    if (failures_in_a_row_++ == 0) {
        damage_at_ = next_sample_;
        damage_code_ = code;
    }
    if (failures_in_a_row_ < max_failures_in_a_row) {
        log::player().debug("FFmpeg skipped damaged data: {}", describe(code));
        return false;
    }
    log::player().warn("FFmpeg decoding stopped after {} damaged packets in a row {}: {}",
                       failures_in_a_row_, damage_place(), describe(code));
    failures_in_a_row_ = 0;
    decoder_done_ = true;
    return true;
}

std::string FfmpegSource::damage_place() const {
    const std::string at =
        damage_at_ == unknown_position
            ? "at an unknown position"
            : fmt::format("at {:.3f} s", static_cast<double>(damage_at_) / rate_);
    return name_.empty() ? at : fmt::format("in {} {}", name_, at);
}

// One record for a run of skipped packets, once something decodes again or the stream ends: a
// damaged span costs one line, however many packets it spans.
void FfmpegSource::report_damage() {
    if (failures_in_a_row_ == 0) {
        return;
    }
    log::player().warn("FFmpeg skipped {} damaged packet{} {}: {}", failures_in_a_row_,
                       failures_in_a_row_ == 1 ? "" : "s", damage_place(), describe(damage_code_));
    failures_in_a_row_ = 0;
}

// Decodes the next frame of our stream into frame_ and works out where it starts. False once
// the stream is over: at the end of the input, after a read error, or once nothing more decodes.
bool FfmpegSource::next_frame() {
    if (decoder_done_) {
        return false;
    }
    while (true) {
        int rc = avcodec_receive_frame(codec_.get(), frame_.get());
        if (rc == 0) {
            report_damage();
            const auto start =
                rescale(frame_->best_effort_timestamp, time_base_, AVRational{1, rate_});
            frame_start_ = start ? sub_samples(*start, origin_) : next_sample_;
            next_sample_ = frame_start_ == unknown_position
                               ? unknown_position
                               : add_samples(frame_start_, frame_->nb_samples);
            return true;
        }
        if (rc == AVERROR_EOF) {
            report_damage();
            decoder_done_ = true;
            return false;
        }
        if (rc != AVERROR(EAGAIN)) {
            // The decoder stays usable after a bad frame; while draining it has more to give.
            if (give_up_after_failure(rc)) {
                return false;
            }
            continue;
        }
        if (draining_) {
            report_damage();
            decoder_done_ = true;
            return false;
        }
        rc = av_read_frame(format_.get(), packet_.get());
        if (rc < 0) {
            if (rc != AVERROR_EOF) {
                log::player().debug("FFmpeg reading stopped: {}", describe(rc));
            }
            draining_ = true;
            avcodec_send_packet(codec_.get(), nullptr);
            continue;
        }
        PacketUnref unref(packet_.get());
        if (packet_->stream_index != stream_index_) {
            continue;
        }
        rc = avcodec_send_packet(codec_.get(), packet_.get());
        if (rc < 0 && give_up_after_failure(rc)) {
            return false;
        }
    }
}

bool FfmpegSource::configure_resampler() {
    const AVFrame& frame = *frame_;
    ChannelLayout in_layout;
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame.ch_layout.nb_channels <= 0) {
        av_channel_layout_default(in_layout.get(), frame.ch_layout.nb_channels > 0
                                                       ? frame.ch_layout.nb_channels
                                                       : channels_);
    } else if (av_channel_layout_copy(in_layout.get(), &frame.ch_layout) < 0) {
        return false;
    }
    if (swr_ && swr_in_format_ == frame.format && swr_in_rate_ == frame.sample_rate &&
        av_channel_layout_compare(swr_in_layout_.get(), in_layout.get()) == 0) {
        return true;
    }

    // Same layout in and out whenever the frame has the stream's channel count, so nothing is
    // remixed: only the sample format changes (and the rate, should a frame differ).
    AVChannelLayout* out_layout =
        in_layout.get()->nb_channels == channels_ ? in_layout.get() : out_layout_.get();
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, out_layout, AV_SAMPLE_FMT_FLT, rate_, in_layout.get(),
                                 static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                 nullptr);
    SwrContextPtr swr(raw);
    if (rc < 0 || (rc = swr_init(swr.get())) < 0) {
        log::player().debug("FFmpeg cannot convert the decoded samples: {}", describe(rc));
        return false;
    }
    swr_ = std::move(swr);
    av_channel_layout_uninit(swr_in_layout_.get());
    if (av_channel_layout_copy(swr_in_layout_.get(), in_layout.get()) < 0) {
        swr_.reset();
        return false;
    }
    swr_in_format_ = frame.format;
    swr_in_rate_ = frame.sample_rate;
    return true;
}

// Converts `count` input frames (none: whatever the resampler still holds) into pending_,
// growing the buffer only when more arrive at once than ever before.
bool FfmpegSource::convert(const std::uint8_t** in, int count) {
    const int capacity = swr_get_out_samples(swr_.get(), count);
    if (capacity < 0) {
        return false;
    }
    const std::size_t needed = static_cast<std::size_t>(capacity) * channels_;
    if (pending_.size() < needed) {
        pending_.resize(needed);
    }
    std::array<std::uint8_t*, 1> out{reinterpret_cast<std::uint8_t*>(pending_.data())};
    const int converted = swr_convert(swr_.get(), out.data(), capacity, in, count);
    if (converted < 0) {
        log::player().debug("FFmpeg sample conversion failed: {}", describe(converted));
        return false;
    }
    pending_pos_ = 0;
    pending_end_ = static_cast<std::size_t>(converted) * channels_;
    return true;
}

bool FfmpegSource::convert_frame() {
    return configure_resampler() &&
           convert(const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples);
}

// Refills pending_ with at least one sample; false when the stream has no more.
bool FfmpegSource::fill_pending() {
    while (next_frame()) {
        if (!convert_frame()) {
            return false;
        }
        if (pending_end_ > 0) {
            return true;
        }
    }
    // Only a rate conversion holds samples back; hand them out once at the end.
    if (swr_ && !resampler_flushed_) {
        resampler_flushed_ = true;
        return convert(nullptr, 0) && pending_end_ > 0;
    }
    return false;
}

std::size_t FfmpegSource::read(std::span<float> out) {
    std::size_t written = 0;
    while (written < out.size()) {
        if (pending_pos_ < pending_end_) {
            const std::size_t n = std::min(out.size() - written, pending_end_ - pending_pos_);
            std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), n,
                        out.begin() + static_cast<std::ptrdiff_t>(written));
            pending_pos_ += n;
            written += n;
            continue;
        }
        if (ended_ || interrupted_.load() || !fill_pending()) {
            ended_ = true;
            break;
        }
    }
    return written;
}

void FfmpegSource::reset_after_seek() {
    avcodec_flush_buffers(codec_.get());
    // A fresh resampler forgets the samples it held for the old position.
    swr_.reset();
    pending_pos_ = pending_end_ = 0;
    report_damage();
    next_sample_ = unknown_position;
    draining_ = false;
    decoder_done_ = false;
    resampler_flushed_ = false;
    ended_ = false;
}

namespace {

// Why a seek of the library failed, in words that say what happened.
std::string seek_failure_reason(int code) {
    if (code == AVERROR_EXIT) {
        return "interrupted, the track is being closed";
    }
    // The library's searches return a bare -1 when they find nothing, which reads as EPERM.
    if (code == AVERROR(EPERM)) {
        return "the library found no position for it in the file";
    }
    return describe(code);
}

}  // namespace

// The library's search for a position can fail where landing on a frame it already knows works:
// it dates a FLAC frame by the header that follows it, so once an earlier read has indexed the
// last frame, a search that probes inside the one before finds no date and gives up. Landing on
// the last frame it knows at or before `ts`, or else on the start, and decoding on from there
// reaches the same samples. Returns the library's result, or `failed` when there is nothing
// earlier to try.
int FfmpegSource::seek_before(std::int64_t ts, int failed) {
    AVStream* stream = format_->streams[stream_index_];
    const std::int64_t start = rescale(origin_, AVRational{1, rate_}, time_base_).value_or(0);
    const AVIndexEntry* known =
        avformat_index_get_entry_from_timestamp(stream, ts, AVSEEK_FLAG_BACKWARD);
    int rc = failed;
    std::int64_t tried = ts;
    for (const std::int64_t at : {known != nullptr ? known->timestamp : start, start}) {
        if (at >= tried) {
            continue;  // not before what failed already
        }
        tried = at;
        rc = avformat_seek_file(format_.get(), stream_index_, INT64_MIN, at, at, 0);
        log::player().debug(
            "FFmpeg could not seek to {:.3f} s ({}); from {:.3f} s instead: {}",
            static_cast<double>(ts) * av_q2d(time_base_), seek_failure_reason(failed),
            static_cast<double>(at) * av_q2d(time_base_), rc < 0 ? describe(rc) : "landed");
        if (rc >= 0 || rc == AVERROR_EXIT) {
            break;
        }
    }
    return rc;
}

std::expected<void, audio::SeekError> FfmpegSource::seek(Duration position) {
    auto failure = [](int code) {
        return std::unexpected(audio::SeekError{audio::SeekError::Kind::DecoderFailed,
                                                std::string(decoder_name),
                                                seek_failure_reason(code)});
    };
    if (interrupted_.load()) {
        return failure(AVERROR_EXIT);
    }
    // Without a seekable input the demuxers could only skip forward by reading or land
    // somewhere else; refusing is the honest answer.
    if (!(avio_->seekable & AVIO_SEEKABLE_NORMAL)) {
        return std::unexpected(audio::SeekError{
            audio::SeekError::Kind::Decoder, std::string(decoder_name), describe(AVERROR(ESPIPE))});
    }

    // Whole seconds are capped far beyond any real stream so the sample arithmetic cannot
    // overflow; such a target simply lies past the end.
    constexpr std::uint64_t max_secs = std::uint64_t{1} << 32;
    const auto secs = static_cast<std::int64_t>(std::min(position.secs, max_secs));
    const std::int64_t target =
        secs * rate_ + static_cast<std::int64_t>(
                           (std::uint64_t{position.nanos} * static_cast<std::uint64_t>(rate_) +
                            Duration::nanos_per_sec / 2) /
                           Duration::nanos_per_sec);
    // Lossy decoders need some audio before the target to settle (Opus states how much; MP3
    // needs its bit reservoir, AAC its overlap), so that much is decoded and discarded too.
    const std::int64_t preroll = std::max<std::int64_t>(
        format_->streams[stream_index_]->codecpar->seek_preroll, lossy_ ? rate_ / 10 : 0);
    const std::int64_t seek_sample =
        add_samples(origin_, std::max<std::int64_t>(0, sub_samples(target, preroll)));
    // A target beyond the time base's range lies past the end.
    const std::int64_t ts =
        rescale(seek_sample, AVRational{1, rate_}, time_base_).value_or(sample_max);

    // Lands on or before the target; the rest is decoded and dropped below.
    int rc = avformat_seek_file(format_.get(), stream_index_, INT64_MIN, ts, ts, 0);
    if (rc < 0 && duration_ && position >= *duration_) {
        reset_after_seek();
        ended_ = true;
        return {};
    }
    if (rc < 0 && rc != AVERROR_EXIT) {
        rc = seek_before(ts, rc);
    }
    if (rc < 0) {
        return failure(rc);
    }
    reset_after_seek();

    while (next_frame()) {
        // Landing on the start, after the library found nothing nearer, may leave a long way.
        if (interrupted_.load()) {
            ended_ = true;
            return failure(AVERROR_EXIT);
        }
        const std::int64_t start = frame_start_ == unknown_position ? target : frame_start_;
        if (add_samples(start, frame_->nb_samples) <= target) {
            continue;
        }
        if (!convert_frame()) {
            break;
        }
        if (start < target) {
            // Less than one frame of samples, since the frame reaches past the target.
            const auto skip = static_cast<std::size_t>(sub_samples(target, start)) * channels_;
            pending_pos_ = std::min(skip, pending_end_);
        } else if (start > target) {
            log::player().debug("FFmpeg seek landed {} samples after the target", start - target);
        }
        return {};
    }
    // Past the end: an ended stream, until the next seek.
    pending_pos_ = pending_end_ = 0;
    ended_ = true;
    return {};
}

}  // namespace kavro::ffmpeg_decoder
