/*
 * Turns log calls into single text lines and decides which module may emit them. A record that
 * passes its logger's level reaches the one shared sink, is laid out by format_record on the
 * calling thread and is pushed to the line writer. Filter text takes another path: it is parsed
 * into directives, level_for picks one level per target, and configure stores that level in the
 * target's logger. Both paths meet in a single registry, built on first use, whose loggers start
 * at off, so configure must run before records can appear.
 */
#include "log/log.hpp"
#include "log/line_writer.hpp"

#include "log/escape.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace kavro::log {
namespace {

// Critical shares the ERROR label. A level without a label gives an empty string, which
// format_record pads to five spaces so the columns still line up.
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

// Formats each record on the thread that logs it and hands the line to the writer, which owns
// standard error. Needs no lock of its own: formatting is pure, the colour flag atomic and the
// writer's queue locked.
class LineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    explicit LineSink(LineWriter& writer) : writer_(writer) {}

    // Relaxed order is enough because no other data is published through the flag; each record
    // reads it once while being formatted.
    void set_color(bool color) { color_.store(color, std::memory_order_relaxed); }
    bool color() const { return color_.load(std::memory_order_relaxed); }

  protected:
    // The views into msg are used only during this call, since format_record builds a string of
    // its own. The logger's name serves as the target, so loggers must be created with
    // target_name.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch());
        writer_.push(format_record(secs.count(), msg.level,
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()),
                                   color()));
    }
    // A flush through spdlog does nothing here; waiting for written output goes through
    // kavro::log::flush, which asks the writer.
    void flush_() override {}

  private:
    LineWriter& writer_;
    std::atomic<bool> color_ = false;
};

// Queue bounds of standard error's writer: far more than a burst of start-up or error records,
// small enough that a host that never reads costs little memory.
constexpr LineWriter::Limits stderr_limits{.max_lines = 8192, .max_bytes = 2 << 20};

std::string drop_notice(const LineSink& sink, std::uint64_t dropped) {
    // Written whatever the filter: a reader must learn that records are missing.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return format_record(secs.count(), spdlog::level::warn, target_name(Target::Main),
                         std::to_string(dropped) + " log records dropped", sink.color());
}

struct Registry {
    LineWriter writer;
    std::shared_ptr<LineSink> sink;
    std::array<std::shared_ptr<spdlog::logger>, all_targets.size()> loggers;

    // The writer is declared before the sink because the sink keeps a reference to it. The
    // callback captures this, so a Registry must stay at the address where it was built.
    Registry()
        : writer(STDERR_FILENO, stderr_limits,
                 [this](std::uint64_t dropped) { return drop_notice(*sink, dropped); }),
          sink(std::make_shared<LineSink>(writer)) {
        for (Target t : all_targets) {
            auto logger = std::make_shared<spdlog::logger>(std::string(target_name(t)), sink);
            logger->set_level(spdlog::level::off);
            loggers[static_cast<std::size_t>(t)] = std::move(logger);
        }
    }
};

// Never destroyed: at exit the writer may still be blocked on a pipe nobody reads, and a thread
// that is not ours may log while static objects are being torn down.
template <typename T>
class Immortal {
  public:
    // A union member's lifetime does not start by itself, so the value is constructed in place
    // here; the empty destructor then leaves it alive.
    Immortal() { std::construct_at(&value_); }
    ~Immortal() {}
    T& get() { return value_; }

  private:
    union {
        T value_;
    };
};

Registry& registry() {
    // Initialisation of a local static is thread-safe, so threads that log first at the same
    // moment get the same registry.
    static Immortal<Registry> instance;
    return instance.get();
}

// Case is ignored. Words outside this list, "critical" among them, give nullopt; parse_filter then
// reads a bare one as a target, but skips a directive that has one after '='.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower(text);
    // Taking unsigned char matters: std::tolower is undefined for negative values, which plain
    // char may hold for non-ASCII bytes.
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

// A prefix must end at a "::" boundary: "vorlune_kavro::play" does not match
// "vorlune_kavro::player", because "er" is left over.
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

bool flush(std::chrono::milliseconds timeout) {
    return registry().writer.flush(timeout);
}

bool write_records_to(int fd, std::chrono::milliseconds timeout) {
    return registry().writer.retarget(fd, timeout);
}

spdlog::logger& get(Target target) {
    // The enum value is the index, so the enumerators must stay contiguous from zero and each must
    // be listed in all_targets, or its slot holds no logger.
    return *registry().loggers[static_cast<std::size_t>(target)];
}

std::vector<Directive> parse_filter(std::string_view filter) {
    std::vector<Directive> out;
    while (!filter.empty()) {
        auto comma = filter.find(',');
        std::string_view part = trim(filter.substr(0, comma));
        // The rest is cut off before any continue below, so skipped parts still advance the loop.
        // Without a comma the rest becomes empty and the loop ends.
        filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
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
        // "=debug" has no name and so acts like the bare level "debug".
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
    // A matching target beats a bare level whatever their order: "vorlune_kavro=error,debug" gives
    // error to all the targets here.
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
    // A filter that is set but yields no directives, such as an empty one, does not fall back to
    // the default: every logger ends up off.
    if (filter) {
        dirs = parse_filter(*filter);
    } else if (default_filter) {
        dirs = parse_filter(*default_filter);
    } else {
        dirs.push_back({std::nullopt, spdlog::level::err});
    }
    auto& reg = registry();
    // Auto tests descriptor 2 at this moment, so configure must run before capture_stderr turns
    // that descriptor into a pipe. The colour is set before the levels, so the first records let
    // through already have it.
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
    // An unset style and an unrecognised one both end as Auto.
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
    // The fixed parts take at most 39 bytes with a four-digit year: 20 for the stamp, 9 for the
    // colour codes, 5 for the label and 5 for brackets and spaces. Escaping may still make the
    // message grow past the reservation.
    line.reserve(48 + target.size() + message.size());
    line += '[';
    line += stamp;
    line += ' ';
    if (color)
        line += level_color(level);
    line += label;
    if (color)
        line += "\x1b[0m";
    // Padding follows the colour reset and fills the label to five columns: INFO gets one space
    // here, then the separator. The min keeps the unsigned subtraction from wrapping if a label is
    // ever longer.
    line.append(5 - std::min<std::size_t>(5, label.size()), ' ');
    line += ' ';
    line += target;
    line += "] ";
    // Only the message is escaped; the target is copied as it is.
    append_escaped(line, message);
    return line;
}

}  // namespace kavro::log
