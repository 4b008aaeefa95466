/*
 * Reads requests off one connection in a loop, picks an answer by path and method, and writes it
 * before reading the next. For a GET on /ws the tests run in a fixed order: upgrade, browser
 * headers, token, session slot; the first one that fails decides the answer. With a slot taken,
 * the socket moves out of the HTTP stream and the coroutine ends together with the WebSocket
 * session. A guard gives up the pending place on every way out.
 */
#include "ws_server/http_routes.hpp"

#include "log/log.hpp"
#include "text/unicode.hpp"
#include "ws_server/info_page.hpp"
#include "ws_server/message_loop.hpp"
#include "ws_server/origin.hpp"
#include "ws_server/token.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

namespace kavro::ws {

namespace {

using HttpResponse = http::response<http::string_body>;

// Keep-alive starts as what the client asked for; callers that must end the connection override it
// afterwards. The payload is prepared last because the Content-Length it sets is taken from the
// finished body.
HttpResponse plain_response(const HttpRequest& request, http::status status,
                            std::string_view content_type, std::string body) {
    HttpResponse response{status, request.version()};
    response.set(http::field::content_type, content_type);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// The view points into the request, so it is valid only while that request lives. For a repeated
// field only one value is returned, which is why callers that must rule out duplicates also count.
std::optional<std::string_view> header(const HttpRequest& request, http::field field) {
    auto it = request.find(field);
    if (it == request.end())
        return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// The browser checks in front of the handshake; empty when the request may go on.
std::optional<std::string> browser_refusal(const HttpRequest& request) {
    const auto origin = header(request, http::field::origin);
    if (request.count(http::field::origin) > 1)
        return "more than one Origin header";
    // Dereferencing is sound here: an absent header is allowed, so a refusal implies a value. The
    // same holds for the host below.
    if (!origin_allowed(origin))
        return fmt::format("Origin {} is not allowed", lossy_utf8(*origin));
    const auto host = header(request, http::field::host);
    if (request.count(http::field::host) > 1)
        return "more than one Host header";
    if (!host_allowed(host))
        return fmt::format("Host {} is not a loopback name", lossy_utf8(*host));
    return std::nullopt;
}

// Without a configured token every request passes. Otherwise both the Authorization header and the
// whole target, query included, go to the check.
bool token_accepted(const HttpRequest& request, const ServerContext& context) {
    if (!context.token)
        return true;
    const std::string_view target(request.target().data(), request.target().size());
    return carries_token(*context.token, header(request, http::field::authorization), target);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerContext> context,
                                       std::shared_ptr<PendingConnection> pending) {
    beast::tcp_stream stream(std::move(socket));
    // One deadline for everything before the upgrade, however many requests come.
    stream.expires_after(context->limits.pending_deadline);
    // The callback holds a reference to the local stream. The guard below is declared after the
    // stream and so is destroyed before it, which means leave() runs while the stream still
    // exists.
    pending->on_drop([&stream] { stream.close(); });
    struct LeavePool {
        PendingConnection& pending;
        ~LeavePool() { pending.leave(); }
    } leave_pool{*pending};
    // Kept outside the loop because a read may take in bytes of the following request; the next
    // pass starts from them.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, so each pass needs a new one. A body over the limit
        // fails the read and ends the connection without an answer.
        http::request_parser<http::string_body> parser;
        parser.body_limit(max_message_bytes);
        auto [read_error, size] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (read_error)
            break;
        HttpRequest request = parser.release();

        const std::string_view target(request.target().data(), request.target().size());
        // With no '?' find gives npos and the whole target is the path; "/ws?x=1" gives "/ws".
        const std::string_view path = target.substr(0, target.find('?'));
        HttpResponse response;
        if (path == "/ws" && request.method() == http::verb::get) {
            if (!websocket::is_upgrade(request)) {
                // Beast's handshake answers with its error response.
                websocket::stream<beast::tcp_stream&> refusal(stream);
                co_await refusal.async_accept(request, use_tuple);
                break;
            }
            if (auto reason = browser_refusal(request)) {
                log::ws_server().warn("Refused WebSocket handshake: {}", *reason);
                response =
                    plain_response(request, http::status::forbidden, "text/plain", "Forbidden");
                // The client sees only the generic body, while the reason goes to the log. Closing
                // makes it connect anew for another try.
                response.keep_alive(false);
            } else if (!token_accepted(request, *context)) {
                // The record never holds what the client sent: it may be a token that is
                // nearly right, or another secret.
                log::ws_server().warn("Refused WebSocket handshake: missing or wrong token");
                response = plain_response(request, http::status::unauthorized, "text/plain",
                                          "Unauthorized");
                // HTTP requires a 401 to name the scheme the client should use.
                response.set(http::field::www_authenticate, "Bearer");
                response.keep_alive(false);
            } else if (auto slot = SessionSlot::take(context)) {
                // The pending place is given up before the session starts, not when it ends. The
                // guard calls leave() again at co_return, so a second call must be harmless.
                pending->leave();
                // The deadline covers only the time before the upgrade and must not cut into a
                // running session.
                stream.expires_never();
                co_await run_websocket(stream.release_socket(), std::move(request),
                                       std::move(*slot));
                co_return;
            } else {
                // The places were taken while this connection was pending.
                response = plain_response(request, http::status::service_unavailable, "text/plain",
                                          "Service Unavailable\n");
                response.keep_alive(false);
            }
        } else if (path == "/" && request.method() == http::verb::get) {
            response = plain_response(request, http::status::ok, "text/html", info_page_html());
        } else if (path == "/" || path == "/ws") {
            response = plain_response(request, http::status::method_not_allowed, "text/plain",
                                      "Method Not Allowed");
            // Reached by known paths with a method other than GET; a 405 has to list the methods
            // that are allowed.
            response.set(http::field::allow, "GET");
        } else {
            response = plain_response(request, http::status::not_found, "text/plain", "Not Found");
        }
        const bool keep_alive = response.keep_alive();
        auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
        if (write_error || !keep_alive)
            break;
    }
    // Ends only the sending side, so the client reads the end of the stream after the last answer.
    // An error is of no interest, as the socket may already be closed by a drop or the deadline.
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace kavro::ws
