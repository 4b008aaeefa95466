#include "log/log.hpp"

int main() {
    kavro::log::configure_from_env("info");
    kavro::log::main().info("INFO Kavro Player Engine Ready");
    return 0;
}
