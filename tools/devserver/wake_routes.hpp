#pragma once
// The console's wake-up of an offline PC on the development server. The server cannot reach a
// sleeping PC itself: another PC of the same client that is online on the same network (by the
// IPv4 networks, address and prefix, of the Wake-on-LAN adapters both last reported in their
// inventories) is asked to send the magic packets, through a wake request signed by the server's
// issuer in that PC's next heartbeat answer (`wakes`).
//
//   POST /v1/remote/hosts/{host}/wake {} -> {through: the waking PC's name}
// It takes X-Tarnis: 1 and a sign-in token, no query and only an empty object.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/guarded.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/remote_api.hpp"
#include "tools/devserver/router.hpp"
#include "tools/devserver/sign_in_api.hpp"

namespace velmora::devserver {

inline constexpr std::string_view kWakeNoSuchPc = "No such PC";
inline constexpr std::string_view kWakeNotEnrolled = "Only an enrolled PC can be woken";
inline constexpr std::string_view kWakeOnline = "This PC is online";
inline constexpr std::string_view kWakeNoAddress = "This PC has not reported a MAC address to wake it by";
inline constexpr std::string_view kWakeNoWaker = "No other PC of this client is online on its network";
// How far ahead a signed wake request expires (a Host refuses one more than 90 s ahead; the
// margin covers a Host clock a little behind the server's).
inline constexpr std::uint64_t kWakeRequestSeconds = 60;
// A wake-up the waking PC has not fetched by then is dropped: the technician's click is stale.
inline constexpr std::uint64_t kWakeUndeliveredSeconds = 90;
// A request names at most this many of the sleeping PC's addresses.
inline constexpr std::size_t kWakeMaxAddresses = 8;

class WakeRoutes {
public:
    WakeRoutes(Accounts& accounts, RemoteApi& remote, Actor actor = {});

    void add_routes(Router& router);

private:
    struct Pending {
        std::string id, target_id;
        std::vector<std::string> macs;
        std::uint64_t asked_at = 0;
    };

    // The heartbeat answer's `wakes` for the waking Host: each waiting request, signed now.
    json::Object due(const HostKey& host);
    asio::awaitable<Response> wake(const Request& request, const RouteParams& params);

    Accounts& accounts_;
    RemoteApi& remote_;
    Actor actor_;
    Guarded<std::map<HostKey, std::vector<Pending>>> pending_;  // by the waking Host
};

}  // namespace velmora::devserver
