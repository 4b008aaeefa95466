/*
 * Joins Beast's own frames to the outgoing queue: a client's close reason is built into a complete
 * frame that takes the place of the next frame Beast writes, and the queue then reaches the kernel
 * through the two lambdas of wire_of().
 */
#include "ws_server/wire_socket.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace kavro::ws {

void WireSocket::set_close_echo(const websocket::close_reason& reason) {
    if (reason.code == websocket::close_code::none || reason.reason.empty())
        return;
    // Code 1000 with reason "bye" becomes 88 05 03 e8 62 79 65: the length is 2 + 3, and the code
    // goes high byte first.
    echo_.clear();
    echo_.push_back(static_cast<char>(0x88));  // FIN + close opcode, unmasked (server)
    echo_.push_back(static_cast<char>(2 + reason.reason.size()));  // at most 125
    echo_.push_back(static_cast<char>((reason.code >> 8) & 0xff));
    echo_.push_back(static_cast<char>(reason.code & 0xff));
    echo_.append(reason.reason.data(), reason.reason.size());
}

error_code WireSocket::push_frame(std::string frame) {
    if (!echo_.empty())
        frame = std::exchange(echo_, {});
    const PushResult pushed = queue_->push_raw(std::move(frame));
    if (pushed == PushResult::Wait)
        owner_->wait_writable();
    return pushed == PushResult::Closed ? error_code(asio::error::broken_pipe) : error_code{};
}

Wire wire_of(tcp::socket& socket) {
    return Wire{[&socket](std::span<const iovec> iov) -> std::expected<std::size_t, int> {
                    msghdr message{};
                    message.msg_iov = const_cast<iovec*>(iov.data());
                    message.msg_iovlen = iov.size();
                    // Never blocks, whatever mode the socket is in, and a connection the peer has
                    // closed gives EPIPE instead of a SIGPIPE that would end the process.
                    const ssize_t n =
                        ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n < 0)
                        return std::unexpected(errno);
                    return static_cast<std::size_t>(n);
                },
                [&socket] {
                    error_code ignored;
                    socket.close(ignored);
                }};
}

void beast_close_socket(WireSocket& stream) {
    stream.queue().close_wire();
}

}  // namespace kavro::ws
