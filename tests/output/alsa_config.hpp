// A fixture for tests against ALSA configurations that the test writes: each test gets a
// directory of its own, and use_config() makes a text the whole ALSA configuration of the
// process (ALSA_CONFIG_PATH, put back afterwards).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace kavro::output::testing {

class AlsaConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("kavro-audio-" + std::to_string(::getpid()) + "-" + info->name());
        std::filesystem::create_directories(dir_);
        if (const char* old = std::getenv("ALSA_CONFIG_PATH")) {
            saved_ = old;
        }
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("ALSA_CONFIG_PATH", saved_->c_str(), 1);
        } else {
            ::unsetenv("ALSA_CONFIG_PATH");
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Makes `text` the whole ALSA configuration of this process. Each call writes a file of its
    // own: alsa-lib notices a changed file by its modification time in whole seconds, so a
    // rewrite of the same file could go unseen.
    void use_config(const std::string& text) {
        auto path = dir_ / ("asound-" + std::to_string(++configs_) + ".conf");
        std::ofstream(path) << text;
        ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    }

    std::filesystem::path dir_;
    std::optional<std::string> saved_;
    int configs_ = 0;
};

}  // namespace kavro::output::testing
