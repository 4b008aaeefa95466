// Request round trip (PAUSE) against a minimal Beast echo server built here, the floor of this
// stack, with 1 and with 100 connected clients; event fan-out from the player's send to the
// last of 100 clients; and a load run of 100 pipelining clients while events flow, which counts
// answers lost and out of order and the process's memory before and after. Prints medians, p99
// and the ratio to the floor; exits 1 when an answer is lost or out of order or an event of the
// server's fan-out does not reach every client.
#include "log/log.hpp"
#include "raw_ws_client.hpp"
#include "ws_server/request.hpp"
#include "ws_server/server_thread.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;
using kavro::ws::test::RawClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The floor: accept, upgrade, echo every message back; a message that holds an "event" member
// is instead written to every connection, the floor of the fan-out. Same runtime shape as the
// real server (one worker per processor, a strand per connection).
class EchoServer {
  public:
    EchoServer()
        : io_(static_cast<int>(workers())), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        asio::co_spawn(acceptor_.get_executor(), accept(), asio::detached);
        for (unsigned i = 0; i < workers(); ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    ~EchoServer() {
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    // Everything but the registration runs on the connection's strand. Frames queue until the
    // handshake is done and are written one at a time: a client may read a frame before the
    // server has seen its write complete, so the next broadcast can come while a write is still
    // in flight, and Beast allows only one.
    struct Connection {
        explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}
        beast::websocket::stream<beast::tcp_stream> ws;
        std::deque<std::shared_ptr<const std::string>> queue;  // one entry per event in flight
        bool open = false;
        bool writing = false;
    };

    static unsigned workers() { return std::max(1u, std::thread::hardware_concurrency()); }

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), use_tuple);
            if (ec)
                co_return;
            auto connection = std::make_shared<Connection>(std::move(socket));
            asio::co_spawn(connection->ws.get_executor(), echo(connection), asio::detached);
        }
    }

    static void write_next(const std::shared_ptr<Connection>& connection) {
        if (!connection->open || connection->writing || connection->queue.empty())
            return;
        connection->writing = true;
        auto text = connection->queue.front();
        connection->ws.text(true);
        connection->ws.async_write(asio::buffer(*text),
                                   [connection, text](beast::error_code ec, std::size_t) {
                                       connection->writing = false;
                                       connection->queue.pop_front();
                                       if (!ec)
                                           write_next(connection);
                                   });
    }

    void broadcast(std::shared_ptr<const std::string> text) {
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_) {
            asio::post(connection->ws.get_executor(), [connection, text] {
                connection->queue.push_back(text);
                write_next(connection);
            });
        }
    }

    asio::awaitable<void> echo(std::shared_ptr<Connection> connection) {
        auto& ws = connection->ws;
        {
            // Registered before the handshake answer goes out, so that a client that has its
            // 101 gets every later broadcast.
            std::lock_guard lock(mutex_);
            connections_.push_back(connection);
        }
        auto [ec] = co_await ws.async_accept(use_tuple);
        if (!ec) {
            connection->open = true;
            write_next(connection);
            beast::flat_buffer buffer;
            for (;;) {
                auto [read_error, n] = co_await ws.async_read(buffer, use_tuple);
                if (read_error)
                    break;
                std::string text = beast::buffers_to_string(buffer.data());
                buffer.consume(buffer.size());
                if (text.find("\"event\"") != std::string::npos) {
                    broadcast(std::make_shared<const std::string>(std::move(text)));
                    continue;
                }
                // The echo shares the stream with the broadcast writes, so it takes its turn.
                connection->queue.push_back(std::make_shared<const std::string>(std::move(text)));
                write_next(connection);
            }
        }
        std::lock_guard lock(mutex_);
        std::erase(connections_, connection);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
};

// Reads and discards everything on idle clients so that none of them ever counts as slow;
// optionally reports each frame to `on_frame`.
class Drainer {
  public:
    explicit Drainer(std::vector<std::unique_ptr<RawClient>>& clients,
                     std::function<void(const std::string&)> on_frame = {})
        : clients_(clients), on_frame_(std::move(on_frame)), thread_([this] { run(); }) {}
    ~Drainer() {
        stop_ = true;
        thread_.join();
    }

  private:
    // Only the clients poll reports are read: a pass over every socket would make this client,
    // not the server, what the fan-out measures. A client is read until it has nothing complete
    // left, so nothing waits in its buffer for another poll.
    void run() {
        std::vector<pollfd> fds;
        for (auto& client : clients_)
            fds.push_back({client->fd(), POLLIN, 0});
        for (auto& client : clients_)
            drain(*client);
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 5) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                drain(*clients_[i]);
                if ((fds[i].revents & (POLLHUP | POLLERR)) != 0)
                    fds[i].fd = -1;  // closed: poll would report it at once, forever
            }
        }
    }
    void drain(RawClient& client) {
        while (auto frame = client.read_frame(0ms)) {
            if (on_frame_)
                on_frame_(frame->payload);
        }
    }
    std::vector<std::unique_ptr<RawClient>>& clients_;
    std::function<void(const std::string&)> on_frame_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Percentiles {
    double p50_us;
    double p99_us;
};

Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    return {at(0.50), at(0.99)};
}

std::vector<std::unique_ptr<RawClient>> connect_clients(std::uint16_t port, std::size_t n) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        if (clients.back()->upgrade() != 101)
            throw std::runtime_error("upgrade refused");
    }
    return clients;
}

Percentiles round_trip(std::uint16_t port, std::size_t idle_clients, int iterations) {
    auto idle = connect_clients(port, idle_clients);
    Drainer drainer(idle);
    RawClient client(port);
    if (client.upgrade() != 101)
        throw std::runtime_error("upgrade refused");
    const std::string request = R"({"id":"1","command":"PAUSE"})";
    std::vector<double> samples;
    for (int i = 0; i < iterations + 200; ++i) {
        const auto start = Clock::now();
        client.send_text(request);
        if (!client.read_answer())
            throw std::runtime_error("no answer");
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (i >= 200)
            samples.push_back(took);  // the first ones warm caches and allocators
    }
    return percentiles(std::move(samples));
}

// The real server on its own thread with a player that only takes commands (the round trip
// measures the request path) or that is told to emit events (fan-out).
class RealServer {
  public:
    RealServer() {
        auto [command_sender, command_receiver] = kavro::make_command_channel();
        auto [event_sender, event_receiver] = kavro::make_event_channel();
        commands_ = std::move(command_receiver);
        events_ = std::make_unique<kavro::EventSender>(std::move(event_sender));
        player_ = std::thread([this] {
            while (!done_) {
                auto r = commands_->recv_timeout(20ms);
                if (std::holds_alternative<kavro::RecvDisconnected>(r))
                    return;
            }
        });
        std::promise<std::uint16_t> bound;
        auto port = bound.get_future();
        kavro::ws::ServerHooks hooks{[&bound](std::uint16_t p) { bound.set_value(p); }, stop_};
        server_ = std::thread([hooks, commands = std::move(command_sender),
                               events = std::move(event_receiver)]() mutable {
            kavro::run_server_thread(std::move(commands), std::move(events),
                                     kavro::ws::ServerConfig{}, hooks);
        });
        port_ = port.get();
    }
    ~RealServer() {
        stop_->request_stop();
        server_.join();
        done_ = true;
        player_.join();
    }
    std::uint16_t port() const { return port_; }
    const kavro::EventSender& events() const { return *events_; }

  private:
    std::optional<kavro::CommandReceiver> commands_;
    std::unique_ptr<kavro::EventSender> events_;
    std::shared_ptr<kavro::ws::StopSource> stop_ = std::make_shared<kavro::ws::StopSource>();
    std::atomic<bool> done_{false};
    std::thread player_;
    std::thread server_;
    std::uint16_t port_ = 0;
};

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// The position of each event carries its send time; the latency of an event is taken when the
// last of the clients has read it.
Percentiles fan_out(const char* name, std::uint16_t port,
                    const std::function<void(std::uint64_t)>& send_event, std::size_t clients_count,
                    int events, int& lost) {
    auto clients = connect_clients(port, clients_count);
    std::mutex mutex;
    std::map<std::uint64_t, std::size_t> seen;
    std::vector<double> samples;
    std::condition_variable done;
    std::uint64_t last_completed = 0;
    Drainer drainer(clients, [&](const std::string& frame) {
        auto nanos_at = frame.find("\"nanos\":");
        auto secs_at = frame.find("\"secs\":");
        if (nanos_at == std::string::npos || secs_at == std::string::npos)
            return;
        const std::uint64_t sent = std::stoull(frame.substr(secs_at + 7)) * 1'000'000'000ull +
                                   std::stoull(frame.substr(nanos_at + 8));
        std::lock_guard lock(mutex);
        if (++seen[sent] == clients_count) {
            samples.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
            seen.erase(sent);
            last_completed = sent;
            done.notify_all();
        }
    });
    lost = 0;
    for (int i = 0; i < events; ++i) {
        const std::uint64_t sent = now_ns();
        send_event(sent);
        // Waiting on a condition, not spinning: on a small machine a spinning client would
        // take the processor from the server it measures.
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, 2s, [&] { return last_completed == sent; })) {
            ++lost;
            fmt::print("  ({}: event {} had reached {} of {} clients after 2 s)\n", name, i,
                       seen[sent], clients_count);
        }
        lock.unlock();
        std::this_thread::sleep_for(200us);
    }
    if (lost > 0)
        fmt::print("  ({}: {} of {} events did not reach every client)\n", name, lost, events);
    std::lock_guard lock(mutex);
    return percentiles(samples);
}

// Where the server's own microseconds go on the request path, without sockets: the protocol
// (parse, check, both answers built) and the command send (lock, queue, wake the player).
void request_path_costs() {
    constexpr int n = 100000;
    const std::string request = R"({"id":"1","command":"PAUSE"})";
    auto [sender, receiver] = kavro::make_command_channel();
    std::size_t sink = 0;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i)
        sink += kavro::ws::handle_request(request).answer_on_success.size();
    const double protocol_us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    std::atomic<bool> done{false};
    std::thread player([&, rx = std::move(receiver)]() mutable {
        while (!done)
            (void)rx.recv_timeout(20ms);
    });
    start = Clock::now();
    for (int i = 0; i < n; ++i)
        (void)sender.send(kavro::command::Pause{});
    const double send_us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    done = true;
    player.join();
    fmt::print(
        "request path without sockets: protocol (parse, check, answers) {:.2f} us, command send "
        "{:.2f} us ({} bytes)\n",
        protocol_us, send_us, sink / n);
}

std::size_t rss_kib(const char* field = "VmRSS:") {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stoul(line.substr(std::strlen(field)));
    }
    return 0;
}

struct LoadResult {
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    std::uint64_t out_of_order = 0;
    std::uint64_t events = 0;
    std::size_t closed = 0;  // clients that got a close frame
};

// Every client keeps up to `window` requests in flight for `duration`, reading as it goes; then
// the answers still due are awaited (at most 5 s). One thread drives all clients with poll.
LoadResult load_run(std::uint16_t port, std::size_t clients_count, std::size_t window,
                    std::chrono::seconds duration) {
    struct State {
        std::unique_ptr<RawClient> client;
        std::uint64_t sent = 0;
        std::uint64_t next_answer = 0;
        bool closed = false;
    };
    std::vector<State> states;
    for (auto& client : connect_clients(port, clients_count))
        states.push_back(State{std::move(client)});
    LoadResult result;
    const auto end = Clock::now() + duration;
    const auto give_up = end + 5s;
    for (;;) {
        const auto now = Clock::now();
        bool due = false;
        for (auto& st : states) {
            if (st.closed)
                continue;
            while (now < end && st.sent - st.next_answer < window) {
                st.client->send_text(R"({"id":")" + std::to_string(st.sent++) +
                                     R"(","command":"PAUSE"})");
            }
            while (auto frame = st.client->read_frame(0ms)) {
                if (frame->opcode == 8) {
                    st.closed = true;
                    break;
                }
                if (frame->payload.starts_with(R"({"event")")) {
                    ++result.events;
                    continue;
                }
                const auto id_at = frame->payload.find(R"("id":")");
                const std::uint64_t id = std::stoull(frame->payload.substr(id_at + 6));
                if (id != st.next_answer)
                    ++result.out_of_order;
                st.next_answer = id + 1;
                ++result.answered;
            }
            due = due || (!st.closed && st.next_answer < st.sent);
        }
        if ((now >= end && !due) || now >= give_up)
            break;
        std::vector<pollfd> fds;
        for (auto& st : states)
            fds.push_back({st.client->fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 1);
    }
    for (auto& st : states) {
        result.sent += st.sent;
        result.closed += st.closed;
    }
    return result;
}

}  // namespace

int main() {
    kavro::log::configure(std::string("warn"), std::nullopt, kavro::log::ColorStyle::Never);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines appear as they are measured
    constexpr int iterations = 5000;
    request_path_costs();
    EchoServer echo;
    RealServer server;
    for (std::size_t clients : {std::size_t{1}, std::size_t{100}}) {
        const auto floor = round_trip(echo.port(), clients - 1, iterations);
        const auto ours = round_trip(server.port(), clients - 1, iterations);
        fmt::print(
            "round trip PAUSE, {:3} clients: server p50 {:7.1f} us  p99 {:7.1f} us | echo floor "
            "p50 {:7.1f} us  p99 {:7.1f} us | ratio p50 {:.2f}  p99 {:.2f}\n",
            clients, ours.p50_us, ours.p99_us, floor.p50_us, floor.p99_us,
            ours.p50_us / floor.p50_us, ours.p99_us / floor.p99_us);
    }
    int lost_by_server = 0;
    int lost_by_floor = 0;
    const auto ours = fan_out(
        "server", server.port(),
        [&](std::uint64_t ns) {
            (void)server.events().send(
                kavro::event::PlaybackPosition{kavro::Duration::from_nanos(ns)});
        },
        100, 1000, lost_by_server);
    RawClient sender(echo.port());
    if (sender.upgrade() != 101)
        throw std::runtime_error("upgrade refused");
    const auto floor = fan_out(
        "floor", echo.port(),
        [&](std::uint64_t ns) {
            const auto d = kavro::Duration::from_nanos(ns);
            sender.send_text(fmt::format(
                R"({{"event":{{"position":{{"nanos":{},"secs":{}}},"type":"PlaybackPosition"}}}})",
                d.nanos, d.secs));
        },
        100, 1000, lost_by_floor);
    fmt::print(
        "event fan-out to 100 clients, player send to last receipt: server p50 {:7.1f} us  p99 "
        "{:7.1f} us | Beast broadcast floor (client send to last receipt) p50 {:7.1f} us  p99 "
        "{:7.1f} us | ratio p50 {:.2f}  p99 {:.2f}\n",
        ours.p50_us, ours.p99_us, floor.p50_us, floor.p99_us, ours.p50_us / floor.p50_us,
        ours.p99_us / floor.p99_us);

    // Load: 100 clients pipelining while the player sends 100 events a second.
    const std::size_t rss_before = rss_kib();
    std::atomic<bool> loading{true};
    std::thread events([&] {
        std::uint64_t i = 0;
        while (loading) {
            (void)server.events().send(kavro::event::PlaybackPosition{kavro::Duration{i++, 0}});
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto load = load_run(server.port(), 100, 32, 5s);
    loading = false;
    events.join();
    std::this_thread::sleep_for(500ms);  // the server's side of the closed connections ends
    const std::size_t rss_after = rss_kib();
    fmt::print(
        "load, 100 clients pipelining 32 requests each for 5 s with 100 events/s: {} requests, "
        "{} answered, answers lost {}, out of order {}, clients closed {}, {} events read | RSS "
        "before {} KiB, after {} KiB, peak {} KiB\n",
        load.sent, load.answered, load.sent - load.answered, load.out_of_order, load.closed,
        load.events, rss_before, rss_after, rss_kib("VmHWM:"));
    const bool sound = load.sent == load.answered && load.out_of_order == 0 && load.closed == 0 &&
                       lost_by_server == 0;
    return sound ? 0 : 1;
}
