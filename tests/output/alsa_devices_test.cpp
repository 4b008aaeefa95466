// Listing and opening ALSA playback PCMs against configurations written by the test. None of
// these PCMs plays anything, so no sound server is needed.
#include "output/alsa/alsa_devices.hpp"

#include "alsa_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::output {
namespace {

using testing::AlsaConfigTest;

// Joins both fields so that a mismatch prints readably; a device without a description shows as
// its name and a bare bar.
std::vector<std::string> lines_of(const std::vector<PlaybackDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) {
        out.push_back(d.name + "|" + d.description);
    }
    return out;
}

// Whole lists are compared, so the order, the devices left out and the text of each description
// are all checked at once.
TEST_F(AlsaConfigTest, ListsPlaybackPcmsDefaultFirstOneLineEach) {
    struct Case {
        const char* what;
        std::string config;
        std::vector<std::string> expected;
    };
    // In the first case the description holds a real newline, tabs and a space at its end. Each
    // run of white space becomes one space and the end is trimmed, which gives "Card A, Front
    // speakers" on one line. There the default also gets a standard description, having none of
    // its own.
    const std::vector<Case> cases = {
        {"default without a hint of its own, hint-less PCMs left out",
         "pcm.one { type null hint { description \"Card A,\n\tFront\tspeakers \" } }\n"
         "pcm.plain { type null }\n"
         "pcm.two { type null hint { description \"B\" } }\n"
         "pcm.!default { type plug slave.pcm \"one\" }\n",
         {"default|Default audio output", "one|Card A, Front speakers", "two|B"}},
        {"default with a hint, listed after the others by alsa-lib",
         "pcm.two { type null hint.description \"B\" }\n"
         "pcm.!default { type plug slave.pcm \"two\" hint.description \"Mine\" }\n",
         {"default|Mine", "two|B"}},
        {"a hint without a description", "pcm.bare { type null hint.show on }\n", {"bare|"}},
        {"nothing defined", "", {}},
    };
    // The last two cases define no default, and none is made up for them: an empty configuration
    // gives an empty list, which is not an error.
    for (const auto& c : cases) {
        use_config(c.config);
        auto devices = list_alsa_devices();
        ASSERT_TRUE(devices.has_value()) << c.what << ": " << devices.error().to_text();
        EXPECT_EQ(lines_of(*devices), c.expected) << c.what;
    }
}

// The brace is left open, so the text does not parse. That must be told apart from an empty
// configuration, which lists nothing and succeeds.
TEST_F(AlsaConfigTest, ListingABrokenConfigurationIsAnError) {
    use_config("pcm.x {\n");
    auto devices = list_alsa_devices();
    ASSERT_FALSE(devices.has_value());
    EXPECT_EQ(devices.error().to_text(), "Invalid argument");
}

TEST_F(AlsaConfigTest, OpensTheNamedPcmOnlyAndNamesItInErrors) {
    // The default points at a PCM that is not defined, so it cannot open. That "quiet" opens all
    // the same shows that opening by name does not go through the default.
    use_config(
        "pcm.quiet { type null hint.description \"Quiet\" }\n"
        "pcm.!default { type plug slave.pcm \"missing\" }\n");
    EXPECT_TRUE(open_output("quiet").has_value());

    // A name that is not defined at all: the error carries the name as it was asked for, followed
    // by ALSA's text for the reason.
    auto missing = open_output("nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_text(), "Cannot open ALSA PCM 'nope': No such file or directory");

    // A named device that fails gets no fall-back, though another PCM would open.
    auto failing = open_output("default");
    // Asking for "default" by name is not the same as asking for the default output: "quiet" would
    // open here, yet the failure is returned.
    ASSERT_FALSE(failing.has_value());
    EXPECT_TRUE(failing.error().to_text().starts_with("Cannot open ALSA PCM 'default': "))
        << failing.error().to_text();
}

// A default that does not open falls back to sound-server plugins and card devices only: the
// other listed PCMs are converters and forwarders whose probing only prints complaints.
TEST_F(AlsaConfigTest, DefaultFallsBackToServerPluginsAndCardsOnly) {
    // No default is defined, so the first try fails. All three PCMs are of type null and any of
    // them would open without a server, so the choice of "pulse" rests on how it is named or
    // described and not on whether it opens.
    use_config(
        "pcm.null { type null hint.description \"Discard\" }\n"
        "pcm.upmix { type null hint.description \"Plugin for channel upmix\" }\n"
        "pcm.pulse { type null hint.description \"Sound server\" }\n");
    auto opened = open_default_output();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_text();
    EXPECT_EQ((*opened)->name(), "pulse");

    // Replaces the whole configuration, so "pulse" is gone and the two PCMs left would open but do
    // not qualify as a fall-back.
    use_config(
        "pcm.null { type null hint.description \"Discard\" }\n"
        "pcm.upmix { type null hint.description \"Plugin for channel upmix\" }\n");
    auto none = open_default_output();
    ASSERT_FALSE(none.has_value());
    // Every device tried with its reason ("null" and "upmix" are not tried), then what to do.
    EXPECT_TRUE(none.error().to_text().starts_with(
        "No ALSA playback device opened; tried default (No such file or directory)"))
        << none.error().to_text();
    // Looks through the whole message, because a device that was tried would be listed there with
    // its reason.
    EXPECT_EQ(none.error().to_text().find("upmix"), std::string::npos) << none.error().to_text();
    EXPECT_NE(none.error().to_text().find(". See the devices with --list-devices"),
              std::string::npos)
        << none.error().to_text();

    // "pipewire" qualifies as a fall-back but fails on its undefined slave. "second" is of type
    // hw, yet that alone does not make it one of the card devices to try.
    use_config(
        "pcm.pipewire { type plug slave.pcm \"missing\" hint.description \"First\" }\n"
        "pcm.second { type hw card 99 hint.description \"Second\" }\n");
    none = open_default_output();
    ASSERT_FALSE(none.has_value());
    // Failures are listed in the order of the tries, default first, each with its own reason in
    // brackets. The reason for "pipewire" is left open here.
    EXPECT_NE(none.error().to_text().find("tried default (No such file or directory), pipewire ("),
              std::string::npos)
        << none.error().to_text();
    // The bracket belongs to the search: a tried device appears as its name followed by its
    // reason.
    EXPECT_EQ(none.error().to_text().find("second ("), std::string::npos) << none.error().to_text();
}

}  // namespace
}  // namespace kavro::output
