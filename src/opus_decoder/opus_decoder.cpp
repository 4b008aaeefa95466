#include "opus_decoder/opus_decoder.hpp"

#include "log/log.hpp"
#include "opus_decoder/ogg_reader.hpp"

#include <fmt/format.h>
#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace kavro {
namespace {

spdlog::logger& logger() {
    return log::opus_decoder();
}

bool debug_on() {
    return logger().should_log(spdlog::level::debug);
}

constexpr std::size_t progress_interval = 4800;

bool starts_with(std::span<const std::byte> data, std::string_view magic) {
    return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

std::uint32_t read_le32(std::span<const std::byte> data) {
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

OpusDecoderError io_error(std::error_code error) {
    return {OpusDecoderError::IoError::from(error)};
}

struct Extracted {
    PacketSource packets;
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;  // as each format counts them

    explicit Extracted(const io::ByteStream& input) {
        if (auto size = input.size())
            packets.reserve(static_cast<std::size_t>(*size));
    }
    void counted(std::uint64_t packet_bytes) {
        ++count;
        bytes += packet_bytes;
        if (count % 100 == 0)
            logger().debug("Extracted {} packets, {} bytes so far", count, bytes);
    }
};

std::expected<Extracted, OpusDecoderError> extract_ogg(io::ByteStream& input) {
    auto& log = logger();
    log.debug("Extracting Opus packets from Ogg container with header parsing");
    Extracted out(input);
    OggPacketReader reader(input);
    for (;;) {
        auto next = reader.next();
        if (!next) {
            log.error("Error reading Ogg packet during extraction: {}", next.error());
            return std::unexpected(OpusDecoderError{
                OpusDecoderError::IoError{OpusDecoderError::IoError::Kind::InvalidData,
                                          "Ogg parsing error: " + next.error()}});
        }
        if (!*next)
            break;
        auto packet = **next;
        if (starts_with(packet, "OpusTags")) {
            log.debug("Skipping OpusTags header packet");
            continue;
        }
        if (starts_with(packet, "OpusHead")) {
            log.debug("Found OpusHead header packet, parsing...");
            if (auto header = OpusDecoder::parse_opus_header(packet)) {
                std::tie(out.channels, out.sample_rate) = *header;
                log.debug("Extracted from OpusHead: channels={}, sample_rate={}", out.channels,
                          out.sample_rate);
            }
            continue;
        }
        out.packets.push(packet);
        out.counted(packet.size());
    }
    log.debug("Finished extracting packets from Ogg - {} packets, {} total bytes", out.count,
              out.bytes);
    log.debug(
        "Successfully extracted {} Opus packets from Ogg container with channels={}, "
        "sample_rate={}",
        out.count, out.channels, out.sample_rate);
    return out;
}

// The first record is probed for an identification header. One that parses sets the
// configuration and is dropped: libopus would reject it as audio and end the stream before it
// began.
std::expected<Extracted, OpusDecoderError> extract_raw(io::ByteStream& input) {
    auto& log = logger();
    log.debug("Extracting raw length-prefixed packets");
    Extracted out(input);
    bool first = true;
    for (;;) {
        std::array<std::byte, 4> prefix{};
        if (auto got = input.read_exact(prefix); !got) {
            if (got.error() == io::IoErrc::unexpected_eof) {
                log.debug("Reached end of file during raw packet extraction - {} packets, {} bytes",
                          out.count, out.bytes);
                break;
            }
            log.error("IO error while reading packet length during extraction: {}",
                      got.error().message());
            return std::unexpected(io_error(got.error()));
        }
        std::uint32_t length = read_le32(prefix);
        if (length == 0) {
            log.debug("Zero-length packet detected during extraction, ending stream");
            break;
        }
        if (length > OpusDecoder::raw_max_packet_size) {
            log.error("Invalid packet size during extraction: {} bytes", length);
            return std::unexpected(OpusDecoderError{OpusDecoderError::InvalidPacketSize{length}});
        }
        auto space = out.packets.open(length);
        if (auto got = input.read_exact(space); !got) {
            log.error("IO error while reading packet data during extraction: {}",
                      got.error().message());
            return std::unexpected(io_error(got.error()));
        }
        if (std::exchange(first, false)) {
            if (auto header = OpusDecoder::parse_opus_header(space)) {
                std::tie(out.channels, out.sample_rate) = *header;
                out.packets.discard_open();
                continue;
            }
        }
        out.packets.commit();
        out.counted(length + 4);  // the prefix counts here, unlike in Ogg
    }
    log.debug("Successfully extracted {} raw packets", out.count);
    return out;
}

}  // namespace

// ---- OpusDecoderError ----

OpusDecoderError::IoError OpusDecoderError::IoError::from(std::error_code error) {
    Kind kind = error == io::IoErrc::unexpected_eof ? Kind::UnexpectedEof : Kind::Other;
    return {kind, error.message()};
}

std::string OpusDecoderError::to_text() const {
    struct Visitor {
        std::string operator()(const InitializationFailed& e) const {
            return fmt::format("Opus decoder initialization failed with code: {}", e.code);
        }
        std::string operator()(const IoError& e) const { return "IO error: " + e.text; }
        std::string operator()(const InvalidPacketSize& e) const {
            return fmt::format("Invalid packet size: {}", e.size);
        }
        std::string operator()(const DecodingFailed& e) const {
            return fmt::format("Opus decoding failed with code: {}", e.code);
        }
    };
    return std::visit(Visitor{}, value);
}

std::string OpusDecoderError::debug_text() const {
    struct Visitor {
        std::string operator()(const InitializationFailed& e) const {
            return fmt::format("InitializationFailed({})", e.code);
        }
        std::string operator()(const IoError& e) const {
            constexpr std::array<std::string_view, 3> kinds{"UnexpectedEof", "InvalidData",
                                                            "Other"};
            return fmt::format("IoError({}: {})", kinds[static_cast<std::size_t>(e.kind)], e.text);
        }
        std::string operator()(const InvalidPacketSize& e) const {
            return fmt::format("InvalidPacketSize({})", e.size);
        }
        std::string operator()(const DecodingFailed& e) const {
            return fmt::format("DecodingFailed({})", e.code);
        }
    };
    return std::visit(Visitor{}, value);
}

// ---- OpusDecoderWrapper ----

std::expected<OpusDecoderWrapper, OpusDecoderError> OpusDecoderWrapper::create(
    std::uint16_t channels, std::uint32_t sample_rate) {
    auto& log = logger();
    log.debug("Creating OpusDecoder with channels: {}, sample_rate: {}", channels, sample_rate);
    int error = 0;
    // A rate beyond int cannot be valid; clamping keeps it invalid for libopus.
    auto rate = static_cast<opus_int32>(
        std::min<std::uint32_t>(sample_rate, std::numeric_limits<opus_int32>::max()));
    ::OpusDecoder* handle = opus_decoder_create(rate, channels, &error);
    if (error == OPUS_OK && handle != nullptr) {
        log.debug("Successfully created Opus decoder");
        return OpusDecoderWrapper(handle);
    }
    log.error("Failed to create Opus decoder. Error code: {}, decoder_ptr: {}", error,
              fmt::ptr(handle));
    if (handle != nullptr)
        opus_decoder_destroy(handle);
    return std::unexpected(OpusDecoderError{OpusDecoderError::InitializationFailed{error}});
}

OpusDecoderWrapper::OpusDecoderWrapper(OpusDecoderWrapper&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

OpusDecoderWrapper& OpusDecoderWrapper::operator=(OpusDecoderWrapper&& other) noexcept {
    if (this != &other) {
        destroy();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

OpusDecoderWrapper::~OpusDecoderWrapper() {
    destroy();
}

void OpusDecoderWrapper::destroy() {
    if (handle_ == nullptr)
        return;
    logger().debug("Destroying Opus decoder");
    opus_decoder_destroy(std::exchange(handle_, nullptr));
    logger().debug("Opus decoder destroyed successfully");
}

std::expected<std::int32_t, OpusDecoderError> OpusDecoderWrapper::decode(
    std::span<const std::byte> packet, std::span<float> out, std::int32_t frame_size) {
    auto& log = logger();
    log.debug("Decoding Opus packet: data_len={}, frame_size={}, output_capacity={}", packet.size(),
              frame_size, out.size());
    int result =
        opus_decode_float(handle_, reinterpret_cast<const unsigned char*>(packet.data()),
                          static_cast<opus_int32>(packet.size()), out.data(), frame_size, 0);
    if (result < 0) {
        log.error("Opus decoding failed with error code: {}", result);
        return std::unexpected(OpusDecoderError{OpusDecoderError::DecodingFailed{result}});
    }
    log.debug("Successfully decoded {} samples", result);
    return result;
}

void OpusDecoderWrapper::reset() {
    logger().debug("Resetting Opus decoder state");
    opus_decoder_ctl(handle_, OPUS_RESET_STATE);
    logger().debug("Opus decoder state reset completed");
}

// ---- PacketSource ----

std::span<const std::byte> PacketSource::packet(std::size_t index) const {
    std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::span(bytes_).subspan(begin, ends_[index] - begin);
}

void PacketSource::push(std::span<const std::byte> packet) {
    bytes_.insert(bytes_.end(), packet.begin(), packet.end());
    ends_.push_back(bytes_.size());
}

std::span<std::byte> PacketSource::open(std::size_t size) {
    std::size_t begin = bytes_.size();
    bytes_.resize(begin + size);
    return std::span(bytes_).subspan(begin);
}

void PacketSource::commit() {
    ends_.push_back(bytes_.size());
}

void PacketSource::discard_open() {
    bytes_.resize(ends_.empty() ? 0 : ends_.back());
}

// ---- OpusDecoder: construction ----

std::expected<std::unique_ptr<OpusDecoder>, OpusDecoderError> OpusDecoder::create(
    std::unique_ptr<io::ByteStream> input) {
    auto& log = logger();
    log.debug("Initializing OpusDecoder");
    std::array<std::byte, 4> signature{};
    if (auto got = input->read_exact(signature); !got) {
        return std::unexpected(io_error(got.error()));
    }
    if (auto sought = input->seek(0); !sought)
        return std::unexpected(io_error(sought.error()));

    const bool ogg = starts_with(signature, "OggS");
    if (ogg) {
        log.debug("Detected Ogg file format - extracting all Opus packets to memory");
    } else {
        log.debug("Detected raw packet format - extracting all length-prefixed packets to memory");
    }
    auto extracted = ogg ? extract_ogg(*input) : extract_raw(*input);
    input.reset();
    if (!extracted)
        return std::unexpected(std::move(extracted.error()));

    log.debug("Extracted {} packets to memory", extracted->packets.size());
    log.debug("OpusDecoder configuration: channels={}, sample_rate={}", extracted->channels,
              extracted->sample_rate);
    auto wrapper = OpusDecoderWrapper::create(extracted->channels, extracted->sample_rate);
    if (!wrapper)
        return std::unexpected(std::move(wrapper.error()));

    auto decoder =
        std::make_unique<OpusDecoder>(Key{}, std::move(extracted->packets), std::move(*wrapper),
                                      extracted->channels, extracted->sample_rate);
    log.debug("OpusDecoder initialized successfully");
    return decoder;
}

OpusDecoder::OpusDecoder(Key, PacketSource packets, OpusDecoderWrapper decoder,
                         std::uint16_t channels, std::uint32_t sample_rate)
    : buffer_(static_cast<std::size_t>(channels) * max_frame_size),
      decoder_(std::move(decoder)),
      packets_(std::move(packets)),
      sample_rate_(sample_rate),
      channels_(channels) {}

std::optional<std::pair<std::uint16_t, std::uint32_t>> OpusDecoder::parse_opus_header(
    std::span<const std::byte> packet) {
    if (packet.size() < 19 || !starts_with(packet, "OpusHead"))
        return std::nullopt;
    auto version = static_cast<unsigned>(packet[8]);
    if (version != 1) {
        logger().warn("Unsupported OpusHead version: {}", version);
        return std::nullopt;
    }
    auto channels = static_cast<std::uint16_t>(packet[9]);
    std::uint32_t input_rate = read_le32(packet.subspan(12));
    constexpr std::array<std::uint32_t, 5> rates{8000, 12000, 16000, 24000, 48000};
    std::uint32_t rate = std::ranges::find(rates, input_rate) != rates.end() ? input_rate : 48000;
    logger().debug("Parsed OpusHead: channels={}, input_sample_rate={}, using_sample_rate={}",
                   channels, input_rate, rate);
    return std::pair{channels, rate};
}

std::expected<std::unique_ptr<OpusDecoder>, OpusDecoderError> opus_decoder(
    std::unique_ptr<io::ByteStream> input) {
    auto& log = logger();
    log.debug("Creating OpusDecoder via helper function");
    auto decoder = OpusDecoder::create(std::move(input));
    if (!decoder) {
        log.error("Failed to create OpusDecoder via helper function: {}",
                  decoder.error().to_text());
    } else {
        log.debug("OpusDecoder created successfully via helper function");
    }
    return decoder;
}

OpusDecoder::~OpusDecoder() {
    auto& log = logger();
    log.debug("Dropping OpusDecoder instance");
    if (packets_read_ > 0) {
        auto per_packet = [&](std::uint64_t v) {
            return static_cast<double>(v) / static_cast<double>(packets_read_);
        };
        log.debug("=== OpusDecoder Statistics ===");
        log.debug("Packets read: {}", packets_read_);
        log.debug("Total bytes read: {}", total_bytes_read_);
        log.debug("Samples decoded: {}", samples_decoded_);
        log.debug("Buffer size: {} samples", buffer_len_);
        log.debug("Buffer position: {}", buffer_pos_);
        log.debug("Ended: {}", ended_);
        log.debug("Channels: {}", channels_);
        log.debug("Sample rate: {} Hz", sample_rate_);
        log.debug("Average packet size: {:.2f} bytes", per_packet(total_bytes_read_));
        log.debug("Average samples per packet: {:.2f}", per_packet(samples_decoded_));
        if (samples_decoded_ > 0) {
            log.debug("Total decoded duration: {:.2f} seconds",
                      static_cast<double>(samples_decoded_) /
                          (static_cast<double>(channels_) * sample_rate_));
        }
        log.debug("===============================");
    }
    log.debug("OpusDecoder drop completed");
}

OpusDecoder::Stats OpusDecoder::stats() const {
    return {packets_.size(),   packets_read_, samples_decoded_,
            total_bytes_read_, position(),    ended_};
}

// ---- OpusDecoder: sample output ----

std::size_t OpusDecoder::read(std::span<float> out) {
    std::size_t written = 0;
    while (written < out.size()) {
        if (buffered() == 0 && !refill())
            break;
        std::size_t n = std::min(buffered(), out.size() - written);
        std::memcpy(out.data() + written, buffer_.data() + buffer_pos_, n * sizeof(float));
        advance(n);
        written += n;
    }
    return written;
}

std::optional<float> OpusDecoder::next_sample() {
    float sample = 0;
    if (read(std::span(&sample, 1)) == 0)
        return std::nullopt;
    return sample;
}

void OpusDecoder::advance(std::size_t n) {
    std::size_t from = buffer_pos_;
    buffer_pos_ += n;
    if (!debug_on())
        return;
    for (std::size_t mark = (from / progress_interval + 1) * progress_interval; mark <= buffer_pos_;
         mark += progress_interval) {
        logger().debug("Buffer progress: {}/{} samples processed", mark, buffer_len_);
    }
}

bool OpusDecoder::refill() {
    auto& log = logger();
    for (;;) {
        if (ended_) {
            log.debug("Iterator ended - no more samples available");
            return false;
        }
        log.debug("Buffer exhausted (pos: {}, len: {}), resetting for next packet", buffer_pos_,
                  buffer_len_);
        buffer_len_ = 0;
        buffer_pos_ = 0;

        log.debug("Reading next Opus packet from memory");
        if (packets_.next_index >= packets_.size()) {
            log.debug("No more packets available in memory");
            log.debug("No more packets available from reader");
            ended_ = true;
            return false;
        }
        auto packet = packets_.packet(packets_.next_index++);
        ++packets_read_;
        total_bytes_read_ += packet.size();
        log.debug("Read packet from memory: {} bytes (index: {}/{})", packet.size(),
                  packets_.next_index, packets_.size());
        log.debug("Read Opus packet from memory: {} bytes (total packets: {}, total bytes: {})",
                  packet.size(), packets_read_, total_bytes_read_);

        log.debug("Got packet from reader, attempting to decode");
        log.debug("Decoding packet of {} bytes", packet.size());
        log.debug("Prepared output buffer with capacity: {} samples", buffer_.size());
        auto decoded = decoder_.decode(packet, buffer_, max_frame_size);
        if (!decoded) {
            log.error("Failed to decode packet: {}", decoded.error().debug_text());
            ended_ = true;
            return false;
        }
        auto total = static_cast<std::uint64_t>(*decoded) * channels_;
        log.debug("Decoded {} samples per channel, total {} samples", *decoded, total);
        buffer_len_ = static_cast<std::size_t>(std::min<std::uint64_t>(total, buffer_.size()));
        samples_decoded_ += total;
        log.debug("Extended buffer from {} to {} samples ({} new samples added)", 0, buffer_len_,
                  buffer_len_);
        log.debug("Successfully decoded packet: {} samples generated (total decoded: {} samples)",
                  total, samples_decoded_);
        log.debug("Packet decoded successfully, continuing iteration");
        if (buffer_len_ > 0)
            return true;
    }
}

// ---- OpusDecoder: seeking ----

void OpusDecoder::restart() {
    packets_.next_index = 0;
    logger().debug("Resetting decoder state after backwards seek");
    decoder_.reset();
    buffer_len_ = 0;
    buffer_pos_ = 0;
    ended_ = false;
    packets_read_ = 0;
    samples_decoded_ = 0;
    total_bytes_read_ = 0;
}

std::expected<void, audio::SeekError> OpusDecoder::seek(Duration position_to) {
    auto& log = logger();
    log.debug("Attempting to seek to position: {}", to_text(position_to));
    double seconds = static_cast<double>(position_to.secs) +
                     static_cast<double>(position_to.nanos) / 1'000'000'000.0;
    double exact = seconds * static_cast<double>(sample_rate_) * static_cast<double>(channels_);
    // 2^64 as a double; a cast of anything at or above it would be undefined.
    constexpr double limit = 18446744073709551616.0;
    std::uint64_t target = exact >= limit ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(exact);
    // A target inside a frame would hand out a later channel first and shift every frame after.
    target -= target % channels_;
    log.debug("Target sample position: {} (for {:.2f}s)", target, seconds);

    std::uint64_t current = position();
    if (target < current) {
        log.debug("Seeking backwards - restarting from beginning");
        restart();
        current = 0;
    } else if (target == current) {
        log.debug("Already at target position");
        return {};
    }

    if (target > current) {
        std::uint64_t to_skip = target - current;
        log.debug("Need to skip {} samples to reach target position", to_skip);
        const std::uint64_t one_second = static_cast<std::uint64_t>(sample_rate_) * channels_;
        const std::uint64_t half_second = one_second / 2;
        std::uint64_t skipped = 0;
        while (skipped < to_skip) {
            if (buffered() == 0 && !refill()) {
                log.warn("Reached end of stream while seeking (skipped {} of {} samples)", skipped,
                         to_skip);
                break;
            }
            std::uint64_t n = std::min<std::uint64_t>(buffered(), to_skip - skipped);
            if (debug_on()) {
                // Stop at every progress mark so the lines come in the order and with the
                // counts that a sample-by-sample skip gives.
                n = std::min<std::uint64_t>(n, half_second - skipped % half_second);
                n = std::min<std::uint64_t>(n, progress_interval - buffer_pos_ % progress_interval);
            }
            advance(static_cast<std::size_t>(n));
            skipped += n;
            if (skipped % half_second == 0) {
                log.debug("Seek progress: {:.2f}s ({} samples skipped)",
                          static_cast<double>(skipped) / static_cast<double>(one_second), skipped);
            }
        }
        log.debug("Seek completed: skipped {} samples, now at {:.2f}s", skipped,
                  static_cast<double>(position()) / static_cast<double>(one_second));
    }
    log.debug("Seek to {:.2f}s completed successfully", seconds);
    return {};
}

}  // namespace kavro
