// An input that cannot seek, with the bytes already read from its start put back in front: the
// Opus reader reads four bytes to tell the formats apart, and a FIFO cannot go back to them.
//
// Threads: as the stream it wraps; cancel() from any thread.
//
// Errors: the wrapped stream's; seek() always fails with ESPIPE.
#pragma once

#include "io/byte_stream.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace kavro {

class ReplayedStart final : public io::ByteStream {
  public:
    ReplayedStart(std::vector<std::byte> start, std::unique_ptr<io::ByteStream> rest)
        : start_(std::move(start)), rest_(std::move(rest)) {}

    std::expected<std::size_t, std::error_code> read(std::span<std::byte> out) override;
    std::expected<std::uint64_t, std::error_code> seek(std::uint64_t offset) override;
    std::optional<std::uint64_t> size() const override { return std::nullopt; }
    std::string name() const override { return rest_->name(); }
    void cancel() noexcept override { rest_->cancel(); }

  private:
    std::vector<std::byte> start_;
    std::size_t given_ = 0;  // of start_
    std::unique_ptr<io::ByteStream> rest_;
};

}  // namespace kavro
