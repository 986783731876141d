/*
 * Gives the update code its staging folder and its on/off switch, both kept inside the Host state
 * folder. updates_dir checks the state folder, creates the Updates folder when lstat finds none,
 * then checks that folder too, whether it was just made or already there. read_update_policy needs
 * no earlier call to updates_dir: it checks the policy file, reads it within a size cap and hands
 * the text to the strict JSON schema of Policy.
 */
#include "host/maintenance/update_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/fd.hpp"
#include "host/state/storage.hpp"
#include "platform/state_files/file_security.hpp"

namespace velmora::maintenance {

Result<std::filesystem::path> updates_dir(const std::filesystem::path& state_folder) {
    if (auto r = state::verify_storage_security(state_folder, true, false); !r) return fail(std::move(r.error()));
    const std::filesystem::path dir = state_folder / kUpdatesFolderName;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
        // The new folder takes the group of the state folder, so that group has to be read before
        // the folder is made.
        auto state = platform::read_file_security(state_folder);
        if (!state) return fail(std::move(state.error()));
        if (auto r = platform::create_root_folder(dir, state->group); !r) return fail(std::move(r.error()));
    }
    if (auto r = state::verify_storage_security(dir, true, false); !r) return fail(std::move(r.error()));
    return dir;
}

Result<bool> read_update_policy(const std::filesystem::path& state_folder) {
    const std::filesystem::path file = state_folder / kUpdatePolicyFile;
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) return true;
    if (auto r = state::verify_storage_security(file, false, false); !r) return fail(std::move(r.error()));
    // Opened without following a link put there since the check; the size
    // is taken from the file that is read.
    const int raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return fail_errno("Could not open " + file.string());
    const Fd fd(raw);
    if (::fstat(fd.get(), &st) != 0) return fail_errno("Could not read the metadata of " + file.string());
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxUpdatePolicySize) return fail("Update policy too large");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("Could not read " + file.string());
        // The file can shrink after fstat, so a read of zero bytes ends the loop early and the
        // resize below drops the unfilled tail of zeros before parsing.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    auto policy = json::read<Policy>(text);
    if (!policy) return fail(std::move(policy.error()));
    return policy->automatic_updates;
}

}  // namespace velmora::maintenance
