/*
 * Builds the track and album loudness of an opened file from one of two sources. read_replaygain
 * asks the stream's binary side data first and scales its integers to floats. Only when that gives
 * neither gain does it look up the text tags, whose values go through parse_tag_number. A peak is
 * kept only beside a gain.
 */
#include "ffmpeg_decoder/replaygain_tags.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/replaygain.h>
}

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

namespace kavro::ffmpeg_decoder {
namespace {

// The side data counts gains in microbels and peaks in units of 1/100000 of full scale.
constexpr float side_data_scale = 100000.0f;

// The result points into data the stream holds, so it must not be used after the stream is gone.
const AVReplayGain* side_data(const AVStream& stream) {
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
    const AVPacketSideData* data =
        av_packet_side_data_get(stream.codecpar->coded_side_data,
                                stream.codecpar->nb_coded_side_data, AV_PKT_DATA_REPLAYGAIN);
    // A block shorter than the struct counts as absent, since reading it through the cast would
    // run past its end.
    if (data == nullptr || data->size < sizeof(AVReplayGain))
        return nullptr;
    return reinterpret_cast<const AVReplayGain*>(data->data);
#else
    std::size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(&stream, AV_PKT_DATA_REPLAYGAIN, &size);
    if (data == nullptr || size < sizeof(AVReplayGain))
        return nullptr;
    return reinterpret_cast<const AVReplayGain*>(data);
#endif
}

// A gain of -648000 becomes -6.48 and a peak of 98800 becomes 0.988. INT32_MIN means no gain and 0
// no peak.
std::optional<audio::GainTag> side_data_tag(std::int32_t gain, std::uint32_t peak) {
    if (gain == INT32_MIN)
        return std::nullopt;
    audio::GainTag tag{static_cast<float>(gain) / side_data_scale, std::nullopt};
    if (peak > 0)
        tag.peak = static_cast<float>(peak) / side_data_scale;
    return tag;
}

// The stream's tag before the container's; av_dict_get compares names in any case.
std::optional<float> tag_number(const AVFormatContext& format, const AVStream& stream,
                                const char* name) {
    // The first dictionary that has the name decides: if the stream's value does not parse, the
    // container's is not tried.
    for (const AVDictionary* dict : {stream.metadata, format.metadata}) {
        if (const AVDictionaryEntry* entry = av_dict_get(dict, name, nullptr, 0))
            return parse_tag_number(entry->value);
    }
    return std::nullopt;
}

std::optional<audio::GainTag> text_tag(const AVFormatContext& format, const AVStream& stream,
                                       const char* gain_name, const char* peak_name) {
    auto gain = tag_number(format, stream, gain_name);
    if (!gain)
        return std::nullopt;
    audio::GainTag tag{*gain, std::nullopt};
    if (auto peak = tag_number(format, stream, peak_name); peak && *peak > 0.0f)
        tag.peak = *peak;
    return tag;
}

std::string_view trim(std::string_view text) {
    // isspace is undefined for negative values, which a plain char above 0x7f may have.
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<float> parse_tag_number(std::string_view text) {
    // " +2.1dB " is trimmed to "+2.1dB", loses the unit, then the plus sign, and parses as 2.1.
    text = trim(text);
    if (text.size() >= 2) {
        const std::string_view unit = text.substr(text.size() - 2);
        if (std::tolower(static_cast<unsigned char>(unit[0])) == 'd' &&
            std::tolower(static_cast<unsigned char>(unit[1])) == 'b')
            text = trim(text.substr(0, text.size() - 2));
    }
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);  // from_chars takes a minus sign only
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text, so "1.5x" is refused. Finiteness is tested as a float
    // because from_chars accepts "inf" and "nan", and 1e39 fits a double only.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(static_cast<float>(value)))
        return std::nullopt;
    return static_cast<float>(value);
}

audio::Loudness read_replaygain(const AVFormatContext& format, const AVStream& stream) {
    audio::Loudness loudness;
    if (const AVReplayGain* gain = side_data(stream)) {
        loudness.track = side_data_tag(gain->track_gain, gain->track_peak);
        loudness.album = side_data_tag(gain->album_gain, gain->album_peak);
    }
    // The sources are not mixed: with one gain from the side data, the other stays absent even if
    // a text tag has it.
    if (!loudness.track && !loudness.album) {
        loudness.track = text_tag(format, stream, "REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK");
        loudness.album = text_tag(format, stream, "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK");
    }
    return loudness;
}

}  // namespace kavro::ffmpeg_decoder
