#include "output/pipewire/pipewire_devices.hpp"

#include "output/pipewire/pipewire_stream.hpp"

#include <pipewire/keys.h>
#include <pipewire/node.h>
#include <pipewire/proxy.h>
#include <pipewire/type.h>
#include <spa/utils/dict.h>

#include <chrono>
#include <cstring>

// libpipewire's calls are macros built on statement expressions, which Clang's pedantic
// warnings name at every use.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#endif

namespace kavro::output {
namespace {

// The whole listing, connection included. The player thread lists for DEVICES: a server that
// does not answer may hold it this long, and is then left out of the list.
constexpr std::chrono::milliseconds list_limit{500};

// The server's registry with a listener of our own; destroyed with the connection's lock held.
class Registry {
  public:
    explicit Registry(pw_core* core)
        : registry_(pw_core_get_registry(core, PW_VERSION_REGISTRY, 0)) {}
    ~Registry() {
        if (listening_) {
            spa_hook_remove(&listener_);
        }
        if (registry_ != nullptr) {
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
    }
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Calls on_global for every object the server announces; false when there is no registry.
    bool listen(std::vector<PlaybackDevice>& sinks) {
        if (registry_ == nullptr) {
            return false;
        }
        static constexpr pw_registry_events events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = &Registry::on_global;
            return e;
        }();
        pw_registry_add_listener(registry_, &listener_, &events, &sinks);
        listening_ = true;
        return true;
    }

  private:
    static void on_global(void* data, std::uint32_t, std::uint32_t, const char* type, std::uint32_t,
                          const spa_dict* props) {
        if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) {
            return;
        }
        const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
        const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        if (media_class == nullptr || std::strcmp(media_class, "Audio/Sink") != 0 ||
            name == nullptr) {
            return;
        }
        const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
        static_cast<std::vector<PlaybackDevice>*>(data)->push_back(
            PlaybackDevice{std::string(pipewire_device_prefix) + ":" + name,
                           description != nullptr ? description : ""});
    }

    pw_registry* registry_;
    spa_hook listener_{};
    bool listening_ = false;
};

}  // namespace

std::expected<std::vector<PlaybackDevice>, OutputError> pipewire_sinks_locked(
    PipeWireConnection& connection, PipeWireConnection::Clock::time_point deadline) {
    std::vector<PlaybackDevice> sinks;
    Registry registry(connection.core());
    if (!registry.listen(sinks)) {
        return std::unexpected(OutputError{"cannot read the PipeWire server's registry"});
    }
    // The server announces every object it has before it answers the round trip.
    if (!connection.sync_locked(deadline)) {
        return std::unexpected(OutputError{connection.failure() != 0
                                               ? connection.failure_text()
                                               : "the PipeWire server did not list its nodes"});
    }
    return sinks;
}

std::expected<std::vector<PlaybackDevice>, OutputError> list_pipewire_devices() {
    const auto deadline = PipeWireConnection::Clock::now() + list_limit;
    auto connection = PipeWireConnection::connect(PipeWireConnection::Use::Listing, list_limit);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    std::vector<PlaybackDevice> devices{
        PlaybackDevice{std::string(pipewire_device_prefix), "The PipeWire server's default sink"}};
    PipeWireConnection::Lock lock(**connection);
    auto sinks = pipewire_sinks_locked(**connection, deadline);
    if (!sinks) {
        return std::unexpected(sinks.error());
    }
    devices.insert(devices.end(), sinks->begin(), sinks->end());
    return devices;
}

}  // namespace kavro::output
