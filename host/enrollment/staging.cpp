#include "host/enrollment/staging.hpp"

#include <sys/stat.h>

#include <fstream>

#include "engine/core/hex.hpp"
#include "engine/trust/server_config.hpp"
#include "host/embedded/config.hpp"
#include "host/installer/setup_dir.hpp"
#include "host/state/state_files.hpp"
#include "platform/os/account.hpp"


namespace velmora::enrollment {
namespace {

bool is_hex_digit(char c) { return hex::digit_value(c) >= 0; }

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Status write_staged(const RmmEnrollment& record, const state::Services& services) {
    if (auto r = os::require_elevation(); !r) return r;
    auto storage = state::open_host_storage_for_installer(services);
    if (!storage) return std::unexpected(std::move(storage.error()));
    return state::write_rmm_enrollment(*storage, record);
}

}  // namespace

InstallerPin embedded_server_config(const embedded::Embedded& embedded) {
    return InstallerPin{embedded.server, embedded.tenant_id,
                        embedded.enrollment ? embedded.enrollment->client_id : std::string(), embedded.issuer_key};
}

Result<InstallerPin> built_in_server_config() {
    if (const auto* embedded = embedded::configured()) return embedded_server_config(*embedded);
    return trust::read_server_config(trust::built_in_server_config_text());
}

Status check_matches_installer(const RmmEnrollment& e, const InstallerPin& pin) {
    bool ok = !e.pellwin && e.token.size() == 64;
    for (char c : e.token.view()) ok = ok && is_hex_digit(c);
    ok = ok && e.tenant_id == pin.tenant_id && e.issuer_key == pin.issuer_key;
    ok = ok && e.client_id.size() <= 120 && (!e.client_id.empty() || e.from_installer_name);
    ok = ok && (!e.server || *e.server == pin.server);
    if (!ok) return fail(std::string(kMismatch));
    return {};
}

Result<RmmEnrollment> read_rmm_enrollment(std::string_view text) { return json::read<RmmEnrollment>(text); }

std::optional<SecretBytes> token_from_setup_name(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.empty() || text.back() == '/') return std::nullopt;
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !json::is_utf8(name)) return std::nullopt;
    if (name.size() <= 4 || !iequals_ascii(std::string_view(name).substr(name.size() - 4), ".exe")) return std::nullopt;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    if (stem.size() <= kSetupPrefix.size() || !iequals_ascii(stem.substr(0, kSetupPrefix.size()), kSetupPrefix))
        return std::nullopt;
    const std::string_view rest = stem.substr(kSetupPrefix.size());
    if (rest.size() < 64) return std::nullopt;
    const std::string_view counter = rest.substr(64);
    if (!counter.empty()) {
        if (counter.size() < 4 || counter.size() > 7 || counter.substr(0, 2) != " (" || counter.back() != ')')
            return std::nullopt;
        for (char c : counter.substr(2, counter.size() - 3))
            if (c < '0' || c > '9') return std::nullopt;
    }
    const std::string_view token = rest.substr(0, 64);
    for (char c : token)
        if (!is_hex_digit(c)) return std::nullopt;
    return SecretBytes(token);
}

Status stage_enrollment_file(const std::filesystem::path& path, const state::Services& services) {
    if (auto r = os::require_elevation(); !r) return r;
    if (auto r = installer::require_protected_setup_dir(); !r) return r;
    if (auto r = state::verify_storage_security(path, false, false); !r) return r;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail_errno("Could not read " + path.string());
    if (static_cast<std::uint64_t>(st.st_size) > kMaxEnrollmentFile) return fail("Enrollment file is too large");
    SecretBytes bytes(static_cast<std::size_t>(st.st_size));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size()))
        return std::unexpected(Error::platform("Could not read " + path.string(), EIO));
    auto record = read_rmm_enrollment(bytes.view());
    if (!record) return std::unexpected(std::move(record.error()));
    auto pin = built_in_server_config();
    if (!pin) return std::unexpected(std::move(pin.error()));
    if (auto r = check_matches_installer(*record, *pin); !r) return r;
    auto storage = state::open_host_storage_for_installer(services);
    if (!storage) return std::unexpected(std::move(storage.error()));
    return state::write_rmm_enrollment(*storage, *record);
}

Status stage_enrollment_from_setup_name(const std::filesystem::path& path, const state::Services& services) {
    if (auto r = os::require_elevation(); !r) return r;
    if (auto r = installer::require_protected_setup_dir(); !r) return r;
    auto token = token_from_setup_name(path);
    if (!token) return fail("This setup's name carries no enrollment");
    auto pin = built_in_server_config();
    if (!pin) return std::unexpected(std::move(pin.error()));
    RmmEnrollment record{std::move(*token), pin->tenant_id, "", pin->issuer_key, false, pin->server, true};
    if (auto r = check_matches_installer(record, *pin); !r) return r;
    return write_staged(record, services);
}

}  // namespace velmora::enrollment

namespace velmora::state {

Status write_rmm_enrollment(const HostStorage& storage, const enrollment::RmmEnrollment& record) {
    if (auto r = verify_storage_security(storage.dir, true, false); !r) return r;
    struct stat st {};
    if (::stat((storage.dir / kIdentityFile).c_str(), &st) == 0)
        return fail("This PC already has a Host identity, which installing over it keeps; to enroll it again, "
                    "uninstall the Host first, then install it");
    return write_codec_record(storage, kRmmEnrollmentFile, record, true);
}

Result<std::optional<enrollment::RmmEnrollment>> read_staged_enrollment(const HostStorage& storage) {
    return read_state_record<enrollment::RmmEnrollment>(storage, kRmmEnrollmentFile, enrollment::read_rmm_enrollment);
}

Status write_approved_enrollment(const HostStorage& storage, const enrollment::EnrollmentOffer& offer) {
    return write_codec_record(storage, kApprovedEnrollmentFile, offer, false);
}

Result<std::optional<enrollment::EnrollmentOffer>> read_approved_enrollment(const HostStorage& storage) {
    return read_codec_record<enrollment::EnrollmentOffer>(storage, kApprovedEnrollmentFile);
}

}  // namespace velmora::state
