#include "host/daemon/local_requests.hpp"

#include "host/daemon/blocking_jobs.hpp"

namespace velmora::daemon {

boost::asio::awaitable<void> refresh_support_code(security::WindowsTarget target, identity::Config& config,
                                                  bool session_live, bool embedded, const HttpClient& client,
                                                  TargetCheck check, StateSaver save, StatusRecord& status,
                                                  const Clock& clock) {
    if (!config.pending || session_live || embedded) co_return;
    auto asked = co_await request_support_code(std::move(target), config, client, check, save, clock);
    if (!asked) set_problem(status, asked.error().text());
}

boost::asio::awaitable<void> set_pc_password(SetPasswordRequest request, identity::Config& config,
                                             PasswordLockout& lockout, bool embedded, async::BlockingPool pool,
                                             audit::EventLog& log, StateSaver save) {
    const auto outcome = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
        if (!request.administrator) co_return std::string(kAdministratorNeeded);
        if (embedded) co_return std::string(kEmbeddedPassword);
        std::optional<pc_password::Verifier> verifier;
        const bool setting = request.password.has_value();
        if (setting) {
            // The job takes the text and wipes it when done.
            auto made = co_await set_pc_password(pool, std::move(*request.password), request.user).join();
            request.password.reset();
            if (!made) co_return made.error().text;
            if (!*made) co_return made->error().chain();
            verifier = std::move(**made);
        }
        // The derivation takes long enough for the asker to give up meanwhile (and be told it
        // timed out): a change saved now would be one the person believes did not happen.
        if (request.reply.is_closed()) co_return std::nullopt;
        if (auto logged = audit::report_event(log, "host=" + config.host_id + " PC password for unattended access " +
                                                       (setting ? "set" : "removed") + " by " + request.user);
            !logged)
            co_return "Windows audit failed: " + logged.error().message();
        std::optional<pc_password::Verifier> previous = std::move(config.pc_password);
        config.pc_password = std::move(verifier);
        if (auto saved = save(config); !saved) {
            config.pc_password = std::move(previous);
            co_return saved.error().chain();
        }
        lockout.recent_failures.clear();
        co_return std::nullopt;
    };
    std::optional<std::string> reply = co_await outcome();
    request.password.reset();
    (void)request.reply.try_send(std::move(reply));
}

}  // namespace velmora::daemon
