#include "host/state/storage.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <cerrno>
#include <chrono>

#include "engine/core/hex.hpp"
#include "engine/core/utf8.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/paths/paths.hpp"
#include "host/embedded/config.hpp"
#include "host/state/state_files.hpp"
#include "platform/os/account.hpp"
#include "platform/state_files/file_security.hpp"

namespace velmora::state {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxEntries = 16;

bool exists_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void Services::notice(std::string_view text) const {
    if (log != nullptr) (void)audit::report_event(*log, text);
}

std::string error_text(const Error& error) {
    std::string s = error.message();
    for (const Error* c = error.cause(); c != nullptr; c = c->cause()) s += ": " + c->message();
    return s;
}

Result<std::pair<fs::path, fs::path>> program_data_roots() {
    const fs::path root = paths::program_data();
    if (!root.is_absolute()) return fail("Invalid ProgramData root");
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return fail_errno("Could not read " + root.string());
    if (S_ISLNK(st.st_mode)) return fail("Invalid ProgramData root");
    return std::pair{root / kCurrentFolderName, root / kFormerFolderName};
}

std::optional<fs::path> crash_reports_dir() {
    auto roots = program_data_roots();
    if (!roots) return std::nullopt;
    return roots->first / kCrashReportsFolderName;
}

Status verify_storage_security(const fs::path& path, bool expect_directory, bool lenient) {
    auto security = platform::read_file_security(path);
    if (!security) return std::unexpected(std::move(security.error()));
    if (security->is_link || security->is_directory != expect_directory)
        return fail("Host storage is a reparse point or has the wrong type");
    if (security->owner != 0) return fail("Host storage has an unexpected owner");
    if (security->entries.empty() || security->entries.size() > kMaxEntries) return fail("Host storage ACL is invalid");
    for (const auto& entry : security->entries) {
        if (entry.names_root()) continue;
        if (lenient && (entry.inherit_only || (entry.permissions & 2u) == 0)) continue;
        return fail("Host storage is accessible outside administrators and SYSTEM");
    }
    return {};
}

Status take_over_foreign_folder(const fs::path& folder, const Services& services) {
    auto security = platform::read_file_security(folder);
    if (!security) {
        const auto code = security.error().code();
        if (code == ENOENT || code == ENOTDIR) return {};
        return std::unexpected(std::move(security.error()));
    }
    if (!security->is_link && security->owner == 0) return {};
    if (!platform::holds_take_over_capabilities()) return fail("This account does not hold the privilege");
    if (auto r = platform::take_over_for_root(folder); !r) return r;
    const auto now = services.time().system_now();
    if (now < std::chrono::system_clock::time_point{}) return fail("The clock is set before 1970");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::string name = utf8::sanitized(folder.filename().string());
    const fs::path moved = folder.parent_path() / (name + ".untrusted-" + std::to_string(seconds));
    std::error_code ec;
    fs::rename(folder, moved, ec);
    if (ec) return std::unexpected(Error::platform("Could not move " + folder.string() + ": " + ec.message(), ec.value()));
    services.notice("Host data folder " + folder.string() + " was created by another account (" +
                    os::account_sid(security->owner) + "); moved to " + moved.string() + " and replaced");
    return {};
}

bool usable_data_folder(const fs::path& folder, const Services& services) {
    auto r = take_over_foreign_folder(folder, services);
    if (r) return true;
    services.notice("Host data folder " + folder.string() + " was created by another account and is ignored: " +
                    error_text(r.error()));
    return false;
}

Status create_private_dir(const fs::path& folder, bool installer_mode) {
    if (exists_following_links(folder)) return {};
    // Installer mode makes the administrators' group (root's) the group; the
    // service's own is root's too, so both folders pass every later check.
    (void)installer_mode;
    return platform::create_root_folder(folder, 0);
}

Result<HostStorage> open_host_storage(bool installer_mode, const Services& services) {
    if (!installer_mode) {
        if (const auto* config = embedded::configured()) {
            const fs::path store = config->store;
            if (!store.has_parent_path() || store.parent_path() == store) return fail("Invalid embedded store");
            struct stat st {};
            if (::lstat(store.parent_path().c_str(), &st) != 0)
                return fail_errno("Could not read " + store.parent_path().string());
            if (S_ISLNK(st.st_mode)) return fail("Invalid embedded store parent");
            if (auto r = create_private_dir(store, false); !r) return std::unexpected(r.error());
            if (auto r = verify_storage_security(store, true, false); !r) return std::unexpected(r.error());
            HostStorage storage{store, store, services};
            remove_stale_pending_files(storage);
            return storage;
        }
    }
    auto roots = program_data_roots();
    if (!roots) return std::unexpected(std::move(roots.error()));
    const auto& [current, former] = *roots;
    const bool current_usable = usable_data_folder(current, services);
    const bool former_usable = usable_data_folder(former, services);
    fs::path chosen;
    if (!current_usable && !former_usable) return fail("Neither Host data folder can be used");
    if (current_usable != former_usable) {
        chosen = current_usable ? current : former;
    } else if (!exists_following_links(former)) {
        chosen = current;
    } else if (!exists_following_links(current)) {
        chosen = former;
    } else if (exists_following_links(current / "identity.dpapi")) {
        chosen = current;
    } else if (exists_following_links(former / "identity.dpapi")) {
        chosen = former;
    } else {
        chosen = current;
    }
    if (auto r = create_private_dir(chosen, installer_mode); !r) return std::unexpected(r.error());
    if (auto r = verify_storage_security(chosen, true, false); !r) return std::unexpected(r.error());
    HostStorage storage{chosen, former, services};
    remove_stale_pending_files(storage);
    return storage;
}

Result<HostStorage> open_host_storage_for_installer(const Services& services) {
    if (auto r = os::require_elevation(); !r) return std::unexpected(r.error());
    return open_host_storage(true, services);
}

Result<HostStorage> open_host_storage_for_service(const Services& services) {
    if (auto r = os::require_local_system(); !r) return std::unexpected(r.error());
    return open_host_storage(false, services);
}

Result<fs::path> installer_private_folder(const Services& services) {
    const fs::path folder = paths::program_data() / kSetupFolderName;
    if (auto r = take_over_foreign_folder(folder, services); !r) return std::unexpected(r.error());
    if (auto r = create_private_dir(folder, false); !r) return std::unexpected(r.error());
    if (auto r = verify_storage_security(folder, true, false); !r) return std::unexpected(r.error());
    return folder;
}

Status require_admin_only_path(const fs::path& path) {
    auto security = platform::read_file_security(path);
    if (!security) return std::unexpected(std::move(security.error()));
    const std::string shown = path.string();
    if (security->is_link) return fail(shown + " is a link");
    if (security->owner != 0) return fail(shown + " is owned by another account");
    for (const auto& entry : security->entries) {
        if (entry.inherit_only || entry.names_root()) continue;
        if ((entry.permissions & 2u) == 0) continue;
        const std::string who = entry.kind == platform::AccessEntry::Kind::other
                                    ? std::string("everyone")
                                    : (entry.kind == platform::AccessEntry::Kind::named_group ||
                                       entry.kind == platform::AccessEntry::Kind::owning_group)
                                          ? "group " + std::to_string(entry.id)
                                          : os::account_sid(entry.id);
        return fail(shown + " can be changed by " + who + ", not only by administrators");
    }
    return {};
}

std::string unicode_lower(std::string_view text) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::u32string scalars;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = utf8::next(text, at);
        scalars.push_back(c == utf8::kIllFormed ? U'\uFFFD' : c);
    }
    const auto cased = [&](char32_t c) {
        return utf8 != nullptr && (::iswupper_l(static_cast<wint_t>(c), utf8) || ::iswlower_l(static_cast<wint_t>(c), utf8));
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        if (c == U'\u0130') {  // capital I with dot: i and a combining dot above
            utf8::append_scalar(out, U'i');
            utf8::append_scalar(out, U'\u0307');
            continue;
        }
        if (c == U'\u03A3') {  // capital sigma: final form at the end of a word
            const bool after_cased = i > 0 && cased(scalars[i - 1]);
            const bool before_cased = i + 1 < scalars.size() && cased(scalars[i + 1]);
            utf8::append_scalar(out, after_cased && !before_cased ? U'\u03C2' : U'\u03C3');
            continue;
        }
        const char32_t lower =
            utf8 != nullptr ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8))
                            : (c >= U'A' && c <= U'Z' ? c + 32 : c);
        utf8::append_scalar(out, lower);
    }
    return out;
}

std::string identity_key_name(const HostStorage& storage) {
    const std::string lowered = unicode_lower(storage.key_name_path.string());
    const auto digest = crypto::sha256(lowered);
    return "Olvenar Host identity " + hex::encode(std::span(digest.data(), 8));
}

}  // namespace velmora::state
