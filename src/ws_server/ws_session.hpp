// One WebSocket connection of the control server: the Beast stream over its WireSocket, and the
// outgoing queue that answers and broadcast events share. The map and the broadcast see it as
// a SessionHandle; the message loop (message_loop.hpp) reads from it and queues its answers.
//
// Everything that touches the Beast stream runs on the connection's executor, which must be a
// single-threaded io_context (it is the connection's strand); send_events() and
// close_going_away() may be called from any thread, and the queue writes from whichever thread
// pushes. Nothing here throws; a connection that fails is closed.
#pragma once

#include "messages/command_channel.hpp"
#include "ws_server/beast.hpp"
#include "ws_server/outgoing_queue.hpp"
#include "ws_server/session_map.hpp"
#include "ws_server/wire_socket.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavro::ws {

class WsSession final : public SessionHandle,
                        public WireOwner,
                        public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(tcp::socket&& socket, std::string id, std::size_t queue_bound);

    WsStream& ws() { return ws_; }
    const std::string& id() const override { return id_; }
    bool close_received() const { return close_received_; }

    // Any thread; never waits. Usually the frame is on the socket when this returns.
    SendOutcome send_events(const EventRun& run) override;
    // Any thread: the server is stopping.
    void close_going_away() override;

    // After the handshake: frames queued meanwhile may go out.
    void open();
    // Queues an answer, waiting for room while the queue is full. False when the connection is
    // closed or closing.
    // `wake` fires once the answer is queued or before waiting for room.
    asio::awaitable<bool> send_answer(std::string text, std::optional<CommandWake> wake);
    // The connection is over; drop what is queued and the TCP connection.
    void shut_down();

    // The session's thread.
    void wait_writable() override;
    // The session's thread. A client that does not take what is queued is dropped after the
    // grace a closed client gets.
    void teardown(beast::role_type role, std::function<void(error_code)> done) override;

  private:
    void wake_answer();
    // A close frame attempt, then the TCP connection is dropped if the client has not finished
    // the close handshake within `grace`.
    void close_with(websocket::close_code code, const char* reason,
                    std::chrono::steady_clock::duration grace);

    WsStream ws_;
    const tcp::socket::executor_type executor_;
    const std::string id_;
    OutgoingQueue queue_;
    asio::steady_timer room_;   // answers wait here while the queue is full
    asio::steady_timer grace_;  // drops a client that does not take its close frame
    bool waiting_for_room_ = false;
    bool closing_ = false;
    bool close_received_ = false;
};

}  // namespace kavro::ws
