// The ALSA backend against configurations written by the test. The playback test needs a
// running PulseAudio daemon with a null sink: KAVRO_TEST_PULSE_SERVER names its server (as in
// "unix:/path/to/socket"); without it the test is skipped.
#include "audio/sink.hpp"
#include "audio/sink_test_access.hpp"
#include "log/log.hpp"
#include "output/output_device.hpp"

#include "alsa_config.hpp"
#include "test_audio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace kavro::output {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TestSourceGenerator = audio::testing::TestSource::Generator;

using testing::AlsaConfigTest;

TEST_F(AlsaConfigTest, NoDeviceGivesAlsaErrorTextAndKeepsStandardErrorOurs) {
    use_config("");
    log::configure("vorlune_kavro::player=debug", std::nullopt, log::ColorStyle::Never);
    ::testing::internal::CaptureStderr();
    auto output = open_default_output();
    log::flush(std::chrono::seconds(5));  // records reach standard error from the log's writer
    std::string err = ::testing::internal::GetCapturedStderr();
    log::configure("off", std::nullopt, log::ColorStyle::Never);

    ASSERT_FALSE(output.has_value());
    EXPECT_TRUE(output.error().to_text().starts_with(
        "No ALSA playback device opened; tried default (No such file or directory)"))
        << output.error().to_text();
    // alsa-lib's complaint arrives, but as one of our debug records.
    EXPECT_NE(err.find("alsa-lib"), std::string::npos) << err;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("[") &&
                    line.find(" DEBUG vorlune_kavro::player] ") != std::string::npos)
            << line;
    }
}

TEST_F(AlsaConfigTest, PlaysThroughTheTestDeviceSampleForSample) {
    const char* server = std::getenv("KAVRO_TEST_PULSE_SERVER");
    if (server == nullptr || *server == '\0') {
        GTEST_SKIP() << "KAVRO_TEST_PULSE_SERVER is not set";
    }
    std::string address = server[0] == '/' ? std::string("unix:") + server : server;
    auto capture = dir_ / "capture.raw";
    use_config("pcm.!default { type file slave.pcm \"sink\" file \"" + capture.string() +
               "\" format \"raw\" }\n"
               "pcm.sink { type pulse server \"" +
               address +
               "\" }\n"
               "ctl.!default { type pulse server \"" +
               address + "\" }\n");

    // Two sources with a pause between them long enough for the idle device to rest; the
    // second is the first one's samples negated, so the two cannot be mistaken.
    constexpr std::uint64_t frames = 9600;  // 200 ms
    auto first = [](std::uint64_t n) { return audio::testing::ramp_value(n); };
    auto second = [](std::uint64_t n) { return -audio::testing::ramp_value(n); };
    {
        auto output = open_default_output();
        ASSERT_TRUE(output.has_value()) << output.error().to_text();
        EXPECT_EQ((*output)->format().sample_rate, 48000u);
        EXPECT_EQ((*output)->format().channels, 2u);
        auto sink = audio::Sink::create(**output);
        ASSERT_TRUE(sink.has_value()) << sink.error().to_text();
        auto play = [&](TestSourceGenerator gen) {
            (*sink)->append(std::make_unique<audio::testing::TestSource>(2, 48000, frames, gen));
            // A null sink may start a new stream up to 2 s late.
            for (int i = 0; i < 1000 && !(*sink)->empty(); ++i) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE((*sink)->empty());
            EXPECT_EQ((*sink)->position(), Duration::from_nanos(200'000'000));
        };
        play(first);
        std::this_thread::sleep_for(400ms);
        play(second);
        // A seek with nothing queued and a clear must not wait on the device.
        EXPECT_TRUE(audio::SinkTestAccess::seek_and_wait(**sink, Duration{1, 0}).has_value());
        (*sink)->clear();
    }

    // The file plugin holds exactly what we wrote: each source's samples, in order, with
    // nothing but silence around them.
    std::ifstream in(capture, std::ios::binary);
    std::vector<float> written;
    for (float s; in.read(reinterpret_cast<char*>(&s), sizeof s);) {
        written.push_back(s);
    }
    std::size_t pos = 0;
    for (const auto& gen : {TestSourceGenerator(first), TestSourceGenerator(second)}) {
        while (pos < written.size() && written[pos] == 0.0f) {
            ++pos;
        }
        ASSERT_GE(written.size(), pos + frames * 2);
        for (std::size_t i = 0; i < frames * 2; ++i, ++pos) {
            ASSERT_EQ(written[pos], gen(i)) << i;
        }
    }
    for (; pos < written.size(); ++pos) {
        ASSERT_EQ(written[pos], 0.0f) << pos;
    }
}

}  // namespace
}  // namespace kavro::output
