// Unicode text helpers shared by the console and the control server. Pure functions, any thread;
// they never fail (text that cannot be converted comes back unchanged).
#pragma once

#include <string>
#include <string_view>

namespace kavro {

// Full Unicode upper-casing of UTF-8 text with the root locale's rules: "straße" becomes
// "STRASSE", "istanbul" becomes "ISTANBUL" whatever the process's locale.
std::string to_upper_unicode(std::string_view text);

}  // namespace kavro
