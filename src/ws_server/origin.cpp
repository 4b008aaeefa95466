/*
 * Decides from the Origin and Host header values whether a request names the loopback interface.
 * Both checks trim the value, split off the port with the same helper and compare the lower-cased
 * host with a fixed list. An absent header passes, while a value that cannot be split is refused.
 */
#include "ws_server/origin.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace kavro::ws {

namespace {

// Takes unsigned char because std::tolower is undefined for negative values, which a plain char
// above 127 can be.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The whole name must match, so "localhost.example" fails; the IPv6 form is compared with its
// brackets on.
bool is_loopback_name(std::string_view host) {
    const std::string name = lower(host);
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// "host", "host:port", "[v6]" or "[v6]:port" -> the host part with its brackets; nullopt when
// the port is not a decimal number.
std::optional<std::string_view> host_part(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // "[::1]:8080" splits into host "[::1]" and rest ":8080", leaving port "8080".
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
            if (port.empty())
                return std::nullopt;
        }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon, so a bare "::1" leaves port ":1" and fails the digit test
        // below.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty())
            return std::nullopt;
    }
    // An empty port passes, and at this point it means that no colon was given. Only digits are
    // tested, not the range.
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    return host;
}

}  // namespace

bool origin_allowed(std::optional<std::string_view> origin) {
    if (!origin)
        return true;
    const std::string_view value = trim(*origin);
    const auto separator = value.find("://");
    if (separator == std::string_view::npos || separator == 0)
        return false;  // "null" included
    const std::string scheme = lower(value.substr(0, separator));
    constexpr std::array<std::string_view, 4> web_schemes{"http", "https", "ws", "wss"};
    // For other schemes the host is not looked at.
    if (std::find(web_schemes.begin(), web_schemes.end(), scheme) == web_schemes.end()) {
        return true;
    }
    std::string_view authority = value.substr(separator + 3);
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
        authority = authority.substr(0, slash);
    }
    const auto host = host_part(authority);
    return host && is_loopback_name(*host);
}

bool host_allowed(std::optional<std::string_view> host) {
    if (!host)
        return true;
    // An empty value yields an empty host, which is not a loopback name and is refused.
    const auto name = host_part(trim(*host));
    return name && is_loopback_name(*name);
}

}  // namespace kavro::ws
