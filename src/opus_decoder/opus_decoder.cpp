/*
 * Decodes an Opus file to interleaved float samples and seeks within it. create() loads all
 * packets into memory and releases the input, so later work does no file reading. read() empties a
 * buffer that holds one decoded packet, and refill() and decode_next() fill it again. Positions
 * count interleaved samples from the start of the decode; head_ and end_ bound the part that is
 * handed out. seek() uses the packet table to restart the decoder shortly before the target, then
 * decodes and drops samples up to it.
 */
#include "opus_decoder/opus_decoder.hpp"

#include "log/log.hpp"
#include "messages/messages.hpp"
#include "opus_decoder/packet_extraction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <limits>

namespace kavro {
namespace {

spdlog::logger& logger() {
    return log::opus_decoder();
}

// Lets advance() skip its loop when the progress records would be dropped anyway.
bool debug_on() {
    return logger().should_log(spdlog::level::debug);
}

// Spacing of the progress records from advance(), in interleaved samples of the current buffer.
constexpr std::size_t progress_interval = 4800;

OpusDecoderError io_error(std::error_code error) {
    return {OpusDecoderError::IoError::from(error)};
}

}  // namespace

// ---- OpusDecoder: construction ----

std::expected<std::unique_ptr<OpusDecoder>, OpusDecoderError> OpusDecoder::create(
    std::unique_ptr<io::ByteStream> input) {
    auto& log = logger();
    log.debug("Initializing OpusDecoder");
    // The first four bytes choose the format; the seek back lets the extraction start from the
    // beginning again.
    std::array<std::byte, 4> signature{};
    if (auto got = input->read_exact(signature); !got) {
        return std::unexpected(io_error(got.error()));
    }
    if (auto sought = input->seek(0); !sought)
        return std::unexpected(io_error(sought.error()));

    const bool ogg = has_magic(signature, "OggS");
    if (ogg) {
        log.debug("Detected Ogg file format - extracting all Opus packets to memory");
    } else {
        log.debug("Detected raw packet format - extracting all length-prefixed packets to memory");
    }
    // Taken now because the input is released right after the extraction, whether that worked or
    // not.
    std::string name = lossy_utf8(input->name());
    auto extracted = extract_packets(*input, ogg);
    input.reset();
    if (!extracted)
        return std::unexpected(std::move(extracted.error()));
    auto& packets = extracted->packets;
    const std::uint32_t rate = extracted->sample_rate;
    packets.index(rate);
    // The format counts the trimming at 48 kHz whatever the decoding rate.
    auto at_rate = [&](std::uint64_t samples_48k) { return samples_48k * rate / 48000; };
    // Beyond a packet the table cannot time, the end of the decode is not known in advance:
    // such a file plays to the end of its packets.
    const bool timed = packets.trusted_end() == packets.size();
    // total, end and head count samples per channel; the constructor multiplies them by the
    // channel count.
    const std::uint64_t total = packets.start_of(packets.size());
    // The min keeps the unsigned subtraction from wrapping when the trim is longer than the
    // decode. At 24000 Hz an end_trim of 960 becomes 480 samples, so a total of 48000 ends at
    // 47520.
    const std::uint64_t end =
        timed ? total - std::min(total, at_rate(extracted->end_trim)) : unknown_end;
    // Held to end so that end - head cannot wrap: a pre-skip of 312 in a decode of 200 samples
    // gives head 200, and nothing is played.
    const std::uint64_t head = std::min(at_rate(extracted->pre_skip), end);

    log.debug("Extracted {} packets to memory", extracted->packets.size());
    log.debug("OpusDecoder configuration: channels={}, sample_rate={}", extracted->channels,
              extracted->sample_rate);
    auto wrapper = OpusDecoderWrapper::create(extracted->channels, extracted->sample_rate);
    if (!wrapper)
        return std::unexpected(std::move(wrapper.error()));

    // Only the packets are moved out of extracted, so its loudness can still be read below.
    auto decoder =
        std::make_unique<OpusDecoder>(Key{}, std::move(packets), std::move(*wrapper),
                                      extracted->channels, rate, head, end, std::move(name));
    decoder->loudness_ = extracted->loudness;
    log.debug("OpusDecoder initialized successfully");
    return decoder;
}

OpusDecoder::OpusDecoder(Key, PacketSource packets, OpusDecoderWrapper decoder,
                         std::uint16_t channels, std::uint32_t sample_rate, std::uint64_t head,
                         std::uint64_t end, std::string name)
    : buffer_(static_cast<std::size_t>(channels) * max_frame_size),
      decoder_(std::move(decoder)),
      packets_(std::move(packets)),
      head_(head * channels),
      end_(end == unknown_end ? unknown_end : end * channels),
      name_(std::move(name)),
      sample_rate_(sample_rate),
      channels_(channels) {
    // With an unknown end duration_ stays unset. Otherwise 72000 frames at 48000 Hz give 1 s and a
    // remainder of 24000, which becomes 500000000 ns. The remainder is below the rate, so its
    // product with nanos_per_sec fits in 64 bits.
    if (end != unknown_end && sample_rate > 0) {
        const std::uint64_t frames = end - head;
        duration_ = Duration{frames / sample_rate,
                             static_cast<std::uint32_t>(frames % sample_rate *
                                                        Duration::nanos_per_sec / sample_rate)};
    }
}

std::optional<std::pair<std::uint16_t, std::uint32_t>> OpusDecoder::parse_opus_header(
    std::span<const std::byte> packet) {
    // The qualified name picks the free function; without it the member would call itself.
    return kavro::parse_opus_header(packet);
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
    // Also keeps per_packet from dividing by zero. After a jump() the counters include the packets
    // it passed over, so these figures describe the place in the stream, not the work done.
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
            // samples_decoded_ counts every channel, so 96000 samples of 48000 Hz stereo are 1.00
            // s. Pre-skip and end padding that were decoded are included.
            log.debug("Total decoded duration: {:.2f} seconds",
                      static_cast<double>(samples_decoded_) /
                          (static_cast<double>(channels_) * sample_rate_));
        }
        log.debug("===============================");
    }
    log.debug("OpusDecoder drop completed");
}

OpusDecoder::Stats OpusDecoder::stats() const {
    return {packets_.size(),   packets_read_,  samples_decoded_,
            total_bytes_read_, out_position(), ended_};
}

// ---- OpusDecoder: sample output ----

std::size_t OpusDecoder::read(std::span<float> out) {
    // Crosses packet boundaries until out is full: with 1920 samples buffered and room for 3000,
    // it copies 1920, refills, then copies 1080. A count below out.size() means the stream has
    // ended.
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

// n must not exceed buffered(); the callers cap it.
void OpusDecoder::advance(std::size_t n) {
    std::size_t from = buffer_pos_;
    buffer_pos_ += n;
    if (!debug_on())
        return;
    // Starts at the first multiple of the interval beyond from, so a mark is logged once: moving
    // from 4000 to 10000 logs 4800 and 9600, and going on from 4800 begins at 9600.
    for (std::size_t mark = (from / progress_interval + 1) * progress_interval; mark <= buffer_pos_;
         mark += progress_interval) {
        logger().debug("Buffer progress: {}/{} samples processed", mark, buffer_len_);
    }
}

bool OpusDecoder::refill() {
    for (;;) {
        if (ended_) {
            logger().debug("Iterator ended - no more samples available");
            return false;
        }
        if (!decode_next())
            return false;
        logger().debug("Packet decoded successfully, continuing iteration");
        // A decoded packet can leave nothing to hand out, because it was damaged or lies wholly in
        // the pre-skip; the loop then takes the next one.
        if (buffered() > 0)
            return true;
    }
}

// Returns false only at the end of the stream, with ended_ set. A packet that fails to decode
// gives true and an empty buffer, so callers must check buffered().
bool OpusDecoder::decode_next() {
    auto& log = logger();
    log.debug("Buffer exhausted (pos: {}, len: {}), resetting for next packet", buffer_pos_,
              buffer_len_);
    // Must come before buffer_len_ is cleared: the empty buffer then starts where the old one
    // finished, and the position does not fall back.
    buffer_start_ += buffer_len_;
    buffer_len_ = 0;
    buffer_pos_ = 0;

    log.debug("Reading next Opus packet from memory");
    if (packets_.next_index >= packets_.size()) {
        log.debug("No more packets available in memory");
        log.debug("No more packets available from reader");
        // No good packet will follow to close a run of damage, so it is reported here, as at the
        // other end below.
        report_damage();
        ended_ = true;
        return false;
    }
    if (samples_decoded_ >= end_) {
        log.debug("Reached the end the last granule position sets");
        report_damage();
        ended_ = true;
        return false;
    }
    // Moves on before decoding, so a packet that fails is not tried again.
    const std::size_t index = packets_.next_index++;
    auto packet = packets_.packet(index);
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
        // Skipped: what follows may decode, and a damaged span should cost only itself.
        log.debug("Failed to decode packet: {}", decoded.error().debug_text());
        // The first failure of a run fixes the place and the error text; later ones only raise the
        // count. Three bad packets in a row thus give one warning.
        if (damaged_run_++ == 0) {
            damage_at_ = out_position();
            damage_error_ = decoded.error().to_text();
        }
        return true;
    }
    report_damage();
    // Seeks place the stream by the table, so a trusted packet must decode to what its TOC says.
    assert(index >= packets_.trusted_end() ||
           static_cast<std::uint64_t>(*decoded) ==
               packets_.start_of(index + 1) - packets_.start_of(index));
    // The decoder counts per channel: 960 samples in stereo fill 1920 places of the buffer.
    auto total = static_cast<std::uint64_t>(*decoded) * channels_;
    log.debug("Decoded {} samples per channel, total {} samples", *decoded, total);
    buffer_len_ = static_cast<std::size_t>(std::min<std::uint64_t>(total, buffer_.size()));
    // Taken before samples_decoded_ grows, so it is the position of this packet's first sample.
    buffer_start_ = samples_decoded_;
    samples_decoded_ += total;
    // The pre-skip and the end padding are decoded (libopus needs the one, the other shares a
    // packet with real samples) but never handed out.
    if (buffer_start_ + buffer_len_ > end_)
        buffer_len_ = static_cast<std::size_t>(end_ - buffer_start_);
    // Comes after the cut at end_, since it is capped by the shortened length. With head_ 624, a
    // first packet of 1920 samples starts at 624 and leaves 1296; a packet wholly before head_ is
    // left with none.
    if (buffer_start_ < head_)
        buffer_pos_ =
            static_cast<std::size_t>(std::min<std::uint64_t>(head_ - buffer_start_, buffer_len_));
    log.debug("Extended buffer from {} to {} samples ({} new samples added)", 0, buffer_len_,
              buffer_len_);
    log.debug("Successfully decoded packet: {} samples generated (total decoded: {} samples)",
              total, samples_decoded_);
    return true;
}

// Writes one warning for a whole run of damaged packets and starts the count anew; does nothing
// when there is no run.
void OpusDecoder::report_damage() {
    if (damaged_run_ == 0)
        return;
    const std::string at =
        fmt::format("at {:.3f} s", static_cast<double>(damage_at_) /
                                       (static_cast<double>(sample_rate_) * channels_));
    logger().warn("Skipped {} damaged packet{} {}: {}", damaged_run_, damaged_run_ == 1 ? "" : "s",
                  name_.empty() ? at : fmt::format("in {} {}", name_, at), damage_error_);
    damaged_run_ = 0;
}

// ---- OpusDecoder: seeking ----

bool OpusDecoder::skip_to(std::uint64_t target) {
    // Decodes and drops samples up to target, stopping inside a packet if need be. Gives false if
    // the stream ends first.
    while (position() < target) {
        if (buffered() == 0 && !refill())
            return false;
        advance(static_cast<std::size_t>(std::min<std::uint64_t>(buffered(), target - position())));
    }
    return true;
}

// Leaves the decoder about to decode packet holder, with an empty buffer; holder itself is left to
// skip_to().
void OpusDecoder::jump(std::size_t first, std::size_t holder) {
    auto& log = logger();
    log.debug("Seeking by the packet table: target in packet {} of {}, decoding from packet {}",
              holder, packets_.size(), first);
    // Closes a run from the old place, so that it is not counted together with damage met after
    // the jump.
    report_damage();
    // The decoder's state belongs to the old position; the packets from first up to holder build
    // it up again.
    decoder_.reset();
    buffer_len_ = 0;
    buffer_pos_ = 0;
    ended_ = false;
    // The counters read as if every packet before `first` had been decoded, which is what a
    // decode from the first packet would have left.
    packets_.next_index = first;
    packets_read_ = first;
    total_bytes_read_ = packets_.bytes_before(first);
    // The table counts per channel, samples_decoded_ over all channels.
    samples_decoded_ = packets_.start_of(first) * channels_;
    if (holder >= packets_.size()) {
        // Beyond the end: nothing will be handed out, so nothing needs to converge.
        packets_.next_index = holder;
        packets_read_ = holder;
        total_bytes_read_ = packets_.total_bytes();
        samples_decoded_ = packets_.start_of(holder) * channels_;
    }
    while (packets_.next_index < holder && decode_next()) {
    }
    // The pre-roll is dropped; a packet libopus rejected has ended the stream at its start.
    buffer_len_ = 0;
    buffer_pos_ = 0;
    // The next decode_next() adds a buffer_len_ of 0, so this start holds even if the next packet
    // is damaged.
    buffer_start_ = samples_decoded_;
}

std::expected<void, audio::SeekError> OpusDecoder::seek(Duration position_to) {
    auto& log = logger();
    log.debug("Attempting to seek to position: {}", to_text(position_to));
    double seconds = static_cast<double>(position_to.secs) +
                     static_cast<double>(position_to.nanos) / 1'000'000'000.0;
    // Counts all channels: 1.5 s of 48000 Hz stereo is 144000.
    double exact = seconds * static_cast<double>(sample_rate_) * static_cast<double>(channels_);
    // 2^64 as a double; a cast of anything at or above it would be undefined.
    constexpr double limit = 18446744073709551616.0;
    std::uint64_t target = exact >= limit ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(exact);
    // A target inside a frame would hand out a later channel first and shift every frame after.
    target -= target % channels_;
    log.debug("Target sample position: {} (for {:.2f}s)", target, seconds);

    // Where the target lies in the decode: after the pre-skip, and no further than the end.
    const std::uint64_t wanted =
        target > std::numeric_limits<std::uint64_t>::max() - head_ ? target : target + head_;
    // wanted stays uncapped so that the tests below can still tell a target beyond the end. With
    // head_ 624, target 144000 becomes 144624; if end_ is 100000, goal is 100000.
    const std::uint64_t goal = std::min(wanted, end_);
    const std::uint64_t current = position();
    if (goal == current) {
        log.debug("Already at target position");
        // A target beyond the end must leave the stream ended even when there is nothing to skip.
        if (wanted > end_)
            ended_ = true;
        return {};
    }
    const bool backwards = goal < current;
    if (backwards)
        log.debug("Seeking backwards");
    // Counted as a decode from the first packet would count them, for the records below.
    const std::uint64_t from = backwards ? 0 : out_position();
    const std::uint64_t to_skip = target - from;
    log.debug("Need to skip {} samples to reach target position", to_skip);

    // Beyond the first packet the table cannot time, the decoder counts its way from there.
    const std::size_t holder = std::min(packets_.find(goal / channels_), packets_.trusted_end());
    // Per channel, like the table that back_from() searches.
    const std::uint64_t preroll = static_cast<std::uint64_t>(sample_rate_) * preroll_ms / 1000;
    // Decoding starts this far ahead of the target's packet so that the decoder has settled by the
    // time its samples count.
    const std::size_t first = packets_.back_from(holder, preroll);
    // Going on from the current state is exact, and no dearer when the current packet is at
    // or after the point a jump would start from. An ended stream stays ended going forwards.
    if (backwards || (!ended_ && packets_.next_index < first))
        jump(first, holder);
    // skip_to() has to stand first: with the operands swapped, a target beyond the end would leave
    // the position unmoved.
    const bool reached = skip_to(goal) && wanted <= end_;
    if (wanted > end_)
        ended_ = true;

    const std::uint64_t skipped = out_position() - from;
    // Not a failure to the caller: a seek past the end logs this, leaves the stream ended and
    // still returns success.
    if (!reached) {
        log.warn("Reached end of stream while seeking (skipped {} of {} samples)", skipped,
                 to_skip);
    }
    const std::uint64_t one_second = static_cast<std::uint64_t>(sample_rate_) * channels_;
    log.debug("Seek completed: skipped {} samples, now at {:.2f}s", skipped,
              static_cast<double>(out_position()) / static_cast<double>(one_second));
    log.debug("Seek to {:.2f}s completed successfully", seconds);
    return {};
}

}  // namespace kavro
