/*
 * Reads the server's access token from the environment and decides whether an upgrade request
 * presents it. carries_token looks in two places, the Authorization header and the request
 * target's query string, and a match in either is enough. The query value is percent-decoded
 * before the comparison, the header value is compared as sent. The functions share no state, and
 * malformed input counts as no token.
 */
#include "ws_server/token.hpp"

#include <algorithm>
#include <cstdlib>

namespace kavro::ws {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Nullopt when a '%' lacks two hex digits after it. "%4a" gives 4 * 16 + 10 = 74, 'J'; a '+' stays
// a plus and does not become a space.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own increment steps past the '%'.
        i += 2;
    }
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> token_from_env() {
    const char* value = std::getenv("KAVRO_TOKEN");
    // A variable set to nothing counts as unset, so the result is never an empty token.
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at whatever the contents; only the lengths (not
    // secret: a token's length says nothing of its value) decide how long this takes.
    const std::size_t n = std::max(a.size(), b.size());
    // Unequal lengths start at 1, as the zero padding below would otherwise let "a" equal "a"
    // followed by a NUL byte.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        difference |= static_cast<unsigned>(x ^ y);
    }
    // Keeps the compiler from ending the loop at the first difference.
    volatile unsigned result = difference;
    return result == 0;
}

// The first "token=" pair decides, even when its value fails to decode. "/ws?a=1&token=x%2By#f"
// gives "x+y".
std::optional<std::string> query_token(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
    while (!query.empty()) {
        const auto amp = query.find('&');
        // Without an '&', amp is npos and substr takes the whole rest.
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.starts_with("token="))
            return percent_decode(pair.substr(6));
    }
    return std::nullopt;
}

bool carries_token(std::string_view expected, std::optional<std::string_view> authorization,
                   std::string_view target) {
    bool matched = false;
    if (authorization) {
        std::string_view value = *authorization;
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        const auto space = value.find(' ');
        // The scheme matches in any case, but needs a space after it: "bearer  abc " gives "abc".
        if (space != std::string_view::npos &&
            equal_ignoring_ascii_case(value.substr(0, space), "bearer")) {
            std::string_view given = value.substr(space + 1);
            while (!given.empty() && given.front() == ' ')
                given.remove_prefix(1);
            while (!given.empty() && given.back() == ' ')
                given.remove_suffix(1);
            matched = constant_time_equal(expected, given);
        }
    }
    if (auto given = query_token(target))
        matched = constant_time_equal(expected, *given) || matched;
    return matched;
}

}  // namespace kavro::ws
