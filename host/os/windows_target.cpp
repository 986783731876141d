#include "host/os/windows_target.hpp"

#include "engine/core/utf8.hpp"
#include "platform/os/account.hpp"

namespace velmora::os {

Result<std::string> sign_in_epoch(const SessionToken& token) {
    auto sid = token_user_sid(token);
    if (!sid) return fail(std::move(sid.error()));
    return security::sign_in_epoch(*sid, token.logon_high, token.logon_low);
}

Result<WindowsTarget> windows_target_of_session(SessionProvider& provider, std::uint32_t session_id) {
    auto active = session_is_active(provider, session_id);
    if (!active) return fail(std::move(active.error()));
    if (!*active) return fail("Selected Windows session is no longer active");
    auto token = session_user_token(provider, session_id);
    if (!token) {
        const auto code = token.error().code();
        // Nobody is signed in: the sign-in screen.
        if (code == kErrorNoToken || code == kErrorNoSuchLogonSession)
            return WindowsTarget{session_id, security::sign_in_screen_epoch(session_id)};
        return fail(std::move(token.error()));
    }
    auto epoch = sign_in_epoch(*token);
    if (!epoch) return fail(std::move(epoch.error()));
    return WindowsTarget{session_id, std::move(*epoch)};
}

Result<WindowsTarget> windows_target_or_console(SessionProvider& provider, std::uint32_t session_id) {
    auto active = session_is_active(provider, session_id);
    if (!active) return fail(std::move(active.error()));
    if (*active) return windows_target_of_session(provider, session_id);
    auto picked = interactive_session_id(provider);
    if (!picked) return fail(std::move(picked.error()));
    return windows_target_of_session(provider, *picked);
}

Result<std::vector<WindowsSession>> list_windows_sessions(SessionProvider& provider) {
    if (auto r = require_local_system(); !r) return fail(std::move(r.error()));
    auto ids = active_session_ids(provider);
    if (!ids) return fail(std::move(ids.error()));
    if (ids->empty()) {
        auto picked = interactive_session_id(provider);
        if (!picked) return fail(std::move(picked.error()));
        ids->push_back(*picked);
    }
    if (ids->size() > kMaxWindowsSessions) return fail("Too many Windows sessions");
    auto console = console_session_id(provider);
    if (!console) return fail(std::move(console.error()));

    std::vector<WindowsSession> out;
    for (const std::uint32_t id : *ids) {
        auto target = windows_target_of_session(provider, id);
        if (!target) return fail(std::move(target.error()));
        // A failed query counts as no name, as does a greeter's system account.
        auto account = session_account(provider, id);
        const std::string name = account && *account ? utf8::without_controls(**account, 90) : std::string();
        WindowsSession s;
        s.epoch = std::move(target->epoch);
        const std::string number = " (session " + std::to_string(id) + ")";
        s.label = name.empty() ? "Windows sign-in" + number : name + number;
        s.session_id = id;
        s.is_console = *console && **console == id;
        out.push_back(std::move(s));
    }
    return out;
}

bool TargetGuard::checked_recently() const {
    std::lock_guard lock(lock_);
    if (!last_ok_) return false;
    const auto now = clock_->steady_now();
    return now < *last_ok_ || now - *last_ok_ < kTargetMemory;
}

Status check_windows_target(SessionProvider& provider, const TargetGuard& guard, bool use_session_token) {
    const WindowsTarget& target = guard.target();
    auto active = session_is_active(provider, target.id);
    if (!active) return fail(std::move(active.error()));
    if (!*active) return fail("Selected Windows session ended");
    std::string current;
    if (use_session_token) {
        auto now = windows_target_of_session(provider, target.id);
        if (!now) return fail(std::move(now.error()));
        current = std::move(now->epoch);
    } else {
        auto own = process_token(provider);
        if (!own) return fail(std::move(own.error()));
        auto epoch = sign_in_epoch(*own);
        if (!epoch) return fail(std::move(epoch.error()));
        current = std::move(*epoch);
    }
    if (current != target.epoch) return fail("Windows sign-in changed; request a new support session");
    return {};
}

Status check_windows_target_cached(SessionProvider& provider, TargetGuard& guard) {
    if (guard.checked_recently()) return {};
    Status result = check_windows_target(provider, guard, guard.use_session_token());
    std::lock_guard lock(guard.lock_);
    if (result)
        guard.last_ok_ = guard.clock_->steady_now();
    else
        guard.last_ok_.reset();
    return result;
}

boost::asio::awaitable<Status> check_windows_target_async(SessionProvider& provider, TargetGuard& guard,
                                                          const async::BlockingPool& blocking) {
    if (guard.checked_recently()) co_return Status{};
    auto handle = async::spawn_blocking(blocking, [&] { return check_windows_target_cached(provider, guard); });
    auto joined = co_await handle.join();
    if (!joined) co_return Status(fail("The Windows sign-in check failed: " + joined.error().text));
    co_return std::move(*joined);
}

}  // namespace velmora::os
