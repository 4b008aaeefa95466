// Feeds arbitrary bytes to the Opus decoder as a whole file (Ogg or raw, chosen by the first
// four bytes), then reads, seeks forwards, backwards and past the end, and reads again.
#include "io/byte_stream.hpp"
#include "opus_decoder/opus_decoder.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Bounds the work per input: empty Ogg packets make libopus conceal 120 ms each.
constexpr std::size_t max_samples = 2'000'000;

std::size_t read_some(kavro::OpusDecoder& decoder, std::size_t limit) {
    std::array<float, 4096> block{};
    std::size_t total = 0;
    while (total < limit) {
        std::size_t n = decoder.read(block);
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::byte> bytes(size);
    if (size > 0)
        std::memcpy(bytes.data(), data, size);
    auto created = kavro::OpusDecoder::create(std::make_unique<kavro::io::MemoryStream>(bytes));
    if (!created) {
        (void)created.error().to_text();
        (void)created.error().debug_text();
        return 0;
    }
    auto& decoder = **created;
    std::size_t first = read_some(decoder, max_samples);
    // The last byte picks a seek target, so seeks land in and beyond the stream.
    auto millis = static_cast<std::uint64_t>(size > 0 ? data[size - 1] : 0) * 20;
    (void)decoder.seek(kavro::Duration::from_nanos(millis * 1'000'000));
    read_some(decoder, max_samples / 4);
    (void)decoder.seek(kavro::Duration{0, 30'000'000});
    std::size_t again = read_some(decoder, max_samples);
    (void)decoder.seek(kavro::Duration{100'000, 0});
    if (decoder.next_sample())
        __builtin_trap();
    (void)first;
    (void)again;
    return 0;
}
