#include "text/unicode.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

namespace kavro {

namespace {
struct UCaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};
using UCaseMapPtr = std::unique_ptr<UCaseMap, UCaseMapCloser>;
}  // namespace

std::string to_upper_unicode(std::string_view text) {
    // Command names are ASCII in practice, and for ASCII the full mapping is the simple one.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: the mapping must not depend on the process's locale (Turkish i).
    UCaseMapPtr map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status) || text.size() > static_cast<std::size_t>(INT32_MAX / 3)) {
        return std::string(text);
    }
    // Upper-casing can at most triple the length of UTF-8 text (e.g. U+0390 to three letters).
    std::string out(text.size() * 3 + 1, '\0');
    const int32_t length =
        ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status))
        return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace kavro
