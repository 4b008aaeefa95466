/*
 * Serves the saved bytes first, then passes reads on to the wrapped stream.
 */
#include "opus_decoder/replayed_start.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavro {

std::expected<std::size_t, std::error_code> ReplayedStart::read(std::span<std::byte> out) {
    if (given_ == start_.size())
        return rest_->read(out);
    // One read does not span both sources: with four bytes saved, a request for ten returns four.
    const std::size_t n = std::min(out.size(), start_.size() - given_);
    std::memcpy(out.data(), start_.data() + given_, n);
    given_ += n;
    return n;
}

std::expected<std::uint64_t, std::error_code> ReplayedStart::seek(std::uint64_t) {
    return std::unexpected(std::error_code(ESPIPE, std::system_category()));
}

}  // namespace kavro
