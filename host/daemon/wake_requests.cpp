#include "host/daemon/wake_requests.hpp"

#include <algorithm>

#include "engine/session/clock.hpp"
#include "host/power/wake.hpp"

namespace velmora::daemon {

WakeSender wake_sender() {
    return [](std::vector<power::MacAddress> macs) { (void)power::send_wake_packets(macs); };
}

void handle_wake_requests(Daemon& d, const json::Value* wakes, const WakeSender& send) {
    if (wakes == nullptr || !wakes->is_array()) return;
    for (const json::Value& element : *wakes->as_array()) {
        const std::string* text = element.as_string();
        if (text == nullptr) continue;
        auto wake = power::verify_wake_request(*text, identity_fields(d.config), session::unix_now(*d.times.clock));
        if (!wake) {
            set_problem(*d.status, std::string(kWakeRejected) + wake.error().message());
            continue;
        }
        const std::string& id = wake->wake.id;
        if (std::find(d.seen_wakes.begin(), d.seen_wakes.end(), id) != d.seen_wakes.end()) continue;
        if (d.seen_wakes.size() >= kSeenWakes) d.seen_wakes.erase(d.seen_wakes.begin());
        d.seen_wakes.push_back(id);
        // Detached: the job runs to its end and its result is not looked at.
        if (d.pool) {
            d.pool([send, macs = std::move(wake->addresses)]() mutable { send(std::move(macs)); });
        } else {
            send(std::move(wake->addresses));
        }
    }
}

}  // namespace velmora::daemon
