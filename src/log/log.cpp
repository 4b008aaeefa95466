#include "log/log.hpp"

#include "log/escape.hpp"

#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace kavro::log {
namespace {

std::string_view level_label(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARN";
        case spdlog::level::err:
        case spdlog::level::critical:
            return "ERROR";
        default:
            return "";
    }
}

std::string_view level_color(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "\x1b[36m";
        case spdlog::level::debug:
            return "\x1b[34m";
        case spdlog::level::info:
            return "\x1b[32m";
        case spdlog::level::warn:
            return "\x1b[33m";
        default:
            return "\x1b[31m";
    }
}

// Writes whole lines with one fwrite each, so records from different threads never interleave
// inside a line.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    void set_color(bool color) {
        std::lock_guard lock(mutex_);
        color_ = color;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch());
        std::string line =
            format_record(secs.count(), msg.level,
                          std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                          std::string_view(msg.payload.data(), msg.payload.size()), color_);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }

  private:
    bool color_ = false;
};

struct Registry {
    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
    std::array<std::shared_ptr<spdlog::logger>, all_targets.size()> loggers;

    Registry() {
        for (Target t : all_targets) {
            auto logger = std::make_shared<spdlog::logger>(std::string(target_name(t)), sink);
            logger->set_level(spdlog::level::off);
            logger->flush_on(spdlog::level::trace);
            loggers[static_cast<std::size_t>(t)] = std::move(logger);
        }
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace")
        return spdlog::level::trace;
    if (lower == "debug")
        return spdlog::level::debug;
    if (lower == "info")
        return spdlog::level::info;
    if (lower == "warn" || lower == "warning")
        return spdlog::level::warn;
    if (lower == "error")
        return spdlog::level::err;
    if (lower == "off")
        return spdlog::level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool target_matches(std::string_view prefix, std::string_view target) {
    if (!target.starts_with(prefix))
        return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::string_view target_name(Target target) {
    switch (target) {
        case Target::Main:
            return "vorlune_kavro";
        case Target::Player:
            return "vorlune_kavro::player";
        case Target::WsServer:
            return "vorlune_kavro::ws_server";
        case Target::Cli:
            return "vorlune_kavro::cli";
        case Target::OpusDecoder:
            return "vorlune_kavro::opus_decoder";
        case Target::TestOpus:
            return "vorlune_kavro::test_opus";
    }
    return "vorlune_kavro";
}

spdlog::logger& get(Target target) {
    return *registry().loggers[static_cast<std::size_t>(target)];
}

std::vector<Directive> parse_filter(std::string_view spec) {
    std::vector<Directive> out;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view part = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (part.empty())
            continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(part)) {
                out.push_back({std::nullopt, *level});
            } else {
                out.push_back({std::string(part), spdlog::level::trace});
            }
            continue;
        }
        std::string_view name = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level)
            continue;
        if (name.empty()) {
            out.push_back({std::nullopt, *level});
        } else {
            out.push_back({std::string(name), *level});
        }
    }
    return out;
}

spdlog::level::level_enum level_for(std::string_view target, const std::vector<Directive>& dirs) {
    std::optional<spdlog::level::level_enum> fallback;
    const Directive* best = nullptr;
    for (const auto& d : dirs) {
        if (!d.target) {
            fallback = d.level;  // the last bare level wins
            continue;
        }
        // Equal lengths: the later directive wins, as with a repeated bare level.
        if (target_matches(*d.target, target) &&
            (!best || d.target->size() >= best->target->size())) {
            best = &d;
        }
    }
    if (best)
        return best->level;
    return fallback.value_or(spdlog::level::off);
}

ColorStyle parse_style(std::string_view text) {
    std::string lower(trim(text));
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "always")
        return ColorStyle::Always;
    if (lower == "never")
        return ColorStyle::Never;
    return ColorStyle::Auto;
}

void configure(const std::optional<std::string>& filter, std::optional<std::string> default_filter,
               ColorStyle style) {
    std::vector<Directive> dirs;
    if (filter) {
        dirs = parse_filter(*filter);
    } else if (default_filter) {
        dirs = parse_filter(*default_filter);
    } else {
        dirs.push_back({std::nullopt, spdlog::level::err});
    }
    auto& reg = registry();
    bool color =
        style == ColorStyle::Always || (style == ColorStyle::Auto && ::isatty(STDERR_FILENO) == 1);
    reg.sink->set_color(color);
    for (Target t : all_targets) {
        reg.loggers[static_cast<std::size_t>(t)]->set_level(level_for(target_name(t), dirs));
    }
}

void configure_from_env(std::optional<std::string> default_filter) {
    std::optional<std::string> filter;
    if (const char* f = std::getenv("KAVRO_LOG"))
        filter = f;
    const char* s = std::getenv("KAVRO_LOG_STYLE");
    configure(filter, std::move(default_filter), parse_style(s ? s : "auto"));
}

std::string format_record(std::int64_t unix_seconds, spdlog::level::level_enum level,
                          std::string_view target, std::string_view message, bool color) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string_view label = level_label(level);
    std::string line;
    line.reserve(48 + target.size() + message.size());
    line += '[';
    line += stamp;
    line += ' ';
    if (color)
        line += level_color(level);
    line += label;
    if (color)
        line += "\x1b[0m";
    line.append(5 - std::min<std::size_t>(5, label.size()), ' ');
    line += ' ';
    line += target;
    line += "] ";
    append_escaped(line, message);
    return line;
}

}  // namespace kavro::log
