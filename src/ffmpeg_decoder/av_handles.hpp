// Move-only owners of the FFmpeg handles the general decoder uses. Internal to
// kavro_ffmpeg_decoder; used by whichever thread owns the source. Destruction never fails.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace kavro::ffmpeg_decoder {

struct AvBufferFree {
    void operator()(unsigned char* p) const { av_free(p); }
};
// A stream buffer before an AVIOContext takes it over.
using AvBuffer = std::unique_ptr<unsigned char, AvBufferFree>;

struct AvioFree {
    void operator()(AVIOContext* p) const {
        // The context may have replaced the buffer it was given; the one it holds now is ours.
        av_freep(&p->buffer);
        avio_context_free(&p);
    }
};
using AvioContextPtr = std::unique_ptr<AVIOContext, AvioFree>;

// The library's free functions take the address of the pointer they release.
template <typename T, void (*release)(T**)>
struct ReleaseWith {
    void operator()(T* p) const { release(&p); }
};

// Safe for a context that was never opened too, as long as AVFMT_FLAG_CUSTOM_IO is set
// (otherwise it would close our AVIOContext as well).
using FormatContextPtr =
    std::unique_ptr<AVFormatContext, ReleaseWith<AVFormatContext, avformat_close_input>>;
using CodecContextPtr =
    std::unique_ptr<AVCodecContext, ReleaseWith<AVCodecContext, avcodec_free_context>>;
using FramePtr = std::unique_ptr<AVFrame, ReleaseWith<AVFrame, av_frame_free>>;
using PacketPtr = std::unique_ptr<AVPacket, ReleaseWith<AVPacket, av_packet_free>>;
using SwrContextPtr = std::unique_ptr<SwrContext, ReleaseWith<SwrContext, swr_free>>;

// A channel layout that releases what a custom-order layout allocates.
class ChannelLayout {
  public:
    ChannelLayout() = default;
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;
    ~ChannelLayout() { av_channel_layout_uninit(&layout_); }

    AVChannelLayout* get() { return &layout_; }
    const AVChannelLayout* get() const { return &layout_; }

  private:
    AVChannelLayout layout_{};
};

// Drops the packet's payload when it goes out of scope, so every path out of a loop turn
// leaves the reused packet empty.
class PacketUnref {
  public:
    explicit PacketUnref(AVPacket* packet) : packet_(packet) {}
    PacketUnref(const PacketUnref&) = delete;
    PacketUnref& operator=(const PacketUnref&) = delete;
    ~PacketUnref() { av_packet_unref(packet_); }

  private:
    AVPacket* packet_;
};

}  // namespace kavro::ffmpeg_decoder
