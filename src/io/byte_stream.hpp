// Readable, seekable byte streams for the decoders: a buffered file (8192-byte buffer) and an
// in-memory stream for tests. Used by one thread at a time, except cancel(); errors come back as
// std::error_code values (system errors carry the OS's own description in message()).
#pragma once

#include "io/cancel_flag.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace kavro::io {

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Reads up to out.size() bytes; 0 means end of stream.
    virtual std::expected<std::size_t, std::error_code> read(std::span<std::byte> out) = 0;
    // Moves to an absolute offset and returns it.
    virtual std::expected<std::uint64_t, std::error_code> seek(std::uint64_t offset) = 0;
    // Total size when known.
    virtual std::optional<std::uint64_t> size() const = 0;
    // What the stream reads, for the decoders' log records: a file's path; empty when unnamed.
    virtual std::string name() const { return {}; }
    // Abandons the stream: a read waiting for data, and every later read, fails with ECANCELED.
    // Any thread; never blocks. A stream whose reads never wait may ignore it.
    virtual void cancel() noexcept {}

    // Reads exactly out.size() bytes; a stream that ends first gives io_errc::unexpected_eof.
    std::expected<void, std::error_code> read_exact(std::span<std::byte> out);
};

enum class IoErrc {
    unexpected_eof = 1,  // "failed to fill whole buffer"
    nul_in_path,         // "path contains a NUL byte"
    device,              // "is a device, not a file"
};
const std::error_category& io_category();
inline std::error_code make_error_code(IoErrc e) {
    return {static_cast<int>(e), io_category()};
}

// A file or FIFO opened for reading with an 8192-byte read buffer. Closed by its destructor.
// The descriptor stays non-blocking: a read that finds no data waits in poll() on it and on the
// reader's cancel flag, so cancel() ends the wait at once. (A regular file on a mount that
// hangs blocks inside read() itself, where nothing but the kernel can end it.)
class FileReader final : public ByteStream {
  public:
    static constexpr std::size_t buffer_size = 8192;

    // Never waits: a FIFO without a writer opens and reads as empty. A path holding a NUL byte
    // opens nothing and gives IoErrc::nul_in_path; a character or block device is not opened
    // at all (opening one can act: a new terminal, a rewound tape) and gives IoErrc::device; a
    // directory gives EISDIR. `cancel` is the flag cancel() raises and reads watch; without one
    // the reader makes its own.
    static std::expected<FileReader, std::error_code> open(
        const std::string& path, std::shared_ptr<CancelFlag> cancel = nullptr);

    FileReader(FileReader&& other) noexcept;
    FileReader& operator=(FileReader&& other) noexcept;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() override;

    std::expected<std::size_t, std::error_code> read(std::span<std::byte> out) override;
    std::expected<std::uint64_t, std::error_code> seek(std::uint64_t offset) override;
    std::optional<std::uint64_t> size() const override;
    std::string name() const override { return path_; }
    void cancel() noexcept override {
        if (cancel_)
            cancel_->raise();
    }

  private:
    FileReader(int fd, std::shared_ptr<CancelFlag> cancel);
    void close();
    // One read() of the descriptor, waiting for data as long as the flag is down.
    std::expected<std::size_t, std::error_code> read_fd(std::byte* target, std::size_t want);

    int fd_ = -1;
    std::shared_ptr<CancelFlag> cancel_;
    std::vector<std::byte> buffer_;
    std::size_t begin_ = 0;       // next unread byte in buffer_
    std::size_t end_ = 0;         // bytes held in buffer_
    std::uint64_t file_pos_ = 0;  // file offset of buffer_[end_]
    std::string path_;
};

// Bytes held in memory; for tests and fuzzing.
class MemoryStream final : public ByteStream {
  public:
    explicit MemoryStream(std::vector<std::byte> data) : data_(std::move(data)) {}
    std::expected<std::size_t, std::error_code> read(std::span<std::byte> out) override;
    std::expected<std::uint64_t, std::error_code> seek(std::uint64_t offset) override;
    std::optional<std::uint64_t> size() const override { return data_.size(); }

  private:
    std::vector<std::byte> data_;
    std::size_t pos_ = 0;
};

}  // namespace kavro::io

template <>
struct std::is_error_code_enum<kavro::io::IoErrc> : std::true_type {};
