#pragma once
// The Host status program while an update waits for it: whether a status app runs from its
// file, and, once the update has waited a day, setting the running file aside under a
// ".retired" name with an identical copy in its place, which the update can then replace
// while the old status app keeps running from the moved file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "engine/signature/publisher.hpp"
#include "host/state/update_records.hpp"
#include "platform/os/known_folders.hpp"

namespace velmora::maintenance {

inline constexpr std::uint64_t kDeferralLimitSeconds = 86400;
inline constexpr std::string_view kRetiredSuffix = ".retired";

// Where the status program of `names` lies; tests give another folder.
struct StatusProgram {
    std::filesystem::path folder;  // the installation folder
    std::string_view name;         // the status program's name in it

    // The installation folder of `names` under Program Files.
    static Result<StatusProgram> of(const os::InstallNames& names);
    std::filesystem::path path() const { return folder / name; }
};

// True when no status app runs from the file, false when one does.
Result<bool> status_program_free(const StatusProgram& program);
// Moves the status program to "<name>.<nanoseconds>.retired" and writes an identical copy
// in its place; on a failed copy the retired file is moved back.
Status set_aside_status_program(const StatusProgram& program, const Clock& clock = system_clock(),
                                const signature::PublisherCheck& check = {});
// A new file at `path` (nothing may be there), flushed, then the storage and publisher checks.
Status write_new_program_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                              const signature::PublisherCheck& check = {});
// Deletes the retired files no status app still runs from; every failure is left for later.
void remove_retired_status_programs(const StatusProgram& program);

struct NextDeferral {
    update::Deferral deferral;
    bool waited_a_day = false;
};
// The deferral of `version` at `now`: the earliest `since` of any version waited for.
NextDeferral next_deferral(const std::optional<update::Deferral>& previous, std::string_view version,
                           std::uint64_t now);

}  // namespace velmora::maintenance
