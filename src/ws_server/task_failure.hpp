// Completion of the server's detached tasks: an exception that escapes one is a fault of ours,
// logged instead of being rethrown out of io_context::run on some worker. Called on the worker
// thread whose task ended; it only logs.
#pragma once

#include "log/log.hpp"

#include <exception>

namespace kavro::ws {

inline void log_task_failure(std::exception_ptr failure) {
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& ex) {
        log::ws_server().error("Internal error in a server task: {}", ex.what());
    } catch (...) {
        log::ws_server().error("Internal error in a server task");
    }
}

}  // namespace kavro::ws
