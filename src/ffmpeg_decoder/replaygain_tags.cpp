/*
 * Reads the ReplayGain gains and peaks of one stream into an audio::Loudness, from text tags or
 * from the library's side data. read_replaygain picks the source; text passes through tag_text,
 * text_tag and parse_tag_number, side data through side_data and side_data_tag. Either way a gain
 * outside the range of audio::is_tag_gain is logged and dropped together with its peak, while an
 * unusable peak is dropped silently and its gain kept. Nothing is remembered between calls.
 */
#include "ffmpeg_decoder/replaygain_tags.hpp"

#include "log/log.hpp"
#include "messages/messages.hpp"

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

// The result points into the stream's own side data, so it must not outlive the stream. Null when
// there is none or when it is too short to hold the struct, which the cast relies on.
const AVReplayGain* side_data(const AVStream& stream) {
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
    const AVPacketSideData* data =
        av_packet_side_data_get(stream.codecpar->coded_side_data,
                                stream.codecpar->nb_coded_side_data, AV_PKT_DATA_REPLAYGAIN);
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

// Its peak is written as unsigned, but the library reads a negative peak tag as a negative
// number first: the top half holds those.
std::optional<audio::GainTag> side_data_tag(std::int32_t gain, std::uint32_t peak,
                                            const char* which, std::string_view file) {
    // The library's mark for an unknown gain, so it is left out without a warning. Other values
    // are scaled: -650000 becomes -6.5 dB.
    if (gain == INT32_MIN)
        return std::nullopt;
    const float gain_db = static_cast<float>(gain) / side_data_scale;
    if (!audio::is_tag_gain(gain_db)) {
        log::player().warn(
            "Ignoring the ReplayGain {} gain of {} dB in {}: not a gain from -{} "
            "to +{} dB",
            which, float_plain_text(gain_db), file, audio::max_tag_gain_db, audio::max_tag_gain_db);
        return std::nullopt;
    }
    audio::GainTag tag{gain_db, std::nullopt};
    // Zero is the library's mark for an unknown peak. 98765 becomes 0.98765 of full scale.
    if (peak > 0 && peak <= static_cast<std::uint32_t>(INT32_MAX))
        tag.peak = static_cast<float>(peak) / side_data_scale;
    return tag;
}

// The stream's tag before the container's; av_dict_get compares names in any case.
const char* tag_text(const AVFormatContext& format, const AVStream& stream, const char* name) {
    // The search is made per name, so a gain found on the stream can be paired with a peak found
    // on the container. The text returned still belongs to the dictionary.
    for (const AVDictionary* dict : {stream.metadata, format.metadata}) {
        if (const AVDictionaryEntry* entry = av_dict_get(dict, name, nullptr, 0))
            return entry->value;
    }
    return nullptr;
}

std::optional<audio::GainTag> text_tag(const char* gain_text, const char* peak_text,
                                       const char* gain_name, std::string_view file) {
    // A missing tag is no error. This test must also come first, since a string_view cannot be
    // built from a null pointer.
    if (gain_text == nullptr)
        return std::nullopt;
    const auto gain = parse_tag_number(gain_text);
    if (!gain || !audio::is_tag_gain(*gain)) {
        log::player().warn("Ignoring {} \"{}\" in {}: not a decimal gain from -{} to +{} dB",
                           gain_name, lossy_utf8(gain_text), file, audio::max_tag_gain_db,
                           audio::max_tag_gain_db);
        return std::nullopt;
    }
    audio::GainTag tag{*gain, std::nullopt};
    if (peak_text != nullptr) {
        if (auto peak = parse_tag_number(peak_text); peak && *peak > 0.0f)
            tag.peak = *peak;
    }
    return tag;
}

std::string_view trim(std::string_view text) {
    // The cast matters for bytes above 127: as a negative char they would be outside what
    // std::isspace accepts.
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits, then optionally a point and more digits.
bool is_plain_decimal(std::string_view text) {
    // Without a point, `whole` is the entire text and "0" stands in for the fraction. So "6" and
    // "6.5" pass, while "6.", ".5" and "6.5.1" do not.
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view("0") : text.substr(point + 1);
    return !whole.empty() && !fraction.empty() && std::ranges::all_of(whole, is_digit) &&
           std::ranges::all_of(fraction, is_digit);
}

}  // namespace

// Takes " -6.50 dB" to -6.5: blanks and the unit in any case go first, then the sign, and "6.50"
// is converted and negated. Empty when the rest is not a plain decimal.
std::optional<float> parse_tag_number(std::string_view text) {
    text = trim(text);
    if (text.size() >= 2) {
        const std::string_view unit = text.substr(text.size() - 2);
        if (std::tolower(static_cast<unsigned char>(unit[0])) == 'd' &&
            std::tolower(static_cast<unsigned char>(unit[1])) == 'b')
            text = trim(text.substr(0, text.size() - 2));
    }
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (negative || text.front() == '+'))
        text.remove_prefix(1);  // from_chars takes a minus sign only, and a second sign is none
    // from_chars alone would accept "inf", "nan" and exponents, and would stop quietly at trailing
    // text. Checking the whole text beforehand means only its error code needs looking at below.
    if (!is_plain_decimal(text))
        return std::nullopt;
    double value = 0.0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{})
        return std::nullopt;
    const auto number = static_cast<float>(negative ? -value : value);
    // A number such as 1 followed by 39 zeros fits a double but not a float.
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

audio::Loudness read_replaygain(const AVFormatContext& format, const AVStream& stream,
                                std::string_view file) {
    if (file.empty())
        file = "the input";  // one without a name of its own
    audio::Loudness loudness;
    const char* track_gain = tag_text(format, stream, "REPLAYGAIN_TRACK_GAIN");
    const char* album_gain = tag_text(format, stream, "REPLAYGAIN_ALBUM_GAIN");
    // One gain tag is enough to rule out the side data for both values, even if its text is then
    // refused. With only a track gain tagged, the album stays empty; peak tags without any gain
    // tag count for nothing.
    if (track_gain != nullptr || album_gain != nullptr) {
        loudness.track = text_tag(track_gain, tag_text(format, stream, "REPLAYGAIN_TRACK_PEAK"),
                                  "REPLAYGAIN_TRACK_GAIN", file);
        loudness.album = text_tag(album_gain, tag_text(format, stream, "REPLAYGAIN_ALBUM_PEAK"),
                                  "REPLAYGAIN_ALBUM_GAIN", file);
    } else if (const AVReplayGain* gain = side_data(stream)) {
        loudness.track = side_data_tag(gain->track_gain, gain->track_peak, "track", file);
        loudness.album = side_data_tag(gain->album_gain, gain->album_peak, "album", file);
    }
    return loudness;
}

}  // namespace kavro::ffmpeg_decoder
