/*
 * Finds out whether the status program can be replaced and, when a running one stands in the way,
 * frees its name. Linux refuses to open a running executable for writing but lets it be renamed,
 * and the process goes on with the file it started from; setting aside rests on that. The retired
 * name that set_aside_status_program gives is the pattern remove_retired_status_programs looks for
 * later, so the two must change together.
 */
#include "host/maintenance/status_app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/fd.hpp"
#include "host/maintenance/placement.hpp"
#include "host/relocation/services.hpp"
#include "host/state/storage.hpp"
#include "platform/os/delete_on_reboot.hpp"
#include "platform/state_files/state_file_system.hpp"

namespace velmora::maintenance {

namespace fs = std::filesystem;

Result<StatusProgram> StatusProgram::of(const os::InstallNames& names) {
    auto folder = os::program_files_path(names.host_folder);
    if (!folder) return fail(std::move(folder.error()));
    return StatusProgram{*folder, names.status_program};
}

Result<bool> status_program_free(const StatusProgram& program) {
    const fs::path path = program.path();
    if (auto checked = state::verify_storage_security(path, false, true); !checked) return fail(checked.error());
    // A program that runs cannot be opened for writing.
    Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return true;
    auto error = Error::platform("Could not open " + path.string(), errno);
    // Only the in-use error becomes false; other failures to open, such as denied access, are
    // returned as errors.
    if (is_locked_file_error(error)) return false;
    return fail(std::move(error));
}

// A failed check leaves the written file in place, so the caller has to remove it, as
// set_aside_status_program does.
Status write_new_program_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                              const signature::PublisherCheck& check) {
    if (auto written = platform::write_new_file_with_mode(path, bytes, 0755); !written) return written;
    if (auto checked = state::verify_storage_security(path, false, true); !checked) return checked;
    return signature::verify_publisher(path, check);
}

Status set_aside_status_program(const StatusProgram& program, const Clock& clock,
                                const signature::PublisherCheck& check) {
    if (auto checked = state::verify_storage_security(program.folder, true, true); !checked) return checked;
    const fs::path path = program.path();
    // Read before the rename, so a program that fails its check stops the step with nothing moved.
    auto bytes = read_update_executable(path, false, std::nullopt, check);
    if (!bytes) return fail(std::move(bytes.error()));
    auto stamp = relocation::unix_nanos_text(clock);
    if (!stamp) return fail(std::move(stamp.error()));
    const fs::path retired = program.folder / (std::string(program.name) + "." + *stamp + std::string(kRetiredSuffix));
    if (::rename(path.c_str(), retired.c_str()) != 0) return fail_errno("Could not move " + path.string());
    if (auto copied = write_new_program_file(path, *bytes, check); !copied) {
        (void)::unlink(path.c_str());
        // Should this fail too, its error is returned in place of the copy's, and the program
        // remains only under its retired name.
        if (::rename(retired.c_str(), path.c_str()) != 0) {
            return fail(Error::platform("Could not move " + retired.string(), errno)
                            .context("The Host status app's program could not be put back"));
        }
        return copied;
    }
    // The old status app may still run from it; the restart removes it if nothing earlier can.
    (void)os::delete_on_reboot(retired);
    return {};
}

void remove_retired_status_programs(const StatusProgram& program) {
    if (!state::verify_storage_security(program.folder, true, true)) return;
    const std::string prefix = std::string(program.name) + ".";
    std::error_code ec;
    fs::directory_iterator entries(program.folder, ec);
    if (ec) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(kRetiredSuffix)) continue;
        std::error_code type_ec;
        // symlink_status does not follow links, so a link or folder with a matching name is passed
        // over.
        if (entry.symlink_status(type_ec).type() != fs::file_type::regular || type_ec) continue;
        // Still in use or otherwise undeletable: a later pass or the restart takes it.
        (void)::unlink(entry.path().c_str());
    }
}

NextDeferral next_deferral(const std::optional<update::Deferral>& previous, std::string_view version,
                           std::uint64_t now) {
    // The smaller value guards the unsigned subtraction below: with since 5000 and now 4000 it
    // gives 4000 and a wait of 0, not a huge one. With since 1000 and now 90000 the wait is 89000,
    // past the limit of 86400, even when the version has changed in between.
    const std::uint64_t since = previous ? std::min(previous->since, now) : now;
    return {update::Deferral{std::string(version), since}, now - since >= kDeferralLimitSeconds};
}

}  // namespace velmora::maintenance
