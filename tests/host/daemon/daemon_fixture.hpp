#pragma once
// A daemon record for the tests of the loop and the dispatch: the fixtures'
// Host ("tenant-1", "host-1", revision 7) on a manual clock at kNow, with
// every handler and pass step a spy that notes its name in `calls`.

#include <memory>
#include <string>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/json/value.hpp"
#include "host/daemon/daemon.hpp"
#include "support/signed_requests.hpp"

namespace velmora::test {

struct SpyDaemon {
    ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kNow)}};
    daemon::Daemon d;
    std::vector<std::string> calls;
    int saves = 0;
    bool fail_save = false;

    SpyDaemon() {
        d.config.tenant_id = "tenant-1";
        d.config.client_id = "client-1";
        d.config.host_id = "host-1";
        d.config.public_key = "host-key";
        d.config.issuer = issuer().issuer_key();
        d.config.revision = 7;
        d.status = std::make_shared<Guarded<daemon::HostStatus>>();
        d.times.clock = &clock;
        d.steps.save_identity = [this](daemon::Daemon&) -> Status {
            ++saves;
            if (fail_save) return fail("Injected save failure");
            return {};
        };
        auto& h = d.handlers;
        h.enrollment = spy("enrollment");
        h.wakes = spy("wakes");
        h.jobs = spy("jobs");
        h.commands = [this](daemon::Daemon&, std::vector<std::string> offers,
                            std::set<std::string>&) -> boost::asio::awaitable<Status> {
            std::string note = "commands";
            for (const std::string& o : offers) note += " " + o;
            calls.push_back(note);
            co_return Status{};
        };
        h.power = spy("power");
        h.renames = spy("renames");
        h.power_jobs = spy("powerJobs");
        h.session_upkeep = spy("upkeep");
        h.enrollment_offer = spy("offer");
        h.actions = spy("actions");
        h.key_rotation = spy("rotation");
        h.session_requests = spy("sessions");
        h.cancel_runs = [this](daemon::Daemon&, const security::Policy* p) {
            calls.push_back(p == nullptr ? "cancel all" : "cancel " + p->mode);
        };
    }

    daemon::MemberHandler spy(std::string name) {
        return [this, name](daemon::Daemon&, const json::Value* member) -> boost::asio::awaitable<Status> {
            calls.push_back(member == nullptr ? name + " (none)" : name);
            co_return Status{};
        };
    }

    std::string problem() const { return d.status->lock()->problem; }
};

// The signed text of a policy for the fixtures' Host.
inline std::string signed_policy(const security::Policy& policy) {
    return sign(*json::from_text<json::Value>(json::to_text(policy)));
}

}  // namespace velmora::test
