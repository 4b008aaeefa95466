/*
 * Puts both containers behind the PacketReader interface. Ogg input goes through an adapter that
 * forwards each call to OggPacketReader, translating its packets and errors, while the raw reader
 * is returned as it is. Audio and header packets both come out of next(), so consumers must look
 * at the header flag before counting or decoding one.
 */
#include "opus_decoder/packet_reader.hpp"

#include "opus_decoder/ogg_reader.hpp"
#include "opus_decoder/opus_headers.hpp"
#include "opus_decoder/raw_reader.hpp"

namespace kavro {
namespace {

OpusDecoderError ogg_error(const OggReaderError& error) {
    // A failing input is no damage in the file.
    if (error.kind == OggReaderError::Kind::ReadFailed)
        return {OpusDecoderError::IoError::from(error.io)};
    return {OpusDecoderError::IoError{OpusDecoderError::IoError::Kind::InvalidData,
                                      "Ogg parsing error: " + error.to_text()}};
}

class OggPackets final : public PacketReader {
  public:
    explicit OggPackets(io::ByteStream& input) : reader_(input) {}

    std::expected<std::optional<Packet>, OpusDecoderError> next() override {
        auto next = reader_.next();
        if (!next)
            return std::unexpected(ogg_error(next.error()));
        // The outer result carries failure and the inner optional the end of the packets, so an
        // ordinary end is not reported as an error.
        if (!*next)
            return std::nullopt;
        const OggPacket& p = **next;
        // The bytes remain a view into what the Ogg reader returned, so a caller that needs them
        // after its next call must copy them.
        return Packet{.bytes = p.bytes,
                      .serial = p.serial,
                      .granule = p.granule,
                      .last = p.last,
                      .header = has_magic(p.bytes, "OpusHead") || has_magic(p.bytes, "OpusTags"),
                      .resume_at = p.resume_at,
                      .page = p.page};
    }

    std::expected<void, OpusDecoderError> restart(std::uint64_t offset) override {
        if (auto restarted = reader_.restart(offset); !restarted)
            return std::unexpected(ogg_error(restarted.error()));
        return {};
    }

  private:
    OggPacketReader reader_;
};

}  // namespace

std::unique_ptr<PacketReader> ogg_packet_reader(io::ByteStream& input) {
    return std::make_unique<OggPackets>(input);
}

std::unique_ptr<PacketReader> raw_packet_reader(io::ByteStream& input) {
    return std::make_unique<RawPacketReader>(input);
}

}  // namespace kavro
