#include "host/daemon/renames_step.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/session/clock.hpp"
#include "engine/transport/path_segment.hpp"
#include "host/manage/rename.hpp"
#include "host/power/power_actions.hpp"

namespace velmora::daemon {
namespace {

bool acknowledged(const json::Value& answer, const std::string& name) {
    if (!answer.is_object()) return false;
    const json::Value* accepted = answer.find("accepted");
    const json::Value* named = answer.find("name");
    return accepted != nullptr && accepted->is_bool() && *accepted->as_bool() && named != nullptr &&
           named->is_string() && *named->as_string() == name;
}

// The reason this PC declines the order, chosen before it is acknowledged.
std::optional<std::string> rename_refusal(const Daemon& d, os::ComputerNaming& naming) {
    if (d.embedded) return std::string(kRenameByIntegration);
    if (d.paused) return std::string(power::kPausedRefusal);
    auto joined = manage::is_domain_joined(naming);
    if (!joined || *joined) return std::string(manage::kDomainJoinedRefusal);
    return std::nullopt;
}

json::Value rename_completion(const Status& outcome) {
    return json::Object{{"completed", outcome.has_value()},
                        {"detail", outcome ? std::string(kRenamedAtRestart) : outcome.error().message()}};
}

}  // namespace

asio::awaitable<Status> handle_renames(Daemon& d, const json::Value* renames, const RenameSetup& setup) {
    audit::EventLog* log = setup.log != nullptr ? setup.log : d.log;
    // Without the rename's audit log no order is taken.
    if (renames == nullptr || !renames->is_array() || !d.policy || !setup.naming || log == nullptr)
        co_return Status{};
    for (const json::Value& element : *renames->as_array()) {
        const std::string* envelope = element.as_string();
        if (envelope == nullptr) continue;
        // A PC that is not enrolled takes no rename order.
        if (d.config.pending) break;
        const std::uint64_t now = session::unix_now(*d.times.clock);
        auto order = manage::verify_rename_order(*envelope, identity_fields(d.config), *d.policy, now);
        if (!order) {
            set_problem(*d.status, std::string(kRenameRejected) + order.error().message());
            continue;
        }
        std::string key = "rename:" + order->id;
        if (is_consumed_key(d.config, key)) continue;
        auto host = transport::path_segment(d.config.host_id);
        auto id = transport::path_segment(order->id);
        if (!host || !id) continue;
        const std::string path = "/v1/remote/hosts/" + *host + "/renames/" + *id;
        const std::optional<std::string> reason = rename_refusal(d, *setup.naming);

        auto answer = co_await HostApi::post(d.config, d.client, path + "/accept", json::Object{});
        if (!answer) {
            const std::string text = answer.error().text();
            if (refused_for_good(text))
                if (auto saved = consume_key(d, key, now + kRenameKeyLifetime); !saved) co_return saved;
            set_problem(*d.status, std::string(kRenameNotAcknowledged) + text);
            continue;
        }
        if (auto saved = consume_key(d, key, now + kRenameKeyLifetime); !saved) co_return saved;
        if (!acknowledged(*answer, order->name)) {
            set_problem(*d.status, std::string(kRenameAckDiffers));
            continue;
        }

        Status outcome = reason ? Status(fail(std::string(*reason))) : Status{};
        if (!reason) {
            auto job = async::spawn_blocking(d.pool, [naming = setup.naming, log, host_id = d.config.host_id,
                                                      order = *order]() {
                return manage::rename_computer(*naming, *log, host_id, order);
            });
            auto joined = co_await job.join();
            // A job that died says only that: what it died of is no text for the server.
            outcome = joined ? *joined : Status(fail(std::string(kRenameStoppedUnexpectedly)));
        }
        asio::co_spawn(co_await asio::this_coro::executor,
                       post_completion(identity::clone_config(d.config), d.client, path, rename_completion(outcome),
                                       setup.wait ? setup.wait : timer_wait()),
                       asio::detached);
    }
    co_return Status{};
}

}  // namespace velmora::daemon
