#include "ws_server/message_loop.hpp"

#include "log/log.hpp"
#include "text/unicode.hpp"
#include "ws_server/limits.hpp"
#include "ws_server/request.hpp"
#include "ws_server/ws_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::ws {

namespace {

// The read buffer keeps at most this much capacity between messages; a larger message's
// buffer is given back once it has been handled.
constexpr std::size_t kept_read_buffer = 16 * 1024;

std::string describe_close(const websocket::close_reason& reason) {
    if (reason.code == websocket::close_code::none)
        return "no close reason given";
    if (reason.reason.empty())
        return fmt::format("code {}", reason.code);
    return fmt::format("code {}, description \"{}\"", reason.code,
                       lossy_utf8(std::string_view(reason.reason.data(), reason.reason.size())));
}

// The answer of a request the player answers itself, handed from the player thread to the
// session's. The first deliver() counts; a session that is gone by then (its frame destroyed as
// the server stops) has called abandon() first, and nothing is posted to it. The timer is the
// session's and goes with abandon(), on the session's thread: the last copy of this object may
// be let go on the player thread after the server's io_context is gone, and a timer must not
// outlive its io_context.
class PlayerAnswerWait : public std::enable_shared_from_this<PlayerAnswerWait> {
  public:
    explicit PlayerAnswerWait(tcp::socket::executor_type executor)
        : executor_(executor), timer_(std::make_unique<asio::steady_timer>(executor)) {
        timer_->expires_at(asio::steady_timer::time_point::max());
    }

    // The player thread.
    void deliver(PlayerAnswer answer) {
        std::lock_guard lock(mutex_);
        if (abandoned_ || answer_)
            return;
        answer_ = std::move(answer);
        // Posted under the lock, so before any abandon(), while the io_context is there.
        asio::post(executor_, [self = shared_from_this()] {
            if (self->timer_)
                self->timer_->cancel();
        });
    }

    // The session's thread, until abandon().
    asio::awaitable<PlayerAnswer> wait() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (answer_)
                    co_return std::move(*answer_);
            }
            co_await timer_->async_wait(use_tuple);
        }
    }
    // The session's thread.
    void abandon() {
        std::unique_ptr<asio::steady_timer> timer;
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        timer = std::move(timer_);
    }

  private:
    const tcp::socket::executor_type executor_;
    // Used on the session's thread only; null once abandoned.
    std::unique_ptr<asio::steady_timer> timer_;
    std::mutex mutex_;
    std::optional<PlayerAnswer> answer_;
    bool abandoned_ = false;
};

// Sends the command and waits for the player's answer to it.
asio::awaitable<std::string> ask_player(RequestOutcome& outcome, const CommandSender& commands,
                                        WsSession& session) {
    auto waiter = std::make_shared<PlayerAnswerWait>(session.ws().get_executor());
    struct Abandon {
        std::shared_ptr<PlayerAnswerWait> waiter;
        ~Abandon() { waiter->abandon(); }
    } abandon{waiter};
    // A command that the player never answers (it ended first, or the command was dropped at
    // exit) is answered as one that could not be sent, when its last copy goes.
    struct Unanswered {
        std::shared_ptr<PlayerAnswerWait> waiter;
        std::string message;
        ~Unanswered() { waiter->deliver(PlayerAnswer{std::unexpected(std::move(message)), {}}); }
    };
    auto fallback = std::make_shared<Unanswered>(waiter, std::string(outcome.send_failure_message));
    *reply_of(*outcome.command) = Reply{std::make_shared<const std::function<void(PlayerAnswer)>>(
        [waiter, fallback = std::move(fallback)](PlayerAnswer answer) {
            waiter->deliver(std::move(answer));
        })};
    if (!commands.send(std::move(*outcome.command)))
        co_return outcome.answer_on_send_failure();
    const PlayerAnswer answer = co_await waiter->wait();
    co_return outcome.answer_from_player(answer);
}

asio::awaitable<void> handle_text_message(std::string_view text, const CommandSender& commands,
                                          const RequestOptions& options, WsSession& session) {
    RequestOutcome outcome = handle_request(text, options);
    std::string answer = std::move(outcome.answer_on_success);
    std::optional<CommandWake> wake;
    if (outcome.command && outcome.player_answers) {
        answer = co_await ask_player(outcome, commands, session);
    } else if (outcome.command) {
        if (auto sent = commands.send_unwoken(std::move(*outcome.command)))
            wake.emplace(std::move(*sent));
        else
            answer = outcome.answer_on_send_failure();
    }
    // The player is woken once the answer is on the wire (or waits for room).
    if (!co_await session.send_answer(std::move(answer), std::move(wake))) {
        log::ws_server().error("Error sending WebSocket response: Closed");
    }
}

// The message loop of one connection: requests one at a time, in order; each answer is queued
// before the next frame is read. Pings are answered by Beast while it reads.
asio::awaitable<void> handle_websocket(WsSession& session, ServerContext& context) {
    auto& ws = session.ws();
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            if (session.close_received()) {
                // Beast has already sent the close frame back (with the reason, see
                // WireSocket).
                log::ws_server().info("WebSocket connection closed: {}",
                                      describe_close(ws.reason()));
                context.sessions->remove(session.id());
            } else if (ec == websocket::error::message_too_big) {
                log::ws_server().warn(
                    "Closing WebSocket connection (id: {}): message larger than {} bytes",
                    session.id(), max_message_bytes);
            }
            co_return;
        }
        if (ws.got_text()) {
            const auto data = buffer.cdata();
            co_await handle_text_message(
                std::string_view(static_cast<const char*>(data.data()), data.size()),
                context.commands, context.requests, session);
        }
        buffer.consume(buffer.size());
        if (buffer.capacity() > kept_read_buffer)
            buffer.shrink_to_fit();
    }
}

}  // namespace

asio::awaitable<void> run_websocket(tcp::socket socket, HttpRequest request, SessionSlot slot) {
    ServerContext& context = slot.context();
    auto session = std::make_shared<WsSession>(std::move(socket), new_session_id(),
                                               context.limits.outgoing_queue_bytes);
    // Registered before the handshake answer goes out, so the client gets every event from the
    // moment it is connected; frames queue until open().
    context.sessions->insert(session);
    auto [ec] = co_await session->ws().async_accept(request, use_tuple);
    if (ec) {
        context.sessions->remove(session->id());
        session->shut_down();
        co_return;
    }
    session->open();
    log::ws_server().info("WebSocket connection established (id: {})", session->id());
    co_await handle_websocket(*session, context);
    log::ws_server().info("WebSocket connection closed (id: {})", session->id());
    context.sessions->remove(session->id());
    session->shut_down();
}

}  // namespace kavro::ws
