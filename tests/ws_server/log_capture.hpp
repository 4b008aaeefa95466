// Captures the records of the ws_server logger for one test.
#pragma once

#include "log/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavro::ws::test {

// Attaches its own sink to the shared ws_server logger for as long as the object lives. Copying is
// disabled because a copy would remove the same sink a second time.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        log::configure(std::string("info"), std::nullopt, log::ColorStyle::Never);
        log::ws_server().sinks().push_back(sink_);
    }
    ~LogCapture() {
        // The logger outlives the test, so a sink left behind would go on collecting the records
        // of later tests.
        auto& sinks = log::ws_server().sinks();
        std::erase(sinks, sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    std::size_t count_containing(const std::string& part) const {
        // Counts records, not occurrences: a record containing the text twice adds one.
        std::size_t n = 0;
        for (const auto& line : lines())
            n += line.find(part) != std::string::npos;
        return n;
    }

  private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        // base_sink holds its own mutex here, but lines() reads from outside it, hence the second
        // one. A record is stored as level and payload without a time, such as "warning Closing
        // ...", which keeps the expected texts fixed.
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(lines_mutex);
            lines.emplace_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                               std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
        mutable std::mutex lines_mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace kavro::ws::test
