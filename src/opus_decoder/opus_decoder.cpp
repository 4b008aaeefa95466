/*
 * Turns a byte stream holding an Ogg or length-prefixed Opus input into interleaved float samples,
 * one packet at a time. create() detects the container, scans the input and works out where the
 * audible part begins and ends; read() then drains a one-packet buffer and has refill() call
 * decode_next() whenever it runs dry. Positions count interleaved samples from the first decoded
 * one, pre-skip included, and out_position() takes the pre-skip off for callers. seek() lets the
 * feed choose between decoding onwards and a jump, which resets libopus and decodes a pre-roll,
 * then drops samples up to the exact target.
 */
#include "opus_decoder/opus_decoder.hpp"

#include "log/log.hpp"
#include "messages/messages.hpp"
#include "opus_decoder/file_scan.hpp"
#include "opus_decoder/opus_headers.hpp"
#include "opus_decoder/replayed_start.hpp"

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

// Asked before work that serves only debug records, such as the loop over progress marks in
// advance().
bool debug_on() {
    return logger().should_log(spdlog::level::debug);
}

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
    // A vector rather than an array, because ReplayedStart takes these bytes over when the input
    // cannot be rewound.
    std::vector<std::byte> signature(4);
    if (auto got = input->read_exact(signature); !got) {
        return std::unexpected(io_error(got.error()));
    }
    const bool ogg = has_magic(signature, "OggS");
    // A FIFO has no size; the four bytes go back in front of what it reads next.
    const bool seekable = input->size() && input->seek(0);
    if (!seekable) {
        log.debug("The input cannot seek: reading it forwards only");
        input = std::make_unique<ReplayedStart>(std::move(signature), std::move(input));
    }
    // The raw format has no signature of its own, so whatever does not begin with "OggS" is read
    // as length-prefixed packets.
    log.debug("Detected {} packet format", ogg ? "Ogg" : "raw length-prefixed");
    std::string name = lossy_utf8(input->name());
    // The reader is given the stream itself, not the unique_ptr. Ownership can therefore move into
    // the feed further down while the stream keeps its address. This has to come after the
    // possible swap to ReplayedStart, or the reader would miss the first four bytes.
    auto reader = ogg ? ogg_packet_reader(*input) : raw_packet_reader(*input);
    auto scanned = scan_file(*reader, ogg, seekable, name);
    if (!scanned)
        return std::unexpected(std::move(scanned.error()));
    const PacketTimeline& timeline = scanned->timeline;
    // The scan has read a seekable file through, so the reader goes back to the first resume point
    // before playback. Other inputs cannot go back; the audio packet met while looking for the
    // headers is passed to the feed as first_audio instead.
    if (seekable && !timeline.index().empty()) {
        if (auto restarted = reader->restart(timeline.index().before(0).offset); !restarted)
            return std::unexpected(std::move(restarted.error()));
    }
    const std::uint32_t rate = scanned->sample_rate;
    // The format counts the trimming at 48 kHz whatever the decoding rate.
    auto at_rate = [&](std::uint64_t samples_48k) { return samples_48k * rate / 48000; };
    // Beyond a packet that cannot be timed, the end of the decode is not known in advance:
    // such a file plays to the end of its packets. So does an input that cannot seek, until
    // it has ended.
    std::uint64_t end = unknown_end;
    if (seekable && !timeline.untimed()) {
        // Both counts are converted to the decoding rate before they are subtracted. The min keeps
        // the unsigned subtraction from wrapping: a trim longer than the whole stream gives an end
        // of 0.
        const std::uint64_t total = at_rate(timeline.samples());
        end = total - std::min(total, at_rate(timeline.end_trim()));
    }
    // Capping the pre-skip at the end keeps head <= end, which the constructor relies on when it
    // subtracts them. At 24 kHz a pre-skip of 312 becomes 312 * 24000 / 48000 = 156 samples per
    // channel.
    const std::uint64_t head = std::min(at_rate(scanned->pre_skip), end);

    log.debug("OpusDecoder configuration: channels={}, sample_rate={}", scanned->channels, rate);
    auto wrapper = OpusDecoderWrapper::create(scanned->channels, rate);
    if (!wrapper)
        return std::unexpected(std::move(wrapper.error()));

    const audio::Loudness loudness = scanned->loudness;
    const std::uint16_t channels = scanned->channels;
    // The timeline reference above names the member that is moved from here, so whatever is
    // derived from it has to be computed before this point.
    PacketFeed feed(std::move(input), std::move(reader), std::move(scanned->timeline), rate,
                    seekable, std::move(scanned->first_audio));
    auto decoder = std::make_unique<OpusDecoder>(Key{}, std::move(feed), std::move(*wrapper),
                                                 channels, rate, head, end, std::move(name));
    decoder->loudness_ = loudness;
    log.debug("OpusDecoder initialized successfully");
    return decoder;
}

// Takes head and end per channel and stores them interleaved: a head of 312 in stereo becomes 624.
// unknown_end is passed through unmultiplied, since the product would wrap and no longer compare
// equal to the marker.
OpusDecoder::OpusDecoder(Key, PacketFeed feed, OpusDecoderWrapper decoder, std::uint16_t channels,
                         std::uint32_t sample_rate, std::uint64_t head, std::uint64_t end,
                         std::string name)
    : buffer_(static_cast<std::size_t>(channels) * max_frame_size),
      decoder_(std::move(decoder)),
      feed_(std::move(feed)),
      head_(head * channels),
      end_(end == unknown_end ? unknown_end : end * channels),
      name_(std::move(name)),
      sample_rate_(sample_rate),
      channels_(channels) {
    // The length stays empty when the end is unknown. Otherwise whole seconds and the remainder
    // are split with integers: 72000 frames at 48 kHz give 1 s and 24000 * 10^9 / 48000 =
    // 500000000 ns. The remainder is below the rate, so the 64-bit product does not overflow.
    if (end != unknown_end && sample_rate > 0) {
        const std::uint64_t frames = end - head;
        duration_ = Duration{frames / sample_rate,
                             static_cast<std::uint32_t>(frames % sample_rate *
                                                        Duration::nanos_per_sec / sample_rate)};
    }
}

std::optional<std::pair<std::uint16_t, std::uint32_t>> OpusDecoder::parse_opus_header(
    std::span<const std::byte> packet) {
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
    // Guards the averages against division by zero. After a jump the counters also include the
    // packets jumped over, so these figures describe a decode from the first packet, not the work
    // really done.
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
    return {static_cast<std::size_t>(feed_.packets()),
            packets_read_,
            samples_decoded_,
            total_bytes_read_,
            out_position(),
            ended_};
}

// ---- OpusDecoder: sample output ----

std::size_t OpusDecoder::read(std::span<float> out) {
    std::size_t written = 0;
    // One call may span several packets. A count below out.size() means that the stream has ended,
    // since refill() gives up for no other reason.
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
    // The position moves before the debug test, because playback depends on it and only the log
    // lines are optional.
    buffer_pos_ += n;
    if (!debug_on())
        return;
    // Starts at the first multiple of the interval strictly above the old position, so no mark is
    // logged twice for one buffer. Going from 4700 to 4900 logs 4800; going on from exactly 4800
    // waits for 9600.
    for (std::size_t mark = (from / progress_interval + 1) * progress_interval; mark <= buffer_pos_;
         mark += progress_interval) {
        logger().debug("Buffer progress: {}/{} samples processed", mark, buffer_len_);
    }
}

// Loops because a decoded packet may leave nothing to hand out: libopus rejected it, or it lies
// wholly inside the pre-skip. With a pre-skip of 312 and packets of 120 samples per channel, the
// first two yield nothing and the third leaves 48.
bool OpusDecoder::refill() {
    for (;;) {
        if (ended_) {
            logger().debug("Iterator ended - no more samples available");
            return false;
        }
        if (!decode_next())
            return false;
        logger().debug("Packet decoded successfully, continuing iteration");
        if (buffered() > 0)
            return true;
    }
}

bool OpusDecoder::decode_next() {
    auto& log = logger();
    log.debug("Buffer exhausted (pos: {}, len: {}), resetting for next packet", buffer_pos_,
              buffer_len_);
    // Moves the start past the old buffer before emptying it, so position() does not change when
    // the buffer was fully consumed. If no packet follows, the stream then still reports the place
    // where it stopped.
    buffer_start_ += buffer_len_;
    buffer_len_ = 0;
    buffer_pos_ = 0;

    log.debug("Reading next Opus packet");
    auto no_more = [&] {
        log.debug("No more packets in the input");
        log.debug("No more packets available from reader");
        return finish();
    };
    if (feed_.exhausted())
        return no_more();
    // Tested before reading, so packets made up only of end padding are not fetched. With
    // unknown_end this does not trigger.
    if (samples_decoded_ >= end_) {
        log.debug("Reached the end the last granule position sets");
        return finish();
    }
    // Taken before next() moves the feed on, so that the log names the packet about to be read.
    const std::uint64_t index = feed_.position().packet;
    // Three outcomes: an error ends the stream with a report, an empty result ends it quietly, and
    // a packet goes on to libopus.
    auto next = feed_.next();
    if (!next) {
        report_read_failure(next.error());
        return finish();
    }
    if (!*next)
        return no_more();
    // Asked after next(), as it is reading that lets the feed find the end of an input that cannot
    // seek. If that end is already reached, the packet just taken is padding and is dropped
    // uncounted.
    if (learn_end() && samples_decoded_ >= end_) {
        log.debug("Reached the end the last granule position sets");
        return finish();
    }
    const auto packet = (*next)->bytes;
    ++packets_read_;
    total_bytes_read_ += packet.size();
    log.debug("Read packet: {} bytes (index: {}/{})", packet.size(), index + 1, feed_.packets());
    log.debug("Read Opus packet: {} bytes (total packets: {}, total bytes: {})", packet.size(),
              packets_read_, total_bytes_read_);

    log.debug("Got packet from reader, attempting to decode");
    log.debug("Decoding packet of {} bytes", packet.size());
    log.debug("Prepared output buffer with capacity: {} samples", buffer_.size());
    auto decoded = decoder_.decode(packet, buffer_, max_frame_size);
    if (!decoded) {
        // Skipped: what follows may decode, and a damaged span should cost only itself.
        log.debug("Failed to decode packet: {}", decoded.error().debug_text());
        // Only the first failure of a run records its place and error; later ones just raise the
        // count. Returning true with an empty buffer makes refill() try the next packet.
        if (damaged_run_++ == 0) {
            damage_at_ = out_position();
            damage_error_ = decoded.error().to_text();
        }
        return true;
    }
    // A packet that decodes closes the run, which gives one warning per run instead of one per
    // packet.
    report_damage();
    // Seeks place the stream by the TOC counts, so a packet must decode to what its TOC says.
    assert(!(*next)->samples || static_cast<std::uint64_t>(*decoded) == *(*next)->samples);
    auto total = static_cast<std::uint64_t>(*decoded) * channels_;
    log.debug("Decoded {} samples per channel, total {} samples", *decoded, total);
    buffer_len_ = static_cast<std::size_t>(std::min<std::uint64_t>(total, buffer_.size()));
    // Must precede the addition below, as the buffer begins where the decode stood before this
    // packet. The end checks above leave samples_decoded_ below end_, so end_ - buffer_start_
    // cannot wrap in the cut that follows.
    buffer_start_ = samples_decoded_;
    samples_decoded_ += total;
    // The pre-skip and the end padding are decoded (libopus needs the one, the other shares a
    // packet with real samples) but never handed out.
    if (buffer_start_ + buffer_len_ > end_)
        buffer_len_ = static_cast<std::size_t>(end_ - buffer_start_);
    // With a head of 624 and a first stereo packet of 1920 samples, reading starts at 624 and 1296
    // remain. A packet that ends before the head gets its position set to its length and so counts
    // as empty.
    if (buffer_start_ < head_)
        buffer_pos_ =
            static_cast<std::size_t>(std::min<std::uint64_t>(head_ - buffer_start_, buffer_len_));
    log.debug("Extended buffer from {} to {} samples ({} new samples added)", 0, buffer_len_,
              buffer_len_);
    log.debug("Successfully decoded packet: {} samples generated (total decoded: {} samples)",
              total, samples_decoded_);
    return true;
}

bool OpusDecoder::learn_end() {
    // The end is taken once; after that, and for files whose end was computed at open, this
    // changes nothing.
    if (end_ != unknown_end)
        return false;
    const auto end = feed_.end();
    if (!end)
        return false;
    // Samples already handed out stay handed out.
    end_ = std::max(*end * channels_, samples_decoded_);
    // Keeps head_ <= end_ for a stream shorter than its pre-skip.
    head_ = std::min(head_, end_);
    logger().debug("The input has ended: the stream ends at sample {}", end_);
    return true;
}

bool OpusDecoder::finish() {
    // A run of rejected packets at the very end has no good packet after it to trigger the
    // warning, so it is logged here.
    report_damage();
    ended_ = true;
    return false;
}

void OpusDecoder::report_read_failure(const OpusDecoderError& error) {
    // Relaxed order is enough: the flag guards no other data and only decides how the failure is
    // logged.
    if (interrupted_.load(std::memory_order_relaxed)) {
        logger().debug("Reading stopped: the input was abandoned ({})", error.to_text());
        return;
    }
    const std::string at =
        fmt::format("at {:.3f} s", static_cast<double>(out_position()) /
                                       (static_cast<double>(sample_rate_) * channels_));
    logger().warn("Stopped reading {}: {}", name_.empty() ? at : fmt::format("{} {}", name_, at),
                  error.to_text());
}

void OpusDecoder::interrupt() noexcept {
    // May run while another thread is inside read(), so it touches only the atomic flag and the
    // feed's cancel. ended_ is left to the reading thread, which sets it through finish() when the
    // feed reports the failure.
    interrupted_.store(true, std::memory_order_relaxed);
    feed_.cancel();
}

void OpusDecoder::report_damage() {
    if (damaged_run_ == 0)
        return;
    const std::string at =
        fmt::format("at {:.3f} s", static_cast<double>(damage_at_) /
                                       (static_cast<double>(sample_rate_) * channels_));
    logger().warn("Skipped {} damaged packet{} {}: {}", damaged_run_, damaged_run_ == 1 ? "" : "s",
                  name_.empty() ? at : fmt::format("in {} {}", name_, at), damage_error_);
    // Clearing the count lets decode_next(), finish() and jump() all call this without logging a
    // run twice.
    damaged_run_ = 0;
}

// ---- OpusDecoder: seeking ----

bool OpusDecoder::skip_to(std::uint64_t target) {
    // Both values include the pre-skip. Each pass drops at most what is buffered, so the last one
    // stops on the target even in the middle of a packet; a position already there returns at
    // once.
    while (position() < target) {
        if (buffered() == 0 && !refill())
            return false;
        advance(static_cast<std::size_t>(std::min<std::uint64_t>(buffered(), target - position())));
    }
    return true;
}

void OpusDecoder::jump(const PacketFeed::Landing& landing) {
    auto& log = logger();
    if (feed_.seekable()) {
        log.debug("Seeking by the index: target in packet {} of {}, decoding from packet {}",
                  landing.holder, feed_.packets(), landing.first);
    } else {
        log.debug("Seeking forwards: target in packet {}, decoding from packet {}", landing.holder,
                  landing.first);
    }
    // Done before the counters and the buffer are overwritten, so that damage met before the seek
    // is not merged with damage met after it.
    report_damage();
    // Past the end of an input that cannot seek, the end has only just become known.
    learn_end();
    // The prediction state belongs to the packets decoded before the jump and would distort those
    // at the new place; the pre-roll builds it up again.
    decoder_.reset();
    buffer_len_ = 0;
    buffer_pos_ = 0;
    // Lets a stream that had ended play again after a seek backwards.
    ended_ = false;
    // The counters read as if every packet before the feed's position had been decoded, which
    // is what a decode from the first packet would have left.
    const PacketFeed::Position& at = feed_.position();
    packets_read_ = at.packet;
    total_bytes_read_ = at.bytes;
    samples_decoded_ = at.samples * channels_;
    // Beyond the end the feed stands at the end: nothing will be handed out, so nothing needs
    // to converge.
    while (feed_.position().packet < landing.holder && decode_next()) {
    }
    // The pre-roll is dropped.
    buffer_len_ = 0;
    buffer_pos_ = 0;
    // Decoding can run past end_ into the padding, so the position is capped there and does not
    // pass the end of the stream.
    buffer_start_ = std::min(samples_decoded_, end_);
}

std::expected<void, audio::SeekError> OpusDecoder::seek(Duration position_to) {
    auto& log = logger();
    log.debug("Attempting to seek to position: {}", to_text(position_to));
    double seconds = static_cast<double>(position_to.secs) +
                     static_cast<double>(position_to.nanos) / 1'000'000'000.0;
    double exact = seconds * static_cast<double>(sample_rate_) * static_cast<double>(channels_);
    // 2^64 as a double; a cast of anything at or above it would be undefined.
    constexpr double limit = 18446744073709551616.0;
    // The cast cuts off the fraction, and the step below then rounds down to a whole frame: 0.52
    // ms in 48 kHz stereo comes to 49.92, is cut to 49 and ends as 48.
    std::uint64_t target = exact >= limit ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(exact);
    // A target inside a frame would hand out a later channel first and shift every frame after.
    target -= target % channels_;
    log.debug("Target sample position: {} (for {:.2f}s)", target, seconds);

    // Where the target lies in the decode: after the pre-skip, and no further than the end.
    const std::uint64_t wanted =
        target > std::numeric_limits<std::uint64_t>::max() - head_ ? target : target + head_;
    // As head_ <= end_, the goal never falls inside the pre-skip, so a seek to zero lands on the
    // first audible sample.
    const std::uint64_t goal = std::min(wanted, end_);
    const std::uint64_t current = position();
    if (goal == current) {
        log.debug("Already at target position");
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

    // Refused before any state is changed, so playback can go on from where it was.
    if (backwards && !feed_.seekable()) {
        log.debug("Cannot seek backwards in an input that cannot seek");
        return std::unexpected(audio::SeekError{audio::SeekError::Kind::NotSupported, {}, {}});
    }
    // Going on from the current state is exact, and no dearer when the current packet is at
    // or after the point a jump would start from. An ended stream stays ended going forwards.
    if (backwards || !ended_) {
        // At 48 kHz this is 48000 * 240 / 1000 = 11520 samples per channel. The feed counts per
        // channel, which is why the goal is divided by channels_ as well.
        const std::uint64_t preroll = static_cast<std::uint64_t>(sample_rate_) * preroll_ms / 1000;
        auto landing = feed_.locate(goal / channels_, preroll, !backwards);
        if (!landing) {
            report_read_failure(landing.error());
            // Discards what was still buffered, so that nothing from the old position is handed
            // out after the failed seek.
            buffer_pos_ = buffer_len_;
            finish();
            return std::unexpected(
                audio::SeekError{audio::SeekError::Kind::Other, {}, landing.error().to_text()});
        }
        if (landing->jump)
            jump(*landing);
    }
    // skip_to() has to come first: it must run whatever the comparison says, and it may be what
    // makes end_ known for an input that cannot seek. A target past the end therefore counts as
    // not reached even if the goal, capped at the end, was.
    const bool reached = skip_to(goal) && wanted <= end_;
    if (wanted > end_)
        ended_ = true;

    const std::uint64_t skipped = out_position() - from;
    // Running into the end is only logged; the seek still succeeds and the stream stands ended.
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
