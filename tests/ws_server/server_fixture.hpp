// The server tests' fixture: run_server_thread in-process with a fake player thread, on a port
// of loopback the server picks, driven by raw WebSocket clients from the test's thread; the log
// of the ws_server logger captured. Header-only.
#pragma once

#include "ws_server/server_thread.hpp"

#include "log_capture.hpp"
#include "raw_ws_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace kavro::ws::test {

using namespace std::chrono_literals;

// Answers PAUSE with a state event; a SEEK to N seconds makes it send N position events, paced
// like a busy player (bursts of 50, then a short rest); EXIT ends it.
inline void fake_player(CommandReceiver commands, EventSender events) {
    for (;;) {
        auto received = commands.recv_timeout(20ms);
        if (std::holds_alternative<RecvDisconnected>(received))
            return;
        auto* command = std::get_if<PlayerCommand>(&received);
        if (command == nullptr)
            continue;
        if (std::holds_alternative<command::Exit>(*command))
            return;
        if (std::holds_alternative<command::Pause>(*command)) {
            (void)events.send(event::PlaybackStateChanged{PlaybackState::Paused});
        } else if (auto* seek = std::get_if<command::Seek>(&*command)) {
            for (std::uint64_t i = 0; i < seek->position.secs; ++i) {
                (void)events.send(event::PlaybackPosition{Duration{i, 0}});
                if (i % 50 == 49)
                    std::this_thread::sleep_for(1ms);
            }
        }
    }
}

class ServerTest : public ::testing::Test {
  protected:
    virtual ServerConfig config() const { return {}; }

    void SetUp() override {
        auto [command_sender, command_receiver] = make_command_channel();
        auto [event_sender, event_receiver] = make_event_channel();
        player_ = std::thread(fake_player, std::move(command_receiver), std::move(event_sender));
        std::promise<std::uint16_t> bound;
        auto port = bound.get_future();
        ServerHooks hooks{[&bound](std::uint16_t p) { bound.set_value(p); }, stop_};
        server_ = std::thread([this, hooks, cfg = config(), commands = std::move(command_sender),
                               events = std::move(event_receiver)]() mutable {
            outcome_ =
                run_server_thread(std::move(commands), std::move(events), std::move(cfg), hooks);
        });
        ASSERT_EQ(port.wait_for(10s), std::future_status::ready);
        port_ = port.get();
    }
    void TearDown() override {
        stop_->request_stop();
        server_.join();
        player_.join();
        EXPECT_EQ(outcome_, server_thread_stopped);
    }

    // Waits (bounded) until the log holds `count` lines containing `part`.
    // Bounded at 20 s: a flood of events on a loaded machine (a sanitizer or a second build)
    // has taken over 5 s to fill a slow client's queue.
    bool wait_for_log(const std::string& part, std::size_t count = 1) {
        for (int i = 0; i < 2000; ++i) {
            if (log_.count_containing(part) >= count)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::unique_ptr<RawClient> connected() {
        auto client = std::make_unique<RawClient>(port_);
        EXPECT_EQ(client->upgrade(), 101);
        return client;
    }

    LogCapture log_;
    std::shared_ptr<StopSource> stop_ = std::make_shared<StopSource>();
    std::thread player_;
    std::thread server_;
    int outcome_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kavro::ws::test
