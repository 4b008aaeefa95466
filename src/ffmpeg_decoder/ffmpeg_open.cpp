// Opening an input with the library: probing what the content is, refusing demuxers off the
// whitelist and every nested open, then setting up the best audio stream's decoder and reading
// its length, origin and ReplayGain tags. On the thread that opens the track (kavro-open).
#include "ffmpeg_decoder/avio_bridge.hpp"
#include "ffmpeg_decoder/ffmpeg_decoder.hpp"
#include "ffmpeg_decoder/ffmpeg_error.hpp"
#include "ffmpeg_decoder/ffmpeg_source.hpp"
#include "ffmpeg_decoder/format_whitelist.hpp"
#include "ffmpeg_decoder/library_log.hpp"
#include "ffmpeg_decoder/replaygain_tags.hpp"
#include "ffmpeg_decoder/timestamps.hpp"
#include "log/log.hpp"
#include "messages/messages.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace kavro::ffmpeg_decoder {

std::expected<void, FfmpegError> FfmpegSource::open() {
    // A stream that cannot even return to its start is read as a pipe, so that the demuxers
    // do not try to jump around in it.
    const bool seekable = input_->seek(0).has_value();

    auto avio = open_avio(*input_, seekable);
    if (!avio) {
        return std::unexpected(std::move(avio.error()));
    }
    avio_ = std::move(*avio);

    format_.reset(avformat_alloc_context());
    if (!format_) {
        return std::unexpected(library_error(AVERROR(ENOMEM)));
    }
    format_->pb = avio_.get();
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->interrupt_callback = AVIOInterruptCB{&FfmpegSource::interrupt_requested, this};
    if (!confine_library()) {
        return std::unexpected(library_error(AVERROR(ENOMEM)));
    }

    // Probing separately from opening tells "nothing recognised this" apart from a recognised
    // container whose header turns out to be broken. No file name: the content alone decides.
    const AVInputFormat* input_format = nullptr;
    int rc = av_probe_input_buffer2(avio_.get(), &input_format, "", nullptr, 0, 0);
    if (rc < 0) {
        if (means_unrecognized(rc) || rc == AVERROR_EOF) {
            return std::unexpected(unrecognized(rc));
        }
        return std::unexpected(library_error(rc));
    }
    // A low score is the prober's guess, not a recognition (random bytes pass for MP3 with a
    // score of 1); when such a guess then fails to open, nothing recognised the content.
    const bool guessed = rc < AVPROBE_SCORE_RETRY;
    // Refused before the demuxer reads a byte: some follow what the content names, and the
    // header is where they start to.
    if (!is_allowed_format(input_format->name)) {
        log::player().debug("FFmpeg took {} for {} (probe score {}), which is not played",
                            name_.empty() ? std::string("the input") : name_, input_format->name,
                            rc);
        return std::unexpected(guessed ? unrecognized(AVERROR_DEMUXER_NOT_FOUND)
                                       : unsupported(input_format->name));
    }
    auto open_failure = [guessed](int code) {
        return std::unexpected(guessed || code == AVERROR_DEMUXER_NOT_FOUND ||
                                       code == AVERROR_DECODER_NOT_FOUND
                                   ? unrecognized(code)
                                   : library_error(code));
    };

    AVFormatContext* raw_format = format_.release();
    rc = avformat_open_input(&raw_format, "", input_format, nullptr);
    format_.reset(raw_format);  // the library has freed it on failure
    if (rc < 0) {
        return open_failure(rc);
    }
    rc = avformat_find_stream_info(format_.get(), nullptr);
    if (rc < 0) {
        return open_failure(rc);
    }

    const AVCodec* decoder = nullptr;
    rc = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (rc == AVERROR_STREAM_NOT_FOUND && !guessed) {
        return std::unexpected(FfmpegError{FfmpegError::Kind::NoStreams, rc, {}, {}});
    }
    if (rc < 0) {
        return std::unexpected(guessed || means_unrecognized(rc) ? unrecognized(rc)
                                                                 : library_error(rc));
    }
    stream_index_ = rc;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        if (static_cast<int>(i) != stream_index_) {
            format_->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    const AVStream* stream = format_->streams[stream_index_];
    time_base_ = stream->time_base;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(stream->codecpar->codec_id);
    lossy_ = descriptor == nullptr || (descriptor->props & AV_CODEC_PROP_LOSSY) != 0;

    codec_.reset(avcodec_alloc_context3(decoder));
    if (!codec_) {
        return std::unexpected(library_error(AVERROR(ENOMEM)));
    }
    rc = avcodec_parameters_to_context(codec_.get(), stream->codecpar);
    if (rc < 0) {
        return std::unexpected(library_error(rc));
    }
    codec_->pkt_timebase = stream->time_base;
    rc = avcodec_open2(codec_.get(), decoder, nullptr);
    if (rc < 0) {
        return std::unexpected(rc == AVERROR_DECODER_NOT_FOUND ? unrecognized(rc)
                                                               : library_error(rc));
    }

    const int channel_count = codec_->ch_layout.nb_channels;
    rate_ = codec_->sample_rate;
    if (channel_count <= 0 || channel_count > std::numeric_limits<std::uint16_t>::max() ||
        rate_ <= 0) {
        return std::unexpected(library_error(AVERROR_INVALIDDATA));
    }
    channels_ = static_cast<std::uint16_t>(channel_count);
    if (codec_->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
        rc = av_channel_layout_copy(out_layout_.get(), &codec_->ch_layout);
        if (rc < 0) {
            return std::unexpected(library_error(rc));
        }
    } else {
        av_channel_layout_default(out_layout_.get(), channel_count);
    }

    const AVRational sample_base{1, rate_};
    if (auto nanos = rescale(stream->duration, time_base_, AVRational{1, 1'000'000'000});
        nanos && *nanos > 0) {
        duration_ = Duration::from_nanos(static_cast<std::uint64_t>(*nanos));
    } else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
        const auto micros = static_cast<std::uint64_t>(format_->duration);
        duration_ =
            Duration{micros / 1'000'000, static_cast<std::uint32_t>(micros % 1'000'000) * 1000};
    }
    origin_ = rescale(stream->start_time, time_base_, sample_base).value_or(0);
    loudness_ = read_replaygain(*format_, *stream, name_);

    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) {
        return std::unexpected(library_error(AVERROR(ENOMEM)));
    }
    log::player().debug("FFmpeg opened {} / {}: {} channels, {} Hz", input_format->name,
                        decoder->name, channels_, rate_);
    return {};
}

// Keeps the library to the stream we hand it: only the whitelisted demuxers, not even inside a
// nested context, no protocol at all, and every further open refused. False when out of memory.
bool FfmpegSource::confine_library() {
    format_->opaque = this;  // shared with nested contexts, for the log record of a refusal
    format_->io_open = &FfmpegSource::refuse_nested_open;
    // io_close/io_close2 stay the library's own: no stream of ours ever reaches them.
    // Nested contexts inherit both lists, but not always the opener (the concatenation
    // demuxer's use the library's own): an empty protocol list is what stops those.
    format_->format_whitelist = av_strdup(allowed_format_list().c_str());
    format_->protocol_whitelist = av_strdup("");
    return format_->format_whitelist != nullptr && format_->protocol_whitelist != nullptr;
}

// The demuxers ask for a file or URL the content names (an MP4's external data reference, say):
// the player plays the file it was given and nothing it points to.
int FfmpegSource::refuse_nested_open(AVFormatContext* format, AVIOContext** pb, const char* url,
                                     int /*flags*/, AVDictionary** /*options*/) {
    *pb = nullptr;
    const auto* self = static_cast<const FfmpegSource*>(format->opaque);
    log::player().debug(
        "FFmpeg may not open \"{}\" named in {}", lossy_utf8(url ? url : ""),
        self != nullptr && !self->name_.empty() ? self->name_ : std::string("the input"));
    return AVERROR(EPERM);
}

std::expected<std::unique_ptr<audio::Source>, FfmpegError> open_ffmpeg_source(
    std::unique_ptr<io::ByteStream> input) {
    install_library_log();
    if (!input) {
        return std::unexpected(library_error(AVERROR(EINVAL)));
    }
    auto source = std::make_unique<FfmpegSource>(std::move(input));
    if (auto opened = source->open(); !opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return source;
}

}  // namespace kavro::ffmpeg_decoder
