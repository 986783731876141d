/*
 * Lets a console user wake a sleeping PC by way of another PC of the same client. `wake` checks
 * the target, picks the waking PC from what the Hosts last reported and queues a request under
 * that PC's key in `pending_`. `due`, registered with the RemoteApi as an answer source, later
 * takes the queue for the Host asking and turns it into signed envelopes. The two meet in
 * `pending_` alone, so a request has to be queued before the waking PC is nudged to ask.
 */
#include "tools/devserver/wake_routes.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "engine/json/json.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/host_work_routes.hpp"

namespace velmora::devserver {
namespace {

constexpr std::string_view kWakePurpose = "olvenar-wake";

std::uint64_t unix_now() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// The pointer leads into `records`, so it holds no longer than the caller's copy does; null when
// no inventory has come yet.
const json::Value* last_inventory(const HostRecords& records) {
    return records.inventories.empty() ? nullptr : &records.inventories.back();
}

bool online(const HostRecords& records, std::uint64_t now) {
    // A Host that has never sent a heartbeat counts as offline; one heard from exactly
    // kOnlineSeconds ago still counts as online.
    return records.last_heartbeat_at && now - *records.last_heartbeat_at <= kOnlineSeconds;
}

// The PC's name as the console shows it: the machine name it last reported, else its id.
std::string pc_name(const HostRecords& records, const std::string& host_id) {
    const json::Value* inventory = last_inventory(records);
    const json::Value* machine = inventory != nullptr ? inventory->find("machineName") : nullptr;
    return machine != nullptr && machine->as_string() != nullptr ? *machine->as_string() : host_id;
}

// "AA-BB-CC-DD-EE-FF" in upper case, for an address a Host takes: six pairs of hexadecimal
// digits joined by "-", neither all zero nor a group address.
std::optional<std::string> wake_address(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    std::string out(text);
    bool zero = true;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Of the 17 characters, positions 2, 5, 8, 11 and 14 are the separators; all others must
        // be hexadecimal digits.
        if (i % 3 == 2) {
            if (out[i] != '-') return std::nullopt;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(out[i]))) return std::nullopt;
        out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
        zero = zero && out[i] == '0';
    }
    // Runs after the loop, because std::stoi would throw on a pair that is not hexadecimal. The
    // lowest bit of the first byte marks a group address: "01" gives 1 and is refused, as is "FF",
    // while "00" passes if a later digit is not zero.
    const int first = std::stoi(out.substr(0, 2), nullptr, 16);
    if (zero || (first & 1) != 0) return std::nullopt;
    return out;
}

// One IPv4 network of a Wake-on-LAN adapter: its address under its prefix, in host byte order.
struct Network {
    std::uint32_t base = 0;
    std::uint64_t prefix = 0;
    friend bool operator==(const Network&, const Network&) = default;
};

struct Adapters {
    std::vector<std::string> macs;  // usable, without repeats, in the order reported
    std::vector<Network> networks;
};

// Reads the `wake` list of the latest inventory. Without one the result is empty, which `wake`
// answers with kWakeNoAddress for the sleeping PC and which rules out a candidate, as it then
// shares no network.
Adapters wake_adapters(const HostRecords& records) {
    Adapters out;
    const json::Value* inventory = last_inventory(records);
    const json::Value* list = inventory != nullptr ? inventory->find("wake") : nullptr;
    if (list == nullptr || !list->is_array()) return out;
    for (const json::Value& entry : *list->as_array()) {
        const json::Value* mac = entry.find("mac");
        const json::Value* ipv4 = entry.find("ipv4");
        const json::Value* prefix = entry.find("prefix");
        if (mac != nullptr && mac->as_string() != nullptr)
            if (auto address = wake_address(*mac->as_string());
                address && std::find(out.macs.begin(), out.macs.end(), *address) == out.macs.end())
                out.macs.push_back(std::move(*address));
        // Address and network are judged apart: an entry with an unusable MAC can still add its
        // network, and the other way round. Prefix 0 is refused because its mask would turn each
        // address into base 0, so unrelated PCs would seem to share a network.
        in_addr a{};
        const auto bits = prefix != nullptr ? prefix->as_u64() : std::nullopt;
        if (ipv4 == nullptr || ipv4->as_string() == nullptr || !bits || *bits == 0 || *bits > 32 ||
            ::inet_pton(AF_INET, ipv4->as_string()->c_str(), &a) != 1)
            continue;
        const std::uint32_t mask = *bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> *bits);
        out.networks.push_back({ntohl(a.s_addr) & mask, *bits});
    }
    return out;
}

bool share_a_network(const Adapters& a, const Adapters& b) {
    return std::any_of(a.networks.begin(), a.networks.end(), [&](const Network& n) {
        return std::find(b.networks.begin(), b.networks.end(), n) != b.networks.end();
    });
}

// Asked of the target and of each candidate alike; a Host without a registration, or with one
// still pending or marked pellwin, does not qualify.
bool enrolled(Accounts& accounts, const HostKey& host) {
    const auto registration = accounts.registration(host.first, host.second);
    return registration && !registration->pending && !registration->pellwin;
}

}  // namespace

WakeRoutes::WakeRoutes(Accounts& accounts, RemoteApi& remote, Actor actor)
    : accounts_(accounts), remote_(remote), actor_(std::move(actor)) {
    // The callback keeps `this`, so the object must stay where it is for as long as the RemoteApi
    // may call it.
    remote_.add_answer_source([this](const HostKey& host) { return due(host); });
}

// Takes each request out of the queue before anything else is checked, so it is handed out at most
// once: whatever is dropped further down is not tried again.
json::Object WakeRoutes::due(const HostKey& host) {
    std::vector<Pending> waiting;
    {
        auto pending = pending_.lock();
        const auto it = pending->find(host);
        if (it == pending->end()) return {};
        // The list is moved out and its entry erased under the lock, so signing happens without
        // holding up a `wake` that wants to queue.
        waiting = std::move(it->second);
        pending->erase(it);
    }
    const auto facts = host_facts(accounts_, remote_, host);
    if (!facts) return {};
    const std::uint64_t now = unix_now();
    json::Array wakes;
    for (Pending& p : waiting) {
        // A click at 1000 is still sent at 1090 and dropped from 1091 on.
        if (now > p.asked_at + kWakeUndeliveredSeconds) continue;
        json::Array macs;
        for (std::string& mac : p.macs) macs.push_back(std::move(mac));
        // The expiry counts from the signing, not from the click: asked at 1000 and fetched at
        // 1080, the request runs out at 1140. The id and key of the waking Host are part of what
        // is signed.
        const json::Object payload{{"version", 1},
                                   {"purpose", kWakePurpose},
                                   {"id", p.id},
                                   {"tenantId", host.first},
                                   {"hostId", host.second},
                                   {"hostKey", facts->key},
                                   {"targetId", p.target_id},
                                   {"macs", std::move(macs)},
                                   {"expiresAt", now + kWakeRequestSeconds}};
        if (auto envelope = remote_.signer().envelope(json::to_text(json::Value(payload))))
            wakes.push_back(std::move(*envelope));
    }
    // An empty object adds no `wakes` member to the answer.
    if (wakes.empty()) return {};
    return json::Object{{"wakes", std::move(wakes)}};
}

asio::awaitable<Response> WakeRoutes::wake(const Request& request, const RouteParams& params) {
    auto asked = console_request(accounts_, request, {});
    if (!asked) co_return std::move(asked.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    if (!body->as_object()->empty()) co_return json_error(request, http::status::bad_request, "A wake-up has an empty body");

    // The tenant comes from the actor and not from the request, so the path can name a Host of
    // that tenant only.
    const HostKey target{actor_.tenant_id, std::string(params["host"])};
    const auto target_facts = host_facts(accounts_, remote_, target);
    if (!target_facts) co_return json_error(request, http::status::not_found, kWakeNoSuchPc);
    if (!enrolled(accounts_, target)) co_return json_error(request, http::status::conflict, kWakeNotEnrolled);
    // One time serves the target and all candidates, so they are measured against the same moment.
    const std::uint64_t now = unix_now();
    const HostRecords target_records = remote_.records(target);
    if (online(target_records, now)) co_return json_error(request, http::status::conflict, kWakeOnline);
    Adapters sleeping = wake_adapters(target_records);
    if (sleeping.macs.empty()) co_return json_error(request, http::status::conflict, kWakeNoAddress);
    // Cuts from the end, so the addresses reported first are the ones kept.
    if (sleeping.macs.size() > kWakeMaxAddresses) sleeping.macs.resize(kWakeMaxAddresses);

    // The waker: of the client's other online PCs on the sleeping PC's network, the one heard from last.
    std::optional<std::pair<HostKey, HostRecords>> waker;
    for (const auto& [host_id, key] : accounts_.tenant_hosts(actor_.tenant_id)) {
        const HostKey candidate{actor_.tenant_id, host_id};
        if (candidate == target || !enrolled(accounts_, candidate)) continue;
        const auto facts = host_facts(accounts_, remote_, candidate);
        HostRecords records = remote_.records(candidate);
        if (!facts || facts->client_id != target_facts->client_id || !online(records, now) ||
            !share_a_network(sleeping, wake_adapters(records)))
            continue;
        // Both heartbeats can be read because `online` has already demanded one. On a tie the
        // candidate found first stays.
        if (!waker || *records.last_heartbeat_at > *waker->second.last_heartbeat_at)
            waker.emplace(candidate, std::move(records));
    }
    if (!waker) co_return json_error(request, http::status::conflict, kWakeNoWaker);

    // Queued before the bump: the other way round, the waking PC could ask, find nothing and wait
    // for its next heartbeat.
    pending_.lock()->operator[](waker->first).push_back({random_hex(16), target.second, std::move(sleeping.macs), now});
    // The waker's held long poll answers, so it fetches the request with its next heartbeat.
    remote_.bump(waker->first);
    // The answer says which PC was asked; it does not wait for the magic packets or for the
    // sleeping PC to come up.
    co_return json_response(request, http::status::ok,
                            json::to_text(json::Value(json::Object{{"through", pc_name(waker->second, waker->first.second)}})));
}

void WakeRoutes::add_routes(Router& router) {
    router.add(http::verb::post, "/v1/remote/hosts/{host}/wake",
               [this](const Request& r, const RouteParams& p) { return wake(r, p); });
}

}  // namespace velmora::devserver
