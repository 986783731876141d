#include "host/worker/secure_attention.hpp"

#include <pthread.h>

#include <optional>
#include <utility>

#include "engine/core/clock.hpp"
#include "host/os/windows_target.hpp"
#include "platform/os/account.hpp"
#include "platform/os/launch.hpp"

namespace velmora::os {
namespace {

constexpr std::size_t kSasThreadStack = 2 * 1024 * 1024;

// The strict check: the sign-in epoch comes from the session's own user token.
Status check_target(SessionProvider& sessions, const security::WindowsTarget& target) {
    return check_windows_target(sessions, TargetGuard(target, true, system_clock()), true);
}

struct SasThread {
    const SecureAttention& system;
    security::WindowsTarget target;
    std::optional<Status> result;  // none: the thread ended by an exception
};

void* run_sas_thread(void* arg) {
    auto& job = *static_cast<SasThread*>(arg);
    try {
        job.result = send_sas_if_allowed(job.system, std::move(job.target));
    } catch (...) {
        // What it threw is not reported; the caller learns only that the thread failed.
    }
    return nullptr;
}

}  // namespace

bool sas_policy_allows(std::optional<std::uint32_t> value) noexcept { return value == 1u || value == 3u; }

Status send_sas_if_allowed(const SecureAttention& system, security::WindowsTarget target) {
    if (!sas_policy_allows(system.settings.read_dword(kSasPolicyKey, kSasPolicyValue)))
        return fail(std::string(kSasPolicyRefused));
    // The session may have ended, or its user signed out, since the caller's check.
    if (auto r = check_target(system.sessions, target); !r) return r;
    return lock_windows_session(system.sessions, target.id, system.system_bus_address);
}

Status send_ctrl_alt_delete(const SecureAttention& system, security::WindowsTarget target) {
    if (auto r = system.require_local_system ? system.require_local_system() : require_local_system(); !r) return r;
    if (auto r = check_target(system.sessions, target); !r) return r;
    auto console = console_session_id(system.sessions);
    if (!console) return fail(std::move(console.error()));
    if (*console != target.id) return open_windows_security(system.sessions, target.id, system.system_bus_address);

    // A thread of its own with a stack of its own size, joined before this returns.
    SasThread job{system, std::move(target), std::nullopt};
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0)
        return fail(Error::platform("The secure attention thread could not be started", rc));
    int rc = ::pthread_attr_setstacksize(&attr, kSasThreadStack);
    pthread_t thread{};
    if (rc == 0) rc = ::pthread_create(&thread, &attr, run_sas_thread, &job);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return fail(Error::platform("The secure attention thread could not be started", rc));
    if (int joined = ::pthread_join(thread, nullptr); joined != 0)
        return fail(Error::platform("The secure attention thread could not be waited for", joined));
    if (!job.result) return fail(std::string(kSasThreadFailed));
    return std::move(*job.result);
}

}  // namespace velmora::os
