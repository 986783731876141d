#include "host/embedded/session_box.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "engine/core/fd.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/signature/publisher.hpp"
#include "host/state/storage.hpp"

namespace velmora::embedded {
namespace {

std::atomic<bool> verified{false};
std::mutex digest_lock;
std::optional<std::string> digest;

}  // namespace

bool session_box_verified() noexcept { return verified.load(); }

std::optional<std::string> session_box_digest() {
    const std::lock_guard lock(digest_lock);
    return digest;
}

namespace {
Status lenient_storage_check(const std::filesystem::path& path, bool folder) {
    return state::verify_storage_security(path, folder, true);
}
}  // namespace

SessionBoxChecks SessionBoxChecks::of_this_host(audit::EventLog& log) {
    SessionBoxChecks checks;
    checks.storage = lenient_storage_check;
    checks.signature = [](const std::filesystem::path& path) {
        return signature::verify_signed_program(path, "Velmora Host");
    };
    checks.log = [&log](std::string_view text) { (void)audit::report_event(log, text); };
    return checks;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(Error::platform("Cannot open " + path.string(), errno));
    crypto::Sha256 hash;
    std::uint8_t piece[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::platform("Cannot read " + path.string(), errno));
        if (n == 0) break;
        hash.update(std::span<const std::uint8_t>(piece, static_cast<std::size_t>(n)));
    }
    const crypto::Sha256Digest d = hash.finish();
    return hex::encode(d);
}

void verify_session_box(const Result<std::filesystem::path>& program, const SessionBoxChecks& checks) {
    const auto verify = [&]() -> Status {
        if (!program) return fail(program.error());
        const std::filesystem::path folder = program->parent_path();
        if (folder.empty()) return fail("Status app has no folder");
        if (auto s = checks.storage(folder, true); !s) {
            return fail("The broker's folder can be changed by users", std::move(s.error()));
        }
        if (auto s = checks.storage(*program, false); !s) return s;
        if (auto s = checks.signature(*program); !s) return s;
        auto sum = sha256_file_hex(*program);
        if (!sum) return fail(std::move(sum.error()));
        {
            const std::lock_guard lock(digest_lock);
            if (!digest) digest = std::move(*sum);
        }
        return {};
    };
    if (auto s = verify(); !s) {
        checks.log("Embedded Host: session box unavailable, the parent shows its notice (" + s.error().chain() + ")");
        verified.store(false);
        return;
    }
    verified.store(true);
}

Status check_session_box_unchanged(const std::filesystem::path& program, const SessionBoxChecks& checks) {
    const std::optional<std::string> recorded = session_box_digest();
    if (!recorded) return fail(std::string(kSessionBoxNotVerified));
    const std::filesystem::path folder = program.parent_path();
    if (folder.empty()) return fail("Status app has no folder");
    if (auto s = checks.storage(folder, true); !s) return s;
    if (auto s = checks.storage(program, false); !s) return s;
    auto sum = sha256_file_hex(program);
    if (!sum) return fail(std::move(sum.error()));
    if (*sum != *recorded) return fail("The session box changed since the broker started");
    return {};
}

Status check_this_session_box_unchanged(const std::filesystem::path& program) {
    SessionBoxChecks checks;
    checks.storage = lenient_storage_check;
    return check_session_box_unchanged(program, checks);
}

}  // namespace velmora::embedded
