#include "host/daemon/blocking_jobs.hpp"

#include "engine/session/clock.hpp"

namespace velmora::daemon {

async::JoinHandle<Result<pc_password::Verifier>> set_pc_password(const async::BlockingPool& pool,
                                                                 SecretBytes password, std::string set_by) {
    return async::spawn_blocking(pool, [password = std::move(password), set_by = std::move(set_by)]() mutable {
        const std::uint64_t set_at = session::unix_now();
        auto made = pc_password::make_verifier(password.view(), set_at, std::move(set_by));
        password.wipe();
        return made;
    });
}

async::JoinHandle<Result<bool>> check_pc_password(const async::BlockingPool& pool, pc_password::Verifier stored,
                                                  SecretBytes password) {
    return async::spawn_blocking(pool, [stored = std::move(stored), password = std::move(password)]() mutable {
        auto matched = pc_password::verify_stored_password(stored, password.view());
        password.wipe();
        return matched;
    });
}

}  // namespace velmora::daemon
