/*
 * The test runs one decoder through a straight line of steps: open the file, build the decoder,
 * read, seek to 5 seconds, read, seek to 2 seconds, read. The same decoder serves throughout, so
 * each read continues from where the step before left it. Failures before the first read return
 * early as a TestOpusError, while later ones only become log text through debug_text.
 */
#include "test_opus/test_opus.hpp"

#include "io/byte_stream.hpp"
#include "log/log.hpp"
#include "messages/messages.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace kavro {
namespace {

constexpr std::size_t samples_per_read = 4800;

std::int32_t read_samples(OpusDecoder& decoder) {
    std::array<float, samples_per_read> samples{};
    std::size_t count = 0;
    // One read may deliver less than was asked for, so reading goes on behind what is already
    // there: 3000 and then 1800 fill the 4800. A read of 0 ends the loop early, and the count is
    // then short.
    while (count < samples.size()) {
        std::size_t n = decoder.read(std::span(samples).subspan(count));
        if (n == 0)
            break;
        count += n;
    }
    return static_cast<std::int32_t>(count);
}

std::string debug_text(const audio::SeekError& error) {
    switch (error.kind) {
        case audio::SeekError::Kind::NotSupported:
            return "NotSupported";
        case audio::SeekError::Kind::Decoder:
            return fmt::format("Decoder {{ decoder: \"{}\", detail: \"{}\" }}", error.decoder,
                               error.detail);
        case audio::SeekError::Kind::DecoderFailed:
            return fmt::format("DecoderFailed {{ decoder: \"{}\", detail: \"{}\" }}", error.decoder,
                               error.detail);
        case audio::SeekError::Kind::Other:
            return fmt::format("Other({})", error.detail);
    }
    // Reached only if kind holds a value outside the cases above.
    return error.detail;
}

}  // namespace

std::string TestOpusError::to_text() const {
    if (const auto* io = std::get_if<std::error_code>(&cause))
        return io->message();
    // The variant has two alternatives and the error code is ruled out, so this one is held.
    return std::get<OpusDecoderError>(cause).to_text();
}

std::expected<void, TestOpusError> test_opus_playback(const std::string& path) {
    auto& log = log::test_opus();
    log.info("Testing Opus decoder with file: {}", lossy_utf8(path));
    auto file = io::FileReader::open(path);
    if (!file)
        return std::unexpected(TestOpusError{file.error()});
    // The decoder takes the reader over through the unique_ptr, so the file must not be used after
    // this.
    auto created = OpusDecoder::create(std::make_unique<io::FileReader>(std::move(*file)));
    if (!created)
        return std::unexpected(TestOpusError{std::move(created.error())});
    auto decoder = std::move(*created);
    log.info("Decoder created successfully");

    log.info("=== Testing basic sample reading ===");
    log.info("Read {} samples from start", read_samples(*decoder));

    log.info("=== Testing seek to 5 seconds ===");
    // A successful seek is followed by a read, which shows whether samples still come from the new
    // position.
    if (auto sought = decoder->seek(Duration{5, 0})) {
        log.info("Seek to 5s successful!");
        log.info("Read {} samples after seek", read_samples(*decoder));
    } else {
        log.info("Seek failed: {}", debug_text(sought.error()));
    }

    log.info("=== Testing backwards seek to 2 seconds ===");
    if (auto sought = decoder->seek(Duration{2, 0})) {
        log.info("Backwards seek to 2s successful!");
        log.info("Read {} samples after backwards seek", read_samples(*decoder));
    } else {
        log.info("Backwards seek failed: {}", debug_text(sought.error()));
    }

    log.info("Opus test completed successfully");
    return {};
}

}  // namespace kavro
