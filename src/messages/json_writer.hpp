// The one writer of the JSON texts the clients read: answers, STATE and events. Compact, with the
// members of every object sorted by name, strings escaped as the clients have always read them.
// A member is added in any order; its value is written at once into the object's buffer and
// `text()` or `append_to()` copies the members out in name order.
//
// Plain values with no thread affinity: each is built and read on one thread. Nothing here
// throws or fails; a path that is not UTF-8 (which must not be shown altered) only marks the
// object not `valid()`, and the caller decides.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavro {

// `text` as a JSON string literal: the two-character escapes where JSON has them, \u00XX for the
// other control characters, everything else as is; each ill-formed UTF-8 sequence (its longest
// start that a well-formed one could have) becomes one U+FFFD.
void append_json_string(std::string& out, std::string_view text);

class JsonObject {
  public:
    // `key` must outlive the object: every key is a literal.
    JsonObject& string(std::string_view key, std::string_view value);
    JsonObject& string_or_null(std::string_view key, const std::optional<std::string>& value);
    // Paths are sent as the play command carried them, so one that is not UTF-8 cannot be sent:
    // the object is then not valid().
    JsonObject& path(std::string_view key, std::string_view value);
    JsonObject& number(std::string_view key, std::uint64_t value);
    template <typename T>
    JsonObject& number(std::string_view key, const std::optional<T>& value) {
        return value ? number(key, static_cast<std::uint64_t>(*value)) : null(key);
    }
    // The double that prints as the float's shortest text, so 0.3f is written 0.3 and not
    // 0.30000001192092896, in the number form the clients have always read (1.0, 1e+20); null
    // when not finite.
    JsonObject& real(std::string_view key, float value);
    JsonObject& object(std::string_view key, JsonObject& value);
    JsonObject& objects(std::string_view key, std::span<JsonObject> values);
    JsonObject& null(std::string_view key);

    bool valid() const { return valid_; }

    void append_to(std::string& out);
    std::string text();

  private:
    struct Member {
        std::string_view key;
        std::size_t begin;  // of its value in values_
        std::size_t end;
    };

    template <typename Write>
    JsonObject& add(std::string_view key, Write write) {
        const std::size_t begin = values_.size();
        write(values_);
        members_.push_back(Member{key, begin, values_.size()});
        return *this;
    }

    std::string values_;
    // No object of ours has more than a handful of members.
    boost::container::small_vector<Member, 4> members_;
    bool valid_ = true;
};

}  // namespace kavro
