#pragma once
// Where a server's relay and reflector are: asked of the server once, checked,
// and remembered for 10 minutes (a failed answer too, so a server without a
// relay is not asked on every session start).

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/guarded.hpp"
#include "engine/transport/environment.hpp"
#include "engine/transport/origin.hpp"

namespace velmora::transport {

inline constexpr std::chrono::seconds kRelayOriginLifetime{600};
// After a looked-up relay could not be reached, the server itself is used this long.
inline constexpr std::chrono::seconds kRelayFailureLifetime{300};
inline constexpr std::size_t kMaxRelayOriginBody = 65536;
inline constexpr std::string_view kRelayOriginTarget = "/v1/remote/relay-origin?accepts=alias";

struct RelayOrigin {
    std::string relay;  // serialised URL with a final "/"
    std::optional<Reflector> reflector;
    friend bool operator==(const RelayOrigin&, const RelayOrigin&) = default;
};

// Keyed by the server text exactly as the caller gave it. Entries are replaced,
// never removed. A poisoned lock makes every lookup ask again and store nothing.
class RelayOriginCache {
public:
    struct Entry {
        std::chrono::steady_clock::time_point expiry;
        std::optional<std::string> relay;  // absent: use the server itself
        std::optional<Reflector> reflector;
    };

    // The entry while `now` is before its expiry.
    std::optional<Entry> find(std::string_view server, std::chrono::steady_clock::time_point now);
    void store(std::string server, Entry entry);

    // The cache of the whole process.
    static RelayOriginCache& process();

private:
    Guarded<std::map<std::string, Entry, std::less<>>> entries_;
};

// The relay origin of a server, or nothing (connect to the server itself).
// Never asks for localhost or IP-address servers, which are their own relay.
asio::awaitable<std::optional<RelayOrigin>> relay_origin(std::string server, Environment env = {});

// The reflector's first IPv4 address, or nothing (no public address for the direct path).
asio::awaitable<std::optional<asio::ip::udp::endpoint>> reflector_address(std::string server, Environment env = {});

}  // namespace velmora::transport
