// The output controller's loss of a device and its reopening, on the fake backend.
#include "controller_fixture.hpp"

namespace kavro::output {
namespace {

using namespace test_support;

// A device that fails and one that stalls are both lost with the backend's text, and played on
// from the frame the listener last heard: one that failed once it reopens on the schedule, one
// that stalled on the same stream as soon as it takes frames again.
TEST_F(OutputControllerTest, LostDeviceIsReopenedAndPlaysOn) {
    struct Case {
        const char* what;
        std::atomic<bool>& fault;
        std::string lost_text;
        std::chrono::milliseconds earliest_loss;
        bool kept;
    };
    const Case cases[] = {
        {"failure", fake().writes_fail, "fake failure " + std::to_string(EIO), 0ms, false},
        {"stall", fake().stalled, "Connection timed out", 900ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake().opens_fail = true;
        const int opened = fake().opened.load();
        const auto faulted = Clock::now();
        c.fault = true;
        auto lost = wait_for_change(*output_, 3s);
        ASSERT_TRUE(lost.has_value());
        EXPECT_EQ(lost->kind, OutputChange::Kind::Lost);
        EXPECT_EQ(lost->text, c.lost_text);
        EXPECT_GE(Clock::now() - faulted, c.earliest_loss);
        const std::uint64_t heard_at_loss = renderer_.heard_frame.load();

        c.fault = false;
        const auto cleared = Clock::now();
        if (!c.kept) {
            std::this_thread::sleep_for(600ms);  // one attempt at least, which fails
            EXPECT_FALSE(output_->take_change().has_value());
            fake().opens_fail = false;
        }
        auto restored = wait_for_change(*output_, 2s);
        ASSERT_TRUE(restored.has_value());
        EXPECT_EQ(restored->kind, OutputChange::Kind::Restored);
        EXPECT_EQ(restored->text, "dev");
        // The 500 ms schedule, or the stream kept going on; with slack.
        EXPECT_LE(Clock::now() - cleared, c.kept ? 400ms : 1300ms);
        EXPECT_EQ(fake().opened.load() - opened, c.kept ? 0 : 1);
        for (int i = 0; i < 200 && renderer_.heard_frame.load() <= heard_at_loss; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GT(renderer_.heard_frame.load(), heard_at_loss);
    }
    EXPECT_FALSE(renderer_.skipped.load());
}

}  // namespace
}  // namespace kavro::output
