// Feeds arbitrary bytes to the Opus decoder as a whole file (Ogg or raw, chosen by the first
// four bytes), decodes it straight through, then seeks to targets taken from the input and
// checks each landing against the straight decode: the position is the target rounded down to
// a frame (or the end of the stream), and exactly the samples the straight decode had left
// follow. A seek back to the start must reproduce the straight decode bit for bit.
#include "io/byte_stream.hpp"
#include "opus_decoder/opus_decoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Bounds the work per input: empty Ogg packets make libopus conceal 120 ms each.
constexpr std::size_t max_samples = 2'000'000;
// Samples of the straight decode kept for the comparison after a seek to the start.
constexpr std::size_t kept_samples = 100'000;
constexpr std::size_t max_seeks = 4;

std::size_t read_some(kavro::OpusDecoder& decoder, std::size_t limit,
                      std::vector<float>* keep = nullptr) {
    std::array<float, 4096> block{};
    std::size_t total = 0;
    while (total < limit) {
        std::size_t n = decoder.read(std::span(block).first(std::min(block.size(), limit - total)));
        if (n == 0)
            break;
        if (keep != nullptr && keep->size() < kept_samples)
            keep->insert(keep->end(), block.begin(),
                         block.begin() + static_cast<std::ptrdiff_t>(n));
        total += n;
    }
    return total;
}

// The decoder's own reckoning of a target: seconds times rate times channels in double
// precision, truncated, rounded down to a whole frame.
std::uint64_t target_of(kavro::Duration at, const kavro::OpusDecoder& decoder) {
    double seconds = static_cast<double>(at.secs) + static_cast<double>(at.nanos) / 1'000'000'000.0;
    auto target = static_cast<std::uint64_t>(seconds * static_cast<double>(decoder.sample_rate()) *
                                             static_cast<double>(decoder.channels()));
    return target - target % decoder.channels();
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
    std::vector<float> straight;
    const std::size_t total = read_some(decoder, max_samples, &straight);
    // Within the bound the whole stream was seen, so every landing is known.
    const bool complete = decoder.stats().ended;

    // The last bytes pick the targets, up to 10 s each, so seeks land in and beyond the stream.
    for (std::size_t i = 0; i < max_seeks && 2 * i + 2 <= size; ++i) {
        const std::size_t at = size - 2 - 2 * i;
        const auto millis = static_cast<std::uint64_t>((data[at] << 8 | data[at + 1]) % 10'000);
        const kavro::Duration where = kavro::Duration::from_nanos(millis * 1'000'000);
        (void)decoder.seek(where);
        const std::uint64_t target = target_of(where, decoder);
        if (!complete && target > total)
            continue;
        const std::uint64_t landing = std::min<std::uint64_t>(target, total);
        if (decoder.stats().position != landing)
            __builtin_trap();
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(4800, total - landing));
        if (read_some(decoder, 4800) != want)
            __builtin_trap();
    }

    (void)decoder.seek(kavro::Duration{});
    std::vector<float> again;
    read_some(decoder, straight.size(), &again);
    // Bitwise: a NaN out of libopus is still the same NaN.
    auto same_bits = [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    };
    if (!std::ranges::equal(again, straight, same_bits))
        __builtin_trap();
    (void)decoder.seek(kavro::Duration{100'000, 0});
    if (decoder.next_sample())
        __builtin_trap();
    return 0;
}
