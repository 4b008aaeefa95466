// The demuxers the general decoder lets the library use: the audio formats the player plays, and
// nothing that reads further files or URLs (playlists, concatenation scripts, image sequences,
// streaming manifests). Content that another demuxer recognises is refused as an unsupported
// format. Pure data and functions; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kavro::ffmpeg_decoder {

struct AllowedFormat {
    std::string_view demuxer;  // the library's name of the demuxer, exactly as it reports it
    std::string_view what;     // its name for people, for --help
};

inline constexpr std::array allowed_formats{
    // MPEG audio layers 1 to 3, with or without ID3 tags
    AllowedFormat{"mp3", "MP3"},
    // native FLAC streams
    AllowedFormat{"flac", "FLAC"},
    // raw AAC in ADTS frames
    AllowedFormat{"aac", "ADTS AAC"},
    // the ISO base media family: AAC, ALAC, PCM or ADPCM in MP4, M4A, MOV
    AllowedFormat{"mov,mp4,m4a,3gp,3g2,mj2", "MP4/M4A"},
    // Matroska and its WebM subset: FLAC, Vorbis, Opus, AAC, PCM
    AllowedFormat{"matroska,webm", "Matroska/WebM"},
    // Ogg with Vorbis, FLAC or Opus (an .opus file goes to the player's own reader instead)
    AllowedFormat{"ogg", "Ogg"},
    // RIFF WAVE: PCM, ADPCM and the other codecs a WAV header names
    AllowedFormat{"wav", "WAV"},
};

// Whether `demuxer` (an AVInputFormat name) is a row of the table.
bool is_allowed_format(std::string_view demuxer);

// The table's demuxer names joined by commas: the library's format_whitelist.
std::string allowed_format_list();

// "MP3, FLAC, ...": the table's `what` column, for --help.
std::string allowed_format_summary();

}  // namespace kavro::ffmpeg_decoder
