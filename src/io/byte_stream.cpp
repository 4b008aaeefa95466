/*
 * Reads bytes from a file, a FIFO or memory and reports failures as error codes.
 * FileReader::open() turns away unsuitable paths and hands the descriptor to a reader that closes
 * it. read() serves bytes from a buffer and, once that is used up, goes to read_fd(), which loops
 * between the cancel flag, the descriptor and poll(). seek() drops the buffered bytes so that the
 * next read starts at the new offset. MemoryStream only moves a position through its vector.
 */
#include "io/byte_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kavro::io {

namespace {
class IoCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "kavro.io"; }
    std::string message(int code) const override {
        switch (static_cast<IoErrc>(code)) {
            case IoErrc::unexpected_eof:
                return "failed to fill whole buffer";
            case IoErrc::nul_in_path:
                return "path contains a NUL byte";
            case IoErrc::device:
                return "is a device, not a file";
        }
        return "unknown I/O error";
    }
};
}  // namespace

const std::error_category& io_category() {
    // std::error_code compares categories by address, so every code has to refer to this one
    // object.
    static const IoCategory category;
    return category;
}

// Loops because read() may give fewer bytes than asked: for 10 bytes, a read of 4 leaves a span of
// 6 for the next turn. An empty span succeeds without a read. After a failure, bytes already read
// stay consumed and sit at the front of the caller's span.
std::expected<void, std::error_code> ByteStream::read_exact(std::span<std::byte> out) {
    while (!out.empty()) {
        auto n = read(out);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return std::unexpected(make_error_code(IoErrc::unexpected_eof));
        out = out.subspan(*n);
    }
    return {};
}

namespace {
// What a path may name: a file or a FIFO, and whatever open() itself refuses (a socket).
std::expected<void, std::error_code> check_kind(const struct stat& st) {
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return std::unexpected(make_error_code(IoErrc::device));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(std::error_code(EISDIR, std::system_category()));
    return {};
}
}  // namespace

std::expected<FileReader, std::error_code> FileReader::open(const std::string& path,
                                                            std::shared_ptr<CancelFlag> cancel) {
    // The system would open the file named by the part before the NUL.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(make_error_code(IoErrc::nul_in_path));
    // Looked at before it is opened, since opening a device is already an act; looked at again
    // once open, for a path that changed in between.
    struct stat st {};
    // A failed stat() is not reported here: open() below meets the same path and gives the error,
    // such as ENOENT.
    if (::stat(path.c_str(), &st) == 0) {
        if (auto kind = check_kind(st); !kind)
            return std::unexpected(kind.error());
    }
    if (!cancel) {
        auto made = CancelFlag::make();
        if (!made)
            return std::unexpected(made.error());
        cancel = std::move(*made);
    }
    // Without O_NONBLOCK, opening a FIFO waits for a writer; it stays set, so that reads wait
    // in poll(), where a cancel reaches them. A FIFO without a writer reads as empty.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    // From here the reader owns the descriptor, so the error returns below close it through the
    // destructor.
    FileReader reader(fd, std::move(cancel));
    if (::fstat(fd, &st) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    if (auto kind = check_kind(st); !kind)
        return std::unexpected(kind.error());
    reader.path_ = path;
    return reader;
}

FileReader::FileReader(int fd, std::shared_ptr<CancelFlag> cancel)
    : fd_(fd), cancel_(std::move(cancel)), buffer_(buffer_size) {}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      cancel_(std::move(other.cancel_)),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_),
      file_pos_(other.file_pos_),
      path_(std::move(other.path_)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
    // The descriptor held so far is closed before fd_ is overwritten, or it would leak; the check
    // keeps a self-move from closing its own file.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        cancel_ = std::move(other.cancel_);
        buffer_ = std::move(other.buffer_);
        begin_ = other.begin_;
        end_ = other.end_;
        file_pos_ = other.file_pos_;
        path_ = std::move(other.path_);
    }
    return *this;
}

FileReader::~FileReader() {
    close();
}

void FileReader::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::expected<std::size_t, std::error_code> FileReader::read(std::span<std::byte> out) {
    if (out.empty())
        return 0;
    // Only a used-up buffer leads to the descriptor. With 3 bytes left, a request for 10000
    // returns those 3, and the next such call reads straight into the caller's span; a request for
    // 100 would refill the buffer and copy from it.
    if (begin_ == end_) {
        // Large reads bypass the buffer, as a buffered reader does.
        std::byte* target = out.size() >= buffer_.size() ? out.data() : buffer_.data();
        std::size_t want = out.size() >= buffer_.size() ? out.size() : buffer_.size();
        auto n = read_fd(target, want);
        if (!n)
            return std::unexpected(n.error());
        file_pos_ += *n;
        if (target == out.data())
            return *n;
        begin_ = 0;
        end_ = *n;
        if (*n == 0)
            return 0;
    }
    std::size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, n);
    begin_ += n;
    return n;
}

std::expected<std::size_t, std::error_code> FileReader::read_fd(std::byte* target,
                                                                std::size_t want) {
    const std::error_code cancelled(ECANCELED, std::system_category());
    for (;;) {
        if (cancel_->raised())
            return std::unexpected(cancelled);
        const ssize_t n = ::read(fd_, target, want);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(std::error_code(errno, std::system_category()));
        // Only a FIFO gets here: a regular file always has data or its end.
        std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{cancel_->fd(), POLLIN, 0}};
        // Which descriptor ended the wait does not matter: the next turn tests the flag first and
        // then tries the read again. An interrupted poll() takes the same way.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return std::unexpected(std::error_code(errno, std::system_category()));
    }
}

std::expected<std::uint64_t, std::error_code> FileReader::seek(std::uint64_t offset) {
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (r < 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    // Reached only once lseek() has succeeded: a failed seek, as on a FIFO, leaves the buffered
    // bytes and the position as they were.
    begin_ = end_ = 0;
    file_pos_ = static_cast<std::uint64_t>(r);
    return file_pos_;
}

std::optional<std::uint64_t> FileReader::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::size_t, std::error_code> MemoryStream::read(std::span<std::byte> out) {
    std::size_t n = std::min(out.size(), data_.size() - pos_);
    // Zero means the end of the data or an empty `out`; returning here keeps null pointers, which
    // empty containers may give, from memcpy().
    if (n == 0)
        return 0;
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::expected<std::uint64_t, std::error_code> MemoryStream::seek(std::uint64_t offset) {
    // An offset past the end lands on the end: with 100 bytes, seek(250) returns 100. This keeps
    // pos_ within the data, so the subtraction in read() cannot wrap.
    pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset, data_.size()));
    return pos_;
}

}  // namespace kavro::io
