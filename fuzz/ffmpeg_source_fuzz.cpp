// Feeds arbitrary bytes to the general decoder through our AVIO over an in-memory stream: open,
// read, then seek to targets taken from the input and read again. Any whitelisted container and
// any codec the library knows may be reached; the seeds are small files of the common ones.
#include "ffmpeg_decoder/ffmpeg_decoder.hpp"
#include "io/byte_stream.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Bounds the work per input: a tiny header may announce hours of audio.
constexpr std::size_t max_samples = 1'000'000;

void read_some(kavro::audio::Source& source, std::size_t limit) {
    std::array<float, 4096> block{};
    std::size_t total = 0;
    while (total < limit) {
        const std::size_t n = source.read(block);
        if (n == 0)
            break;
        total += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::byte> bytes(size);
    if (size > 0)
        std::memcpy(bytes.data(), data, size);
    auto opened =
        kavro::ffmpeg_decoder::open_ffmpeg_source(std::make_unique<kavro::io::MemoryStream>(bytes));
    if (!opened) {
        (void)opened.error().to_text();
        return 0;
    }
    auto& source = **opened;
    if (source.channels() == 0 || source.sample_rate() == 0)
        __builtin_trap();
    (void)source.total_duration();
    read_some(source, max_samples);
    // The last bytes pick the seek targets, from the start to far beyond any end.
    const std::uint64_t a = size > 0 ? data[size - 1] : 0;
    const std::uint64_t b = size > 1 ? data[size - 2] : 0;
    const kavro::Duration targets[] = {
        kavro::Duration::from_nanos(a * 10'000'000),
        kavro::Duration::from_nanos(b * 3'000'000),
        kavro::Duration{a << 40, static_cast<std::uint32_t>(b * 3'900'000)},
    };
    for (const auto& target : targets) {
        (void)source.seek(target);
        read_some(source, max_samples / 8);
    }
    return 0;
}
