// The floor of the control protocol: a stand-in for the player that parses each request and
// answers it exactly as the player does, and sends the state event a state command causes, but
// has no player, no audio and no queue behind it. Each connection is served by a thread of its
// own that answers on the spot, so what a client measures against it is the cost of the
// protocol's bytes to that client, with nothing of ours in between.
//
// It prints the line a host waits for ("Starting WebSocket server on 127.0.0.1:PORT") and serves
// until it is killed. WIRE_FLOOR_SHAPE chooses what follows an answer:
//   after     (default) the answer, then the event in a second write: the player's order;
//   together  the event and then the answer in one write;
//   none      no event, but for PLAY (a client waits for playback to start): what the event
//             costs a client.
// Run a round-trip client against it and against the player, one after the other: the player is
// at the floor when their figures agree.
#include "messages/messages.hpp"
#include "ws_server/event_frame.hpp"
#include "ws_server/outgoing_queue.hpp"
#include "ws_server/request.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace kavro {
namespace {

enum class Shape { After, Together, None };

std::optional<Shape> shape_from_env() {
    const char* value = std::getenv("WIRE_FLOOR_SHAPE");
    const std::string_view text = value ? value : "after";
    if (text == "after")
        return Shape::After;
    if (text == "together")
        return Shape::Together;
    if (text == "none")
        return Shape::None;
    return std::nullopt;
}

// The state the player reports after the command, for the commands that change it.
std::optional<PlaybackState> state_after(const PlayerCommand& command) {
    if (std::holds_alternative<command::Play>(command) ||
        std::holds_alternative<command::Resume>(command))
        return PlaybackState::Playing;
    if (std::holds_alternative<command::Pause>(command))
        return PlaybackState::Paused;
    if (std::holds_alternative<command::Stop>(command))
        return PlaybackState::Stopped;
    return std::nullopt;
}

ws::Frame text_frame(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

ws::Frame framed(const ws::Frame& text) {
    return ws::OutgoingQueue::frame_together(std::span(&text, 1));
}

void serve(tcp::socket socket, Shape shape) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    websocket::stream<tcp::socket> stream(std::move(socket));
    stream.accept(ec);
    if (ec)
        return;
    beast::flat_buffer buffer;
    for (;;) {
        stream.read(buffer, ec);
        if (ec)
            return;
        const auto data = buffer.cdata();
        const ws::RequestOutcome outcome = ws::handle_request(
            std::string_view(static_cast<const char*>(data.data()), data.size()));
        buffer.consume(buffer.size());

        const ws::Frame answer = text_frame(outcome.answer_on_success);
        ws::Frame event;
        const auto state = outcome.command ? state_after(*outcome.command) : std::nullopt;
        const bool is_play =
            outcome.command && std::holds_alternative<command::Play>(*outcome.command);
        if (state && (shape != Shape::None || is_play)) {
            if (auto text = ws::build_event_frame(PlayerEvent{event::PlaybackStateChanged{*state}}))
                event = text_frame(std::move(*text));
        }
        if (!event) {
            asio::write(stream.next_layer(), asio::buffer(*framed(answer)), ec);
        } else if (shape == Shape::Together) {
            const std::array both{event, answer};
            asio::write(stream.next_layer(), asio::buffer(*ws::OutgoingQueue::frame_together(both)),
                        ec);
        } else {
            asio::write(stream.next_layer(), asio::buffer(*framed(answer)), ec);
            if (!ec)
                asio::write(stream.next_layer(), asio::buffer(*framed(event)), ec);
        }
        if (ec)
            return;
    }
}

int run() {
    const auto shape = shape_from_env();
    if (!shape) {
        fmt::print(stderr, "WIRE_FLOOR_SHAPE must be after, together or none\n");
        return 2;
    }
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fmt::print(stderr, "Starting WebSocket server on 127.0.0.1:{}\n",
               acceptor.local_endpoint().port());
    std::fflush(stderr);
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = acceptor.accept(ec);
        if (ec) {
            // Out of descriptors, most likely: give the clients time to go.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::thread(serve, std::move(socket), *shape).detach();
    }
}

}  // namespace
}  // namespace kavro

int main() {
    try {
        return kavro::run();
    } catch (const std::exception& ex) {
        fmt::print(stderr, "wire_floor: {}\n", ex.what());
        return 1;
    }
}
