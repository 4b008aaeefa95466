// Writes the fuzz seed corpus into the folder given: small versions of the test fixtures.
#include "fixtures.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

using namespace kavro::fixtures;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // An existing folder is accepted; a failure to create one throws, so no seed gets written.
    std::filesystem::create_directories(dir);
    auto put = [&](const std::string& name, const Bytes& data) {
        write_file((dir / name).string(), data);
    };

    const Packets stereo = encode(2, 48000, 0.5);
    const Packets mono = encode(1, 16000, 0.5, 60);
    put("stereo48.opus", ogg_opus(2, 48000, stereo));
    put("mono16.opus", ogg_opus(1, 16000, mono));
    // The header announces six channels over packets encoded as mono.
    put("six_channels.opus", ogg_opus(6, 48000, mono));
    put("version0.opus", ogg_file({opus_head(0, 1, 16000)}, mono));
    put("no_header.opus", ogg_file({}, stereo));

    // Five good packets, an invalid one, an empty one, then the rest, so good audio surrounds the
    // bad pair.
    Packets with_bad(stereo.begin(), stereo.begin() + 5);
    with_bad.push_back(invalid_packet());
    with_bad.push_back(Bytes{});
    with_bad.insert(with_bad.end(), stereo.begin() + 5, stereo.end());
    put("bad_packet.opus", ogg_opus(2, 48000, with_bad));

    Bytes damaged = ogg_opus(2, 48000, stereo);
    // Offset 30 is past the 27-byte fixed part of an Ogg page header, so the flipped bit leaves
    // the stored checksum alone but no longer matching the page.
    damaged[page_offsets(damaged).back() + 30] ^= std::byte{0x40};
    put("damaged_page.opus", damaged);

    // Two streams with alternating pages; one packet spans pages.
    OggStream one(1);
    OggStream two(2);
    Bytes muxed;
    // Ogg wants the first page of each multiplexed stream before any other page, so both heads are
    // taken out first.
    one.add(opus_head(1, 2, 48000), true);
    one.take_pages(muxed);
    two.add(opus_head(1, 1, 24000), true);
    two.take_pages(muxed);
    one.add(Bytes(600, std::byte{0x5a}), true);
    one.take_pages(muxed);
    // Stream two gets packets 0 to 7 and stream one 8 to 15, so stereo must hold at least 16.
    for (std::size_t i = 0; i < 8; ++i) {
        two.add(stereo[i], false, i == 7);
        one.add(stereo[i + 8], false, i == 7);
    }
    two.take_pages(muxed, true);
    one.take_pages(muxed, true);
    put("multiplexed.opus", muxed);

    Packets raw_packets{opus_head(1, 2, 48000)};
    raw_packets.insert(raw_packets.end(), stereo.begin(), stereo.end());
    put("raw_with_header.opus", raw_file(raw_packets));
    put("raw_mono.opus", raw_file(mono));
    Bytes records;
    // The empty record sits before one of 50 bytes, so there is still data to reach after it.
    for (std::uint32_t n : {10u, 4000u, 0u, 50u})
        add_raw_record(records, n, Bytes(n, std::byte{7}));
    put("raw_zero_length.opus", records);
    Bytes too_big;
    add_raw_record(too_big, 4001, Bytes(4001, std::byte{7}));
    put("raw_4001.opus", too_big);
    Bytes cut = raw_file(stereo);
    cut.resize(cut.size() - 3);
    put("raw_truncated.opus", cut);
    return 0;
}
