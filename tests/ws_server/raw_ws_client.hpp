// A deliberately small WebSocket client on plain POSIX sockets for the server tests: it can stop
// reading, shrink its receive buffer and send any frame, which a full client library would not
// let a test do. Loopback only; every read waits at most the given time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace kavro::ws::test {

// The opcode is the low four bits of the first byte. The FIN bit is dropped, so a fragmented
// message would show up as several frames.
struct WsFrame {
    int opcode = 0;
    std::string payload;
};

// Sends touch only fd_, while reads fill buffer_ and cut responses or frames off its front. So one
// thread may send while another reads, but two readers would race on buffer_.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket");
        // Set before connect, because TCP settles its window scaling during the handshake. 0 keeps
        // the system's default size.
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("connect");
        }
    }
    ~RawClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send_raw(const std::string& bytes) {
        std::size_t sent = 0;
        // send may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a write to a closed connection into the exception below instead of a
        // SIGPIPE that would end the test process.
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send");
            sent += static_cast<std::size_t>(n);
        }
    }

    // The whole HTTP response (head and a Content-Length body), or what came before EOF.
    std::string http(const std::string& request) {
        send_raw(request);
        while (true) {
            auto end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                auto cl = buffer_.find("Content-Length: ");
                // The header counts only when it stands before the blank line, so the same words
                // in a body are ignored.
                if (cl != std::string::npos && cl < end)
                    length = std::stoul(buffer_.substr(cl + 16));
                if (buffer_.size() >= end + 4 + length) {
                    std::string response = buffer_.substr(0, end + 4 + length);
                    // Only the response is removed. Frames that arrived right behind a 101 stay in
                    // buffer_ for take_frame.
                    buffer_.erase(0, end + 4 + length);
                    return response;
                }
            }
            if (!fill()) {
                std::string rest = std::move(buffer_);
                buffer_.clear();
                return rest;
            }
        }
    }

    // Status code of the handshake answer.
    int upgrade(const std::string& extra_headers = "Host: 127.0.0.1\r\n") {
        // `extra_headers` must end each header with CRLF, since the fixed headers follow directly.
        // The key is constant and only the status of the answer is looked at.
        std::string response = http(
            "GET /ws HTTP/1.1\r\n" + extra_headers +
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // "HTTP/1.1 101" has 12 characters, with the code at index 9 to 11. Anything shorter, such
        // as an empty answer after a time-out, gives 0.
        if (response.size() < 12)
            return 0;
        return std::stoi(response.substr(9, 3));
    }

    void send_frame(int opcode, const std::string& payload) {
        std::string frame;
        // 0x80 is the FIN bit: each call sends one complete message.
        frame += static_cast<char>(0x80 | opcode);
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else if (payload.size() <= 0xffff) {
            // 126 announces a two-byte length, high byte first: 300 bytes are sent as 0x01 0x2c.
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xff);
        } else {
            frame += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8)
                frame += static_cast<char>((std::uint64_t{payload.size()} >> shift) & 0xff);
        }
        // The protocol requires client frames to be masked. A constant mask will do, and it must
        // follow the length and precede the payload.
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            frame += payload[i] ^ mask[i % 4];
        send_raw(frame);
    }
    void send_text(const std::string& text) { send_frame(1, text); }
    void send_close(std::uint16_t code, const std::string& reason) {
        std::string payload;
        // The code goes first in network byte order: 4001 becomes 0x0f 0xa1.
        payload += static_cast<char>(code >> 8);
        payload += static_cast<char>(code & 0xff);
        send_frame(8, payload + reason);
    }

    // The next frame, or nullopt on time-out or end of stream.
    std::optional<WsFrame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // One deadline covers the whole call, so a frame that trickles in does not extend the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // Buffered frames come first, so several frames taken by one recv are handed out
            // without polling again.
            if (auto frame = take_frame())
                return frame;
            if (!fill(deadline))
                return std::nullopt;
        }
    }

    // Reads frames until a text frame that is not an event frame arrives; the frames read
    // before it are handed to `skipped` when given.
    std::optional<std::string> read_answer(
        const std::function<void(const WsFrame&)>& skipped = {}) {
        // Each frame gets a fresh five seconds, so a steady stream of events can keep this going
        // longer. Pongs and close frames go to `skipped` too.
        while (auto frame = read_frame()) {
            if (frame->opcode == 1 && !frame->payload.starts_with("{\"event\"")) {
                return frame->payload;
            }
            if (skipped)
                skipped(*frame);
        }
        return std::nullopt;
    }

    // True when the server ends the connection within `timeout` (what it sends first is
    // dropped).
    bool closed_by_server(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) {
        }
        // fill returns false for a time-out as well; ended_ tells the two apart.
        return ended_;
    }

    int fd() const { return fd_; }

  private:
    // The default is evaluated at each call, so every fill without an argument waits up to five
    // seconds from then.
    bool fill(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                               std::chrono::seconds(5)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // A zero wait still takes what is already there.
        const int wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        // A time-out leaves ended_ alone, so a later call can still read.
        if (::poll(&p, 1, wait_ms) <= 0)
            return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // Nothing is removed until the whole frame is there, so a partial frame can be tried again
    // after the next fill.
    std::optional<WsFrame> take_frame() {
        if (buffer_.size() < 2)
            return std::nullopt;
        // Plain char may be signed; without the cast, bytes from 0x80 up would spoil the lengths
        // below.
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
        std::uint64_t length = byte(1) & 0x7f;
        std::size_t header = 2;
        if (length == 126) {
            if (buffer_.size() < 4)
                return std::nullopt;
            length = (std::uint64_t{byte(2)} << 8) | byte(3);
            header = 4;
        } else if (length == 127) {
            if (buffer_.size() < 10)
                return std::nullopt;
            length = 0;
            for (std::size_t i = 2; i < 10; ++i)
                length = (length << 8) | byte(i);
            header = 10;
        }
        if (buffer_.size() < header + length)
            return std::nullopt;
        WsFrame frame{byte(0) & 0x0f, buffer_.substr(header, length)};
        buffer_.erase(0, header + length);
        return frame;
    }

    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;  // end of stream or a reset
};

}  // namespace kavro::ws::test
