// Feeds any text frame to the request protocol: it must answer every frame with JSON, never
// throw, and describe any parse failure.
#include "ws_server/request.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto outcome = kavro::ws::handle_request(text);
    if (!nlohmann::json::accept(outcome.answer_on_success))
        __builtin_trap();
    if (outcome.command && !nlohmann::json::accept(outcome.answer_on_send_failure()))
        __builtin_trap();
    (void)kavro::ws::json_parse_error_text(text);
    return 0;
}
