#include "player/device_switch.hpp"

#include "messages/command_channel.hpp"
#include "test_audio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::player {
namespace {

using namespace std::chrono_literals;

struct Answers {
    std::vector<PlayerAnswer> got;
    command::SetDevice request(const std::string& name) {
        auto to = std::make_shared<const std::function<void(PlayerAnswer)>>(
            [this](PlayerAnswer a) { got.push_back(std::move(a)); });
        return command::SetDevice{name, Reply{to}, "c"};
    }
};

// Lists where it is asked to, so that a test need not wait for the listing thread.
void in_place(std::function<void()> job) {
    job();
}

// A sound server that never answers the open: the request is answered ERROR once the time is
// up, the move is withdrawn, and the next one may start at once. One whose device opened just
// in time is not withdrawn.
TEST(DeviceSwitch, MoveThatDoesNotOpenInTimeIsWithdrawnAndAnswered) {
    auto [sender, receiver] = make_command_channel();
    audio::testing::TestOutput device;  // its moves wait for the test
    device.named("old");
    DeviceSwitch devices(
        device, receiver.notifier(), 2s,
        [] {
            return DeviceSwitch::Listing{
                std::vector<output::PlaybackDevice>{{"usb", ""}, {"hdmi", ""}}};
        },
        in_place);
    Answers answers;
    const auto start = DeviceSwitch::Clock::now();

    auto hung = answers.request("usb");
    devices.move(hung);
    EXPECT_FALSE(devices.collect(start + 1s).has_value());
    EXPECT_TRUE(answers.got.empty());
    EXPECT_EQ(device.cancels(), 0);
    EXPECT_FALSE(devices.collect(start + 3s).has_value());
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0].result.error(), "Output device usb did not open within 2 s");

    auto next = answers.request("hdmi");
    devices.move(next);
    device.refuse_cancels();  // opened already: its outcome comes
    EXPECT_FALSE(devices.collect(start + 10s).has_value());
    EXPECT_EQ(answers.got.size(), 1u);
    device.finish_move(std::string("hdmi"));
    auto moved = devices.collect(start + 10s);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->name, "hdmi");
    EXPECT_EQ(moved->cause, "c");
    ASSERT_EQ(answers.got.size(), 2u);
    EXPECT_TRUE(answers.got[1].result.has_value());
}

// Only names the player offers reach the audio library: ALSA takes configuration for a name, and
// some of it runs commands or writes files. A name not in the kept listing is looked up once more.
TEST(DeviceSwitch, MovesOnlyToOfferedNames) {
    const struct {
        std::string name;
        bool listed_first;  // a DEVICES came before
        bool moves;
        int listings;  // by the DEVICE
        const char* error;
    } cases[] = {
        {"first", true, true, 0, nullptr},
        {"first", false, true, 1, nullptr},
        {"plugged_in_since", true, true, 1, nullptr},
        {"old", false, true, 0, nullptr},  // the device in use
        {"default", false, true, 0, nullptr},
        {"pulseaudio", false, true, 0, nullptr},
        {"pulseaudio:sink", true, true, 0, nullptr},
        {"file:'|touch x'", true, false, 1, "Unknown output device: file:'|touch x'"},
        {"plug:null", true, false, 1, "Unknown output device: plug:null"},
        {"pulseaudio:other", true, false, 1, "Unknown output device: pulseaudio:other"},
        {std::string("first\0x", 7), true, false, 0, "Unknown output device: first\\x00x"},
        {"first\x1b[2J", true, false, 0, "Unknown output device: first\\x1b[2J"},
        {"\xff", true, false, 1, "Unknown output device: \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        auto [sender, receiver] = make_command_channel();
        audio::testing::TestOutput device;  // its moves wait for the test
        device.named("old");
        int listings = 0;
        DeviceSwitch devices(
            device, receiver.notifier(), 2s,
            [&]() -> DeviceSwitch::Listing {
                std::vector<output::PlaybackDevice> listed{{"default", ""}, {"first", "First"}};
                listed.push_back({"pulseaudio:sink", ""});
                if (++listings > 1)
                    listed.push_back({"plugged_in_since", ""});
                return listed;
            },
            in_place);
        if (c.listed_first) {
            auto to =
                std::make_shared<const std::function<void(PlayerAnswer)>>([](PlayerAnswer) {});
            devices.list(command::ListDevices{Reply{to}});
        }
        const int before = listings;
        Answers answers;
        auto request = answers.request(c.name);
        devices.move(request);
        EXPECT_EQ(listings - before, c.listings);
        EXPECT_EQ(device.moves(), c.moves ? std::vector{c.name} : std::vector<std::string>{});
        if (c.error) {
            ASSERT_EQ(answers.got.size(), 1u);
            EXPECT_EQ(answers.got[0].result.error(), c.error);
        } else {
            EXPECT_TRUE(answers.got.empty());
        }
    }
}

// A sound server slow to list its sinks holds neither a DEVICES nor a DEVICE on the player thread:
// both are answered once the listing is in, from one listing.
TEST(DeviceSwitch, ListsOffThePlayerThread) {
    auto [sender, receiver] = make_command_channel();
    audio::testing::TestOutput device;  // its moves wait for the test
    device.named("old");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> listings{0};
    DeviceSwitch devices(device, receiver.notifier(), 2s, [&listings, released] {
        ++listings;
        released.wait();
        return DeviceSwitch::Listing{std::vector<output::PlaybackDevice>{{"usb", "USB"}}};
    });
    std::vector<PlayerAnswer> listed;
    auto to = std::make_shared<const std::function<void(PlayerAnswer)>>(
        [&listed](PlayerAnswer a) { listed.push_back(std::move(a)); });
    Answers answers;
    auto request = answers.request("usb");

    const auto start = std::chrono::steady_clock::now();
    devices.list(command::ListDevices{Reply{to}});
    devices.move(request);
    (void)devices.collect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_TRUE(listed.empty());
    EXPECT_TRUE(device.moves().empty());

    release.set_value();
    for (int i = 0; i < 400 && listed.empty(); ++i) {
        std::this_thread::sleep_for(5ms);
        (void)devices.collect();
    }
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed[0].listing.has_value());
    EXPECT_EQ(listed[0].listing->devices.size(), 1u);
    EXPECT_EQ(device.moves(), std::vector<std::string>{"usb"});
    EXPECT_TRUE(answers.got.empty());  // the move is under way, not refused
    EXPECT_EQ(listings.load(), 1);
}

}  // namespace
}  // namespace kavro::player
